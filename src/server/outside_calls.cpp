#include "server/outside_calls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "server/later.hpp"
#include "server/tenant_queue.hpp"

namespace server {

struct OutsideCalls::Counts {
  std::mutex mu;
  std::map<std::string, std::size_t> in_flight;
};

std::string client_network(const std::string& address) {
  in6_addr v6{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, v6.s6_addr + 12, sizeof(v4));
    return ::inet_ntop(AF_INET, &v4, text, sizeof(text)) ? std::string(text) : address;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  if (!::inet_ntop(AF_INET6, &v6, text, sizeof(text))) return address;
  return std::string(text) + "/64";
}

std::string outside_client_for_tenant(const std::string& user_id) { return "tenant " + user_id; }
std::string outside_client_for_address(const std::string& address) { return "address " + client_network(address); }

OutsideCalls::Slot::Slot(std::shared_ptr<Counts> counts, std::string client)
    : counts_(std::move(counts)), client_(std::move(client)) {}

OutsideCalls::Slot::Slot(Slot&& other) noexcept
    : counts_(std::move(other.counts_)), client_(std::move(other.client_)) {}

void OutsideCalls::Slot::release() {
  if (!counts_) return;
  {
    std::lock_guard lock(counts_->mu);
    auto it = counts_->in_flight.find(client_);
    if (it != counts_->in_flight.end() && --it->second == 0) counts_->in_flight.erase(it);
  }
  counts_.reset();
}

OutsideCalls::OutsideCalls(std::size_t threads, std::size_t per_client)
    : counts_(std::make_shared<Counts>()),
      per_client_(per_client),
      // Sharing makes the queues take turns, a quarter of the threads to
      // one client at most; a client never has more waiting than in flight.
      queue_(std::make_unique<TenantQueue>(threads, /*share_between_tenants=*/true, std::max<std::size_t>(1, per_client))) {}

OutsideCalls::~OutsideCalls() {
  stopping_.cancel();
  queue_.reset();
}

std::optional<OutsideCalls::Slot> OutsideCalls::reserve(const std::string& client) {
  std::lock_guard lock(counts_->mu);
  std::size_t& count = counts_->in_flight[client];
  if (count >= per_client_) {
    if (count == 0) counts_->in_flight.erase(client);
    return std::nullopt;
  }
  ++count;
  return Slot(counts_, client);
}

Response OutsideCalls::run(Slot slot, std::function<Response()> call) {
  auto answer = std::make_shared<LaterAnswer>([] { return error_response(503, "the server is shutting down"); });
  const std::string client = slot.client();
  auto held = std::make_shared<Slot>(std::move(slot));
  auto task = [answer, held, call = std::move(call)] {
    Response response;
    try {
      response = call();
    } catch (const std::exception& e) {
      response = error_response(500, fmt::format("internal error: {}", e.what()));
    } catch (...) {
      response = error_response(500, "internal error");
    }
    held->release();
    answer->send(std::move(response));
  };
  if (auto submitted = queue_->submit(client, std::move(task), stopping_); !submitted) {
    return submitted.error() == QueueRefusal::kFull ? busy() : error_response(503, "the server is shutting down");
  }
  return answer->placeholder();
}

Response OutsideCalls::defer(const std::string& client, std::function<Response()> call) {
  auto slot = reserve(client);
  if (!slot) return busy();
  return run(std::move(*slot), std::move(call));
}

std::size_t OutsideCalls::in_flight(const std::string& client) const {
  std::lock_guard lock(counts_->mu);
  auto it = counts_->in_flight.find(client);
  return it == counts_->in_flight.end() ? 0 : it->second;
}

Response OutsideCalls::busy() {
  return too_many_requests("too many requests waiting on outside services; try again later", kOutsideCallsRetryAfter);
}

namespace {

// Whole seconds, rounded up, at least one: a client told 0 would come back
// at once and be refused again.
std::chrono::seconds whole_seconds(OtpStartLimiter::Clock::duration wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
  return std::max(seconds, std::chrono::seconds(1));
}

}  // namespace

OtpStartLimiter::OtpStartLimiter(const OutsideLimits& limits)
    : email_interval_(limits.otp_email_interval),
      address_burst_(std::max<std::size_t>(1, limits.otp_address_burst)),
      address_interval_(limits.otp_address_interval) {}

std::optional<OtpStartLimiter::Refusal> OtpStartLimiter::admit(const std::string& address, const std::string& email,
                                                              Clock::time_point now) {
  const std::string network = client_network(address);
  std::lock_guard lock(mu_);
  prune(now);
  Clock::time_point address_full{};
  if (address_interval_.count() > 0) {
    const auto it = address_full_.find(network);
    address_full = std::max(it == address_full_.end() ? now : it->second, now) + address_interval_;
    const auto allowance = address_interval_ * static_cast<std::int64_t>(address_burst_);
    if (address_full - now > allowance) return Refusal{false, whole_seconds(address_full - allowance - now)};
  }
  if (email_interval_.count() > 0) {
    const auto it = email_next_.find(email);
    if (it != email_next_.end() && it->second > now) return Refusal{true, whole_seconds(it->second - now)};
  }
  if (address_interval_.count() > 0) address_full_[network] = address_full;
  if (email_interval_.count() > 0) email_next_[email] = now + email_interval_;
  return std::nullopt;
}

// Entries whose limit has lapsed say nothing any more; they are dropped
// whenever the maps have doubled since the last look, so the look costs
// little per start and the maps hold only what the intervals keep alive.
void OtpStartLimiter::prune(Clock::time_point now) {
  if (email_next_.size() + address_full_.size() < prune_at_) return;
  std::erase_if(email_next_, [&](const auto& entry) { return entry.second <= now; });
  std::erase_if(address_full_, [&](const auto& entry) { return entry.second <= now; });
  prune_at_ = std::max<std::size_t>(1024, 2 * (email_next_.size() + address_full_.size()));
}

}  // namespace server
