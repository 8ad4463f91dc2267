#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

#include "api/error.hpp"
#include "api/tarvik_credentials.hpp"

namespace runtime {
struct OAuthConfig;
}

// Renewal of an expired saved login at the configured OAuth token endpoint,
// and the start-up choice of credential that renews where the plain path of
// AuthSource::from_env_or_saved only fails.
namespace api {

inline constexpr std::string_view kCurrentThreadRefusal =
    "cannot synchronously wait for an Tarvik API call from a current-thread runtime";

/// Marks the calling thread, while the scope lives, as the only thread of a
/// single-threaded event loop, where a blocking wait on a provider call would
/// stall the loop that has to drive it. Front ends that run such a loop hold
/// one for its lifetime. Scopes nest.
class CurrentThreadLoopScope {
 public:
  CurrentThreadLoopScope();
  ~CurrentThreadLoopScope();
  CurrentThreadLoopScope(const CurrentThreadLoopScope&) = delete;
  CurrentThreadLoopScope& operator=(const CurrentThreadLoopScope&) = delete;

 private:
  bool previous_;
};

/// True while a CurrentThreadLoopScope lives on the calling thread.
bool in_current_thread_loop();

/// Runs `work` (which returns a tl::expected with ApiError as its error) to
/// completion on the calling thread and returns its result; inside a
/// single-threaded loop it does not run it and fails with the Auth error
/// kCurrentThreadRefusal.
template <class Work>
std::invoke_result_t<Work&> client_runtime_block_on(Work&& work) {
  if (in_current_thread_loop())
    return tl::make_unexpected(ApiError{ApiError::Auth{std::string(kCurrentThreadRefusal)}});
  return work();
}

/// `tokens` unchanged while it is not expired. Otherwise renews it with its
/// refresh token and its own scopes at `config.token_url`, saves the merged
/// set (the answer's refresh token when it has one, else the saved one) and
/// returns it. ExpiredOAuthToken without a refresh token; the refresh's error
/// (the current-thread refusal among them); Io when the save fails, and then
/// the new set is not returned. Renewals in this process take turns, and one
/// that finds the set already renewed by another returns the saved set.
tl::expected<OAuthTokenSet, ApiError> resolve_saved_oauth_token_set(const runtime::OAuthConfig& config,
                                                                    const OAuthTokenSet& tokens);

/// Returns no configuration, the runtime OAuth configuration, or an error.
using OAuthConfigLoader = std::function<tl::expected<std::optional<runtime::OAuthConfig>, ApiError>()>;

/// The credential the command line starts with: as
/// AuthSource::from_env_or_saved, except that an expired saved set with a
/// refresh token is renewed with the configuration from `load_config`, which
/// is called for that case only. Fails with the Auth error "saved OAuth token
/// is expired; runtime OAuth config is missing" when the loader finds none,
/// and with the loader's or the renewal's error.
tl::expected<AuthSource, ApiError> resolve_startup_auth_source(const OAuthConfigLoader& load_config);

}  // namespace api
