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
  // A key is no client until the server verified it (the transport names
  // the request's client from its head): one nobody issued must not make
  // a queue of its own, served before the clients that were.
  return request.client.empty() ? outside_client_for_address(request.client_address) : request.client;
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
