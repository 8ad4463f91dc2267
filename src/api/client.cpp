/*
 * Gives callers one client and one stream type over the provider-specific ones. The factories of
 * ProviderClient settle the credentials and base URL and wrap a TarvikApiClient; send_message and
 * stream_message pass requests on to it, and a started stream comes back as a MessageStream. Both
 * wrappers hold a variant and forward each call with std::visit, so a new alternative needs
 * handling in each of these visitors.
 */
#include "api/client.hpp"

#include <utility>

namespace api {

tl::expected<std::optional<StreamEvent>, ApiError> MessageStream::next_event() {
  return std::visit([](GatewayMessageStream& stream) { return stream.next_event(); }, stream_);
}

std::optional<tl::expected<std::optional<StreamEvent>, ApiError>> MessageStream::next_event_within(
    std::chrono::steady_clock::duration wait) {
  return std::visit([&](GatewayMessageStream& stream) { return stream.next_event_within(wait); }, stream_);
}

const std::optional<std::string>& MessageStream::request_id() const {
  return std::visit(
      [](const GatewayMessageStream& stream) -> const std::optional<std::string>& { return stream.request_id(); },
      stream_);
}

// The model name plays no part in the choice; with no credentials passed on, build_for_kind takes
// them from the environment.
tl::expected<ProviderClient, ApiError> ProviderClient::from_model(std::string_view) {
  return build_for_kind(ProviderKind::Tarvik, std::nullopt, std::nullopt);
}

tl::expected<ProviderClient, ApiError> ProviderClient::from_provider_kind(ProviderKind kind,
                                                                          std::optional<ProviderOptions> options) {
  return build_for_kind(kind, std::nullopt, std::move(options));
}

tl::expected<ProviderClient, ApiError> ProviderClient::from_model_with_default_auth(std::string_view,
                                                                                    std::optional<AuthSource> auth) {
  return build_for_kind(ProviderKind::Tarvik, std::move(auth), std::nullopt);
}

tl::expected<ProviderClient, ApiError> ProviderClient::from_model_with_credentials(std::string_view,
                                                                                   ProviderCredentials credentials) {
  AuthSource auth;
  // The combined case must be tested first, or an API key would win alone and the bearer token be
  // dropped.
  if (credentials.api_key && credentials.bearer_token) {
    auth.kind = AuthSource::ApiKeyAndBearer{std::move(*credentials.api_key), std::move(*credentials.bearer_token)};
  } else if (credentials.api_key) {
    auth.kind = AuthSource::ApiKey{std::move(*credentials.api_key)};
  } else if (credentials.bearer_token) {
    auth.kind = AuthSource::BearerToken{std::move(*credentials.bearer_token)};
  } else {
    return tl::make_unexpected(missing_tarvik_credentials());
  }
  // Without a given base URL this falls back to the built-in constant, whereas from_auth_source
  // asks read_base_url().
  const std::string base_url = credentials.base_url.value_or(std::string(kDefaultBaseUrl));
  return ProviderClient(TarvikApiClient::from_auth(std::move(auth)).with_base_url(base_url));
}

ProviderClient ProviderClient::from_auth_source(ProviderKind kind, AuthSource auth) {
  // There is no default branch, so a compiler that warns about unhandled enumerators points here
  // when ProviderKind gains a value.
  switch (kind) {
    case ProviderKind::Tarvik:
      break;
  }
  return ProviderClient(TarvikApiClient::from_auth(std::move(auth)).with_base_url(read_base_url()));
}

tl::expected<ProviderClient, ApiError> ProviderClient::build_for_kind(ProviderKind kind, std::optional<AuthSource> auth,
                                                                      std::optional<ProviderOptions>) {
  switch (kind) {
    case ProviderKind::Tarvik:
      break;
  }
  // Credentials that were passed in win, and from_env is then not called; only the environment
  // path can return an error.
  if (auth) return ProviderClient(TarvikApiClient::from_auth(std::move(*auth)));
  auto client = TarvikApiClient::from_env();
  if (!client) return tl::make_unexpected(std::move(client.error()));
  return ProviderClient(std::move(*client));
}

tl::expected<MessageResponse, ApiError> ProviderClient::send_message(const MessageRequest& request) const {
  return std::visit([&](const TarvikApiClient& client) { return send_via_provider(client, request); }, client_);
}

// Leaves this client as it is and returns a new one. Moving the callback inside the lambda works
// because std::visit invokes it exactly once.
ProviderClient ProviderClient::with_cancellation(std::function<bool()> is_cancelled) const {
  return ProviderClient(std::visit(
      [&](const TarvikApiClient& client) -> Kind { return client.with_cancellation(std::move(is_cancelled)); },
      client_));
}

tl::expected<MessageStream, ApiError> ProviderClient::stream_message(const MessageRequest& request) const {
  // The lambda needs its explicit return type because its two returns differ: one gives an
  // unexpected error, the other a MessageStream.
  return std::visit(
      [&](const TarvikApiClient& client) -> tl::expected<MessageStream, ApiError> {
        auto stream = stream_via_provider(client, request);
        if (!stream) return tl::make_unexpected(std::move(stream.error()));
        return MessageStream(MessageStream::Kind(std::move(*stream)));
      },
      client_);
}

}  // namespace api
