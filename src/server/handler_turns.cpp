#include "server/handler_turns.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "server/auth.hpp"
#include "server/outside_calls.hpp"
#include "server/tenant_queue.hpp"

namespace server {

std::string handler_client(const Request& request) {
  std::optional<std::string> key = bearer_token_from_headers(request);
  if (!key) {
    // An event stream may carry its key in the query.
    if (auto token = request.query_value("token"); token && !token->empty()) key = std::string(*token);
  }
  // Named by a digest, not the key: the name outlives the request in the
  // queue's bookkeeping, and a key must not sit in memory longer than its
  // request does. A key nobody issued is refused by its handler at once.
  if (key) return fmt::format("key {:016x}", std::hash<std::string>{}(*key));
  return outside_client_for_address(request.client_address);
}

HandlerTurns::HandlerTurns(std::size_t threads)
    : queue_(std::make_unique<TenantQueue>(threads, /*share_between_tenants=*/true,
                                           std::numeric_limits<std::size_t>::max())) {}

HandlerTurns::~HandlerTurns() = default;

bool HandlerTurns::submit(std::string client, std::function<void()> task) {
  return queue_->submit(std::move(client), std::move(task)).has_value();
}

std::size_t HandlerTurns::share() const { return queue_->share(); }
std::size_t HandlerTurns::threads() const { return queue_->workers(); }

}  // namespace server
