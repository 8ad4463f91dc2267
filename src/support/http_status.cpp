/*
 * Turns a numeric HTTP status into its standard wording, from a table fixed at compile time. The
 * lookup is a binary search, so it depends on the table's order, which is checked during the
 * build. The text builder goes through the same lookup and falls back to the bare number when the
 * table has no entry. Nothing here changes at run time, so calls need no locking or set order.
 */
#include "support/http_status.hpp"

#include <algorithm>
#include <array>

namespace support {

namespace {

struct Phrase {
  int status;
  // Views a string literal, so it stays valid for the whole run of the program.
  std::string_view text;
};

// Sorted by status for the binary search. The 4xx names for 413, 414, 416
// and 422 are the ones most HTTP libraries print, not the newer RFC 9110
// renames, so our messages read like the servers' own logs.
constexpr std::array kPhrases = {
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{103, "Early Hints"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Entity"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{425, "Too Early"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

// An entry added out of order stops the build here; otherwise the search could miss codes that are
// in the table. Equal neighbours pass this check, and the search would then find the first of
// them.
static_assert(std::is_sorted(kPhrases.begin(), kPhrases.end(),
                             [](const Phrase& a, const Phrase& b) { return a.status < b.status; }));

}  // namespace

// The phrase for `status`, or an empty view when the table has none. The view points at static
// text, so callers may keep it.
std::string_view reason_phrase(int status) {
  const auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), status,
                                   [](const Phrase& p, int s) { return p.status < s; });
  // `lower_bound` gives the first entry not below `status`, which need not be a match: 306 lands
  // on 307 and 600 on the end. The end test must come first, since the end can't be dereferenced.
  if (it == kPhrases.end() || it->status != status) return {};
  return it->text;
}

// 404 gives "404 Not Found"; a code without a phrase, such as 299, gives just "299".
std::string status_line_text(int status) {
  std::string text = std::to_string(status);
  const std::string_view phrase = reason_phrase(status);
  // The space is added only together with a phrase, so a bare number has no trailing blank.
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

}  // namespace support
