#include "api/oauth_refresh.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "api/tarvik_provider.hpp"
#include "config/config.hpp"
#include "config/oauth.hpp"
#include "support/json_decode.hpp"
#include "support/url.hpp"

namespace api {

namespace {

thread_local bool t_in_current_thread_loop = false;

// A refresh token may be single-use: two renewals racing with the same one
// could each save a set that the other's renewal has already made stale.
std::mutex& refresh_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string form_encode(const std::map<std::string, std::string>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += support::percent_encode(name);
    body += '=';
    body += support::percent_encode(value);
  }
  return body;
}

runtime::OAuthTokenSet to_saved(const OAuthTokenSet& tokens) {
  return runtime::OAuthTokenSet{tokens.access_token, tokens.refresh_token, tokens.expires_at, tokens.scopes};
}

// The saved set when another renewal has replaced `tokens` with a set that is
// still valid; none when this caller has to renew.
std::optional<OAuthTokenSet> renewed_elsewhere(const OAuthTokenSet& tokens) {
  auto saved = load_saved_oauth_token();
  if (!saved || !*saved || **saved == tokens || oauth_token_is_expired(**saved)) return std::nullopt;
  return std::move(**saved);
}

}  // namespace

CurrentThreadLoopScope::CurrentThreadLoopScope() : previous_(t_in_current_thread_loop) {
  t_in_current_thread_loop = true;
}

CurrentThreadLoopScope::~CurrentThreadLoopScope() { t_in_current_thread_loop = previous_; }

bool in_current_thread_loop() { return t_in_current_thread_loop; }

tl::expected<OAuthTokenSet, ApiError> TarvikApiClient::refresh_oauth_token(
    const runtime::OAuthConfig& config, const runtime::OAuthRefreshRequest& request) const {
  support::HttpRequest http;
  http.method = "POST";
  http.url = config.token_url;
  // No gateway credential goes to the token endpoint, whatever this client holds.
  http.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  http.body = form_encode(request.form_params());
  http.follow_redirects = false;
  // The form carries the refresh token, a credential like any other.
  if (auto refused = refuse_plain_http_secret(http.url)) return tl::make_unexpected(std::move(*refused));

  auto response = send_whole(http);
  if (!response) return tl::make_unexpected(std::move(response.error()));
  auto checked = expect_success(std::move(*response));
  if (!checked) return tl::make_unexpected(std::move(checked.error()));
  auto tokens = support::decode_text<OAuthTokenSet>(checked->body);
  if (!tokens) {
    return tl::make_unexpected(ApiError{ApiError::Http{"error decoding response body: " + tokens.error().message}});
  }
  return std::move(*tokens);
}

tl::expected<OAuthTokenSet, ApiError> resolve_saved_oauth_token_set(const runtime::OAuthConfig& config,
                                                                    const OAuthTokenSet& tokens) {
  if (!oauth_token_is_expired(tokens)) return tokens;
  if (!tokens.refresh_token) return tl::make_unexpected(ApiError{ApiError::ExpiredOAuthToken{}});

  // The refresh goes to the token endpoint, so neither a gateway credential
  // nor the gateway's base URL plays a part in it.
  const TarvikApiClient client =
      TarvikApiClient::from_auth(AuthSource{AuthSource::None{}}).with_base_url(read_base_url());
  // The saved scopes are sent even when empty; the configuration's are not.
  const auto request = runtime::OAuthRefreshRequest::from_config(config, *tokens.refresh_token, tokens.scopes);

  return client_runtime_block_on([&]() -> tl::expected<OAuthTokenSet, ApiError> {
    std::lock_guard lock(refresh_mutex());
    if (auto newer = renewed_elsewhere(tokens)) return std::move(*newer);
    auto fresh = client.refresh_oauth_token(config, request);
    if (!fresh) return tl::make_unexpected(std::move(fresh.error()));
    OAuthTokenSet merged{std::move(fresh->access_token),
                         fresh->refresh_token ? std::move(fresh->refresh_token) : tokens.refresh_token,
                         fresh->expires_at, std::move(fresh->scopes)};
    if (auto saved = runtime::save_oauth_credentials(to_saved(merged)); !saved) {
      return tl::make_unexpected(ApiError{ApiError::Io{support::IoError{std::move(saved.error().message)}}});
    }
    return merged;
  });
}

tl::expected<AuthSource, ApiError> resolve_startup_auth_source(const OAuthConfigLoader& load_config) {
  auto from_env = env_auth_source();
  if (!from_env) return tl::make_unexpected(std::move(from_env.error()));
  if (*from_env) return std::move(**from_env);

  auto saved = load_saved_oauth_token();
  if (!saved) return tl::make_unexpected(std::move(saved.error()));
  if (!*saved) return tl::make_unexpected(missing_tarvik_credentials());
  if (!oauth_token_is_expired(**saved)) return auth_from_token_set(**saved);
  if (!(*saved)->refresh_token) return tl::make_unexpected(ApiError{ApiError::ExpiredOAuthToken{}});

  auto config = load_config();
  if (!config) return tl::make_unexpected(std::move(config.error()));
  if (!*config) {
    return tl::make_unexpected(
        ApiError{ApiError::Auth{"saved OAuth token is expired; runtime OAuth config is missing"}});
  }
  auto renewed = resolve_saved_oauth_token_set(**config, **saved);
  if (!renewed) return tl::make_unexpected(std::move(renewed.error()));
  return auth_from_token_set(*renewed);
}

}  // namespace api
