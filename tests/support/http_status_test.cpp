/*
 * Checks that known status codes map to their reason phrases, and that a code without a phrase
 * gives an empty string and a status line text of just the number.
 */
#include "support/http_status.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HttpStatus, ReasonPhrases) {
  struct Case {
    int status;
    const char* phrase;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {302, "Found"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {502, "Bad Gateway"},
      {511, "Network Authentication Required"},
      {0, ""},    // below the table
      {299, ""},  // a gap inside it
      {420, ""},  // not registered, though some servers send it
      {512, ""},  // past the end
      {-1, ""},
  };
  for (const auto& c : cases) {
    // The expectation reads the same for each row, so the trace names the code that failed.
    SCOPED_TRACE(c.status);
    EXPECT_EQ(support::reason_phrase(c.status), c.phrase);
  }
}

TEST(HttpStatus, StatusLineText) {
  EXPECT_EQ(support::status_line_text(404), "404 Not Found");
  EXPECT_EQ(support::status_line_text(429), "429 Too Many Requests");
  // No phrase also means no space after the number.
  EXPECT_EQ(support::status_line_text(599), "599");
}

}  // namespace
