#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "api/error.hpp"
#include "api/provider_kind.hpp"
#include "api/providers.hpp"
#include "api/tarvik_credentials.hpp"
#include "api/tarvik_provider.hpp"
#include "api/types.hpp"

// The handle every turn loop talks to the model through. It picks how the
// gateway client is built and forwards each call unchanged; the model to use
// travels in each request, so no builder reads the model name.
namespace api {

using ProviderOptions = std::map<std::string, std::string>;

/// Credentials given explicitly (a stored provider credential). An empty
/// text in a present field still counts as a value.
struct ProviderCredentials {
  std::optional<ProviderOptions> options;  // not consulted by the gateway client
  std::optional<std::string> api_key;
  std::optional<std::string> bearer_token;
  std::optional<std::string> base_url;
};

/// The adapter's whole answer, unchanged.
template <Provider P>
tl::expected<MessageResponse, ApiError> send_via_provider(const P& provider, const MessageRequest& request) {
  return provider.send_message(request);
}

/// The adapter's stream, unchanged.
template <Provider P>
auto stream_via_provider(const P& provider, const MessageRequest& request) {
  return provider.stream_message(request);
}

/// A streamed answer of whichever adapter served it. Move-only; destroying
/// it closes the answer.
class MessageStream {
 public:
  using Kind = std::variant<GatewayMessageStream>;
  explicit MessageStream(Kind stream) : stream_(std::move(stream)) {}

  /// The next event; none once the stream is over (and ever after); the
  /// adapter's error unchanged.
  tl::expected<std::optional<StreamEvent>, ApiError> next_event();

  /// As next_event, waiting at most `wait`; none when nothing came in time.
  std::optional<tl::expected<std::optional<StreamEvent>, ApiError>> next_event_within(
      std::chrono::steady_clock::duration wait);

  /// The answer's request id from its headers; none when it had none.
  const std::optional<std::string>& request_id() const;

 private:
  Kind stream_;
};

/// Immutable once built; copies may serve calls on several threads at once.
class ProviderClient {
 public:
  using Kind = std::variant<TarvikApiClient>;

  /// The gateway client of the environment and saved login
  /// (TarvikApiClient::from_env); its credential error unchanged.
  static tl::expected<ProviderClient, ApiError> from_model(std::string_view model);

  /// As `from_model`; the options are dropped unread.
  static tl::expected<ProviderClient, ApiError> from_provider_kind(ProviderKind kind,
                                                                   std::optional<ProviderOptions> options = {});

  /// With `auth`, the gateway client of that credential and the default base
  /// URL, without consulting the environment (None sends no credential);
  /// without, as `from_model`.
  static tl::expected<ProviderClient, ApiError> from_model_with_default_auth(std::string_view model,
                                                                             std::optional<AuthSource> auth);

  /// The gateway client of the given key and/or token at `base_url` (the
  /// default base URL when absent); the environment plays no part. Fails with
  /// MissingCredentials when neither a key nor a token is given.
  static tl::expected<ProviderClient, ApiError> from_model_with_credentials(std::string_view model,
                                                                            ProviderCredentials credentials);

  /// The gateway client of `auth` at the base URL of the environment
  /// (read_base_url), as from_env builds it once it has a credential.
  static ProviderClient from_auth_source(ProviderKind kind, AuthSource auth);

  /// The common step: TarvikApiClient::from_auth of `auth` when given, else
  /// TarvikApiClient::from_env. The options are dropped unread.
  static tl::expected<ProviderClient, ApiError> build_for_kind(ProviderKind kind, std::optional<AuthSource> auth,
                                                               std::optional<ProviderOptions> options);

  /// The held adapter's whole answer (TarvikApiClient::send_message).
  tl::expected<MessageResponse, ApiError> send_message(const MessageRequest& request) const;

  /// The held adapter's stream (TarvikApiClient::stream_message), returned
  /// once the answer's headers have arrived.
  tl::expected<MessageStream, ApiError> stream_message(const MessageRequest& request) const;

  /// A copy whose calls end with the adapter's Aborted error soon after
  /// `is_cancelled` answers true (see TarvikApiClient::with_cancellation).
  ProviderClient with_cancellation(std::function<bool()> is_cancelled) const;

  const Kind& kind() const { return client_; }

 private:
  explicit ProviderClient(Kind client) : client_(std::move(client)) {}

  Kind client_;
};

}  // namespace api
