/*
 * Pins how the endpoint named by an event stream is resolved against the stream's own URL, and
 * that opening a session on an unreachable address yields an error text.
 */
#include "mcp/sse_session.hpp"

#include <gtest/gtest.h>

namespace runtime::mcp_bridge {
namespace {

// The endpoint event decides where every message, with the configured
// headers and their credentials, is posted: it may not lead elsewhere.
TEST(ResolveSseEndpoint, StaysOnTheStreamsOrigin) {
  struct Case {
    const char* data;
    std::optional<std::string> expected;
  };
  // The two-segment path tells the relative forms apart: `messages` replaces only the last segment
  // and gives `/mcp/messages`, while `/message` replaces the whole path.
  const std::string base = "http://127.0.0.1:3001/mcp/sse";
  const Case cases[] = {
      {"/message?sessionId=abc", "http://127.0.0.1:3001/message?sessionId=abc"},
      {"messages?sessionId=abc", "http://127.0.0.1:3001/mcp/messages?sessionId=abc"},
      {"http://127.0.0.1:3001/other", "http://127.0.0.1:3001/other"},
      {"HTTP://127.0.0.1:3001/other", "HTTP://127.0.0.1:3001/other"},
      {"http://127.0.0.1:3002/other", std::nullopt},
      {"https://127.0.0.1:3001/other", std::nullopt},
      {"http://evil.example/x", std::nullopt},
      {"//evil.example/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(resolve_sse_endpoint(base, c.data), c.expected);
  }
}

TEST(LegacySseSession, AStreamThatIsNotThereFailsToOpen) {
  // Relies on nothing listening on loopback port 1, so that the connect itself fails.
  const auto session = LegacySseSession::open("http://127.0.0.1:1/sse", {}, std::chrono::milliseconds{2000});
  ASSERT_FALSE(session);
  EXPECT_FALSE(session.error().empty());
}

}  // namespace
}  // namespace runtime::mcp_bridge
