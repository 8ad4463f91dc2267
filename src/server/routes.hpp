#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/router.hpp"
#include "server/state.hpp"

namespace server {

class TurnRuntime;
class OutsideCalls;
class OtpStartLimiter;

/// What the handlers need beyond the state.
struct RouteOptions {
  /// Working directory of sessions created without one.
  std::string default_cwd = ".";
  /// Quiet time after which an event stream sends a keep-alive comment.
  std::chrono::milliseconds keep_alive{15000};
  /// Set when the server shuts down, so open streams end.
  std::shared_ptr<std::atomic<bool>> stopping;
  /// Where turns run; shared by the routes that start them.
  std::shared_ptr<TurnRuntime> turns;
  /// Runs a short task after a delay without holding a thread meanwhile;
  /// none: such tasks run at once.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  /// Where calls to the account service and providers run, bounded per
  /// client; shared by the routes that make them.
  std::shared_ptr<OutsideCalls> outside;
  /// How often sign-in codes may be asked for.
  std::shared_ptr<OtpStartLimiter> otp_starts;
};

/// The route table of the sessions, users and accounts; the other groups
/// add their own routes.
void add_routes(Router& router, const AppState& state, const RouteOptions& options);

/// The model a session gets when the caller names `model` (or none).
std::string resolve_effective_model(const std::optional<std::string>& model,
                                    const std::optional<std::string>& provider);

}  // namespace server
