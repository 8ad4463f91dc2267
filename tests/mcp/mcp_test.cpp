/*
 * Covers the naming and URL rules that identify an MCP server. Names are normalized and joined
 * into tool names; a command line or a URL becomes a signature, and proxy URLs are first unwrapped
 * to the server behind them, which relies on percent decoding. The last test checks which URLs
 * would carry credentials unencrypted to another host and that the authorization header is removed
 * for just those.
 */
#include "mcp/mcp.hpp"

#include <gtest/gtest.h>

namespace runtime::mcp {
namespace {

TEST(NormalizeNameForMcp, KeepsLettersDigitsAndDashes) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Other characters become "_", runs of "_" shrink to one and a trailing one is dropped, while a
  // leading one and double dashes stay. So "!!!" turns into underscores and ends up empty.
  // Different names can meet: "a__b" gives the same result as "a_b" would.
  const Case cases[] = {
      {"github", "github"},
      {"my server.prod", "my_server_prod"},
      {"a__b", "a_b"},
      {"tool!", "tool"},
      {"x--y", "x--y"},
      {"_private", "_private"},
      {"caf\xC3\xA9", "caf"},
      {"\xC3\xA9t\xC3\xA9", "_t"},  // each character one "_", the trailing one dropped
      {"", ""},
      {"!!!", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_name_for_mcp(c.name), c.expected);
  }
}

TEST(McpToolName, JoinsTheNormalizedParts) {
  EXPECT_EQ(mcp_tool_name("github", "create_issue"), "mcp__github__create_issue");
  // Each part is normalized on its own before joining, so "do it!" loses its trailing underscore.
  EXPECT_EQ(mcp_tool_name("my.server", "do it!"), "mcp__my_server__do_it");
}

// The order matters: escaping bars first would give a|b a backslash that the second pass doubles.
// Without escaping, the single argument a|b would look like the two arguments a and b.
TEST(RenderCommandSignature, EscapesBackslashesThenBars) {
  EXPECT_EQ(render_command_signature({"node", "server.js"}), "[node|server.js]");
  EXPECT_EQ(render_command_signature({"a|b"}), "[a\\|b]");
  EXPECT_EQ(render_command_signature({"a\\b"}), "[a\\\\b]");
  EXPECT_EQ(render_command_signature({}), "[]");
}

TEST(McpServerSignature, NamesTheCommandLineOrTheEndpoint) {
  // The environment is left out, so two servers that differ only in it share a signature.
  EXPECT_EQ(mcp_server_signature(McpStdioServerConfig{"node", {"server.js"}, {{"K", "v"}}}), "stdio:[node|server.js]");
  // An SDK server has neither command nor URL, hence no signature.
  EXPECT_EQ(mcp_server_signature(McpSdkServerConfig{"x"}), std::nullopt);
  McpHttpServerConfig http;
  http.url = "https://h/v2/ccr-sessions/1?mcp_url=https%3A%2F%2Finner%2Fmcp";
  // The signature names the inner server, so the same server reached directly or through the proxy
  // compares equal.
  EXPECT_EQ(mcp_server_signature(http), "url:https://inner/mcp");
  EXPECT_EQ(mcp_server_signature(McpWebSocketServerConfig{"ws://h/m", {}, {}}), "url:ws://h/m");
  EXPECT_EQ(mcp_server_signature(McpManagedProxyServerConfig{"https://p/x", "id"}), "url:https://p/x");
}

TEST(UnwrapCcrProxyUrl, TakesTheFirstMcpUrlPair) {
  struct Case {
    const char* name;
    const char* url;
    const char* expected;
  };
  // Only the two proxy paths are unwrapped; other URLs come back unchanged, even with an mcp_url
  // pair. The value runs from the first "=", so it may contain more of them, and an empty value is
  // returned as empty instead of falling back to the whole URL.
  const Case cases[] = {
      {"decoded", "https://g/v2/ccr-sessions/s?a=1&mcp_url=ws%3A%2F%2Fh%2Fm+x", "ws://h/m x"},
      {"ingress path", "https://g/v2/session_ingress/shttp/mcp/s?mcp_url=u", "u"},
      {"no pair", "https://g/v2/ccr-sessions/s?a=1", "https://g/v2/ccr-sessions/s?a=1"},
      {"no query", "https://g/v2/ccr-sessions/s", "https://g/v2/ccr-sessions/s"},
      {"pair without = skipped", "https://g/v2/ccr-sessions/s?mcp_url&mcp_url=b", "b"},
      {"value may hold =", "https://g/v2/ccr-sessions/s?mcp_url=a=b", "a=b"},
      {"empty value", "https://g/v2/ccr-sessions/s?mcp_url=", ""},
      {"not a proxy", "https://g/other?mcp_url=x", "https://g/other?mcp_url=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unwrap_ccr_proxy_url(c.url), c.expected);
  }
}

TEST(PercentDecode, DecodesFormText) {
  EXPECT_EQ(percent_decode("a+b%20c"), "a b c");
  // Incomplete or non-hex escapes are kept as they stand.
  EXPECT_EQ(percent_decode("%zz"), "%zz");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("a%"), "a%");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  // FF can never occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. The two bytes of the
  // case above form a valid letter and are kept.
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
}

TEST(CleartextCredentials, AreDroppedOnlyForPlainRemoteUrls) {
  struct Case {
    const char* url;
    bool cleartext;
  };
  // Only http and ws to another host count. Loopback is recognized by name, by IPv4 address and by
  // bracketed IPv6 address with a port; text that is no URL does not count, so its headers stay.
  const Case cases[] = {
      {"http://example.com/mcp", true},      {"ws://example.com/mcp", true},
      {"https://example.com/mcp", false},    {"wss://example.com/mcp", false},
      {"http://127.0.0.1:8080/mcp", false},  {"ws://localhost/mcp", false},
      {"http://[::1]:9/mcp", false},         {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_cleartext_remote(c.url), c.cleartext);
    bool dropped = false;
    // The header name is in lower case here, so the match must not depend on the spelling
    // "Authorization". `dropped` reports a removal and starts out false for each case.
    const auto kept = without_cleartext_credentials(c.url, {{"authorization", "Bearer x"}, {"X-Other", "1"}}, dropped);
    EXPECT_EQ(dropped, c.cleartext);
    EXPECT_EQ(kept.count("authorization"), c.cleartext ? 0u : 1u);
    EXPECT_EQ(kept.count("X-Other"), 1u);
  }
}

}  // namespace
}  // namespace runtime::mcp
