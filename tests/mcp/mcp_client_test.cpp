/*
 * Checks how a configured MCP server becomes a connection plan, and how its OAuth headers are
 * found. from_scoped_config() derives the names, the signature and the transport from one
 * definition, and transport_from_config() does the transport step alone. The auth setting held in
 * a remote endpoint is what McpOAuthRegistry::resolve_headers() later takes to decide whether to
 * ask a provider. The Provider class here gives canned answers and counts the requests, so the
 * tests can tell which provider was asked.
 */
#include "mcp/mcp_client.hpp"

#include <gtest/gtest.h>

#include "mcp/mcp_oauth.hpp"

namespace runtime::mcp_client {
namespace {

TEST(McpClientBootstrap, CopiesTheDefinitionIntoItsTransport) {
  McpHttpServerConfig http;
  http.url = "https://h/mcp";
  http.headers = {{"X", "1"}};
  http.headers_helper = "helper";
  http.oauth = McpOAuthConfig{std::string("cid"), 8080, std::nullopt, true};
  // The space in the name becomes "_" in the normalized name, and the tool prefix is built from
  // that form, while server_name keeps the original spelling.
  const auto plan = McpClientBootstrap::from_scoped_config("my server", {ConfigSource::Local, http});
  EXPECT_EQ(plan.server_name, "my server");
  EXPECT_EQ(plan.normalized_name, "my_server");
  EXPECT_EQ(plan.tool_prefix, "mcp__my_server__");
  EXPECT_EQ(plan.signature, "url:https://h/mcp");
  // The OAuth settings must arrive whole inside the endpoint, compared here with the ones put in.
  EXPECT_EQ(plan.transport,
            McpClientTransport(transport::Http{McpRemoteEndpoint{"https://h/mcp", {{"X", "1"}}, "helper",
                                                                 McpEndpointAuthOAuth{*http.oauth}}}));

  // With no oauth set, the endpoint gets the explicit None alternative. The WebSocket case below
  // expects the same, and the stdio command keeps its last field empty when the config gives no
  // value for it.
  McpSseServerConfig sse;
  sse.url = "https://s";
  EXPECT_EQ(transport_from_config(sse), McpClientTransport(transport::Sse{McpRemoteEndpoint{"https://s", {}, {}, McpEndpointAuthNone{}}}));
  EXPECT_EQ(transport_from_config(McpStdioServerConfig{"node", {"a"}, {{"K", "v"}}}),
            McpClientTransport(transport::Stdio{McpStdioCommand{"node", {"a"}, {{"K", "v"}}, std::nullopt}}));
  EXPECT_EQ(transport_from_config(McpWebSocketServerConfig{"ws://w", {{"H", "v"}}, "h"}),
            McpClientTransport(transport::WebSocket{McpRemoteEndpoint{"ws://w", {{"H", "v"}}, "h", McpEndpointAuthNone{}}}));
  EXPECT_EQ(transport_from_config(McpSdkServerConfig{"n"}), McpClientTransport(transport::Sdk{"n"}));
  EXPECT_EQ(transport_from_config(McpManagedProxyServerConfig{"u", "i"}), McpClientTransport(transport::ManagedProxy{"u", "i"}));
}

// Ignores the server name and config it is given: handles() and credentials() return what the
// constructor received.
class Provider : public mcp_oauth::McpOAuthProvider {
 public:
  Provider(bool handles, tl::expected<mcp_oauth::McpOAuthCredentials, mcp_oauth::McpOAuthError> answer)
      : handles_(handles), answer_(std::move(answer)) {}
  bool handles(const std::string&, const McpOAuthConfig&) const override { return handles_; }
  tl::expected<mcp_oauth::McpOAuthCredentials, mcp_oauth::McpOAuthError> credentials(const std::string&,
                                                                                   const McpOAuthConfig&) const override {
    ++asked;
    return answer_;
  }
  // Mutable because credentials() is const. It counts calls of credentials() only, so a provider
  // that was merely offered the server stays at 0.
  mutable int asked = 0;

 private:
  bool handles_;
  tl::expected<mcp_oauth::McpOAuthCredentials, mcp_oauth::McpOAuthError> answer_;
};

TEST(McpOAuthRegistry, AsksTheFirstProviderThatHandlesTheServer) {
  using Headers = std::map<std::string, std::string>;
  using Answer = tl::expected<std::optional<Headers>, mcp_oauth::McpOAuthError>;
  auto skip = std::make_shared<Provider>(false, mcp_oauth::McpOAuthCredentials{"no", {}});
  auto first = std::make_shared<Provider>(true, mcp_oauth::McpOAuthCredentials{"tok", {{"X-Extra", "1"}, {"Authorization", "Custom z"}}});
  auto later = std::make_shared<Provider>(true, mcp_oauth::McpOAuthCredentials{"late", {}});
  // The order of the list decides: `skip` declines, `first` accepts, and `later` would accept too
  // but must not be reached.
  mcp_oauth::McpOAuthRegistry registry{{skip, first, later}};
  const McpEndpointAuth oauth = McpEndpointAuthOAuth{};

  // A server without OAuth yields an empty optional and asks no provider, as the count below
  // confirms.
  EXPECT_EQ(registry.resolve_headers("s", McpEndpointAuthNone{}), Answer(std::nullopt));
  EXPECT_EQ(first->asked, 0);
  // An Authorization header supplied by the provider wins over the one made from its token, so
  // "Bearer tok" does not appear.
  EXPECT_EQ(registry.resolve_headers("s", oauth), Answer(Headers{{"Authorization", "Custom z"}, {"X-Extra", "1"}}));
  EXPECT_EQ(skip->asked, 0);
  EXPECT_EQ(later->asked, 0);
  // Having no provider for an OAuth server is not an error; the answer is the same empty optional
  // as for a server without OAuth.
  EXPECT_EQ(mcp_oauth::McpOAuthRegistry{}.resolve_headers("s", oauth), Answer(std::nullopt));

  // With no extra headers, the token alone gives the Authorization header.
  auto plain = std::make_shared<Provider>(true, mcp_oauth::McpOAuthCredentials{"tok", {}});
  EXPECT_EQ(mcp_oauth::McpOAuthRegistry{{plain}}.resolve_headers("s", oauth),
            Answer(Headers{{"Authorization", "Bearer tok"}}));

  using Kind = mcp_oauth::McpOAuthError::Kind;
  // A provider's error is handed on with its kind and message, and does not turn into "no
  // headers".
  auto failing = std::make_shared<Provider>(true, tl::make_unexpected(mcp_oauth::McpOAuthError{Kind::TokenRefreshFailed, "expired"}));
  const auto failed = mcp_oauth::McpOAuthRegistry{{failing}}.resolve_headers("s", oauth);
  ASSERT_FALSE(failed);
  // The text is a phrase for the kind, a colon and the message; the two lines below cover the
  // other kinds used here.
  EXPECT_EQ(failed.error().display(), "token refresh failed: expired");
  EXPECT_EQ((mcp_oauth::McpOAuthError{Kind::UserAuthRequired, "m"}.display()), "user auth required: m");
  EXPECT_EQ((mcp_oauth::McpOAuthError{Kind::Misconfigured, "m"}.display()), "oauth misconfigured: m");
}

}  // namespace
}  // namespace runtime::mcp_client
