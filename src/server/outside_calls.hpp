#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/http.hpp"
#include "server/limits.hpp"
#include "support/sync.hpp"

// Requests whose answer waits on a service outside the server (the account
// service, a provider's model list) hold no handler thread: the call runs on
// threads of its own and the request is answered when it ends. One client
// can neither hold those threads nor have calls in flight without bound.
namespace server {

class TenantQueue;

/// The client a limit per address counts `address` against: an IPv4
/// address (also one mapped into IPv6) as it is, an IPv6 address by its
/// /64 network, which one subscriber is handed whole; anything else as
/// given.
std::string client_network(const std::string& address);

/// Who a request's outside calls count against: the tenant `user_id` when
/// the request carries a known key, else its client address's network.
std::string outside_client_for_tenant(const std::string& user_id);
std::string outside_client_for_address(const std::string& address);

class OutsideCalls {
 public:
  /// Calls run on `threads` threads, shared between clients in turns; a
  /// client has at most `per_client` calls in flight.
  OutsideCalls(std::size_t threads, std::size_t per_client);
  /// Calls still waiting for a thread are dropped (their clients are told
  /// the server is stopping); those running are waited for.
  ~OutsideCalls();
  OutsideCalls(const OutsideCalls&) = delete;
  OutsideCalls& operator=(const OutsideCalls&) = delete;

  struct Counts;

  /// One place among a client's calls in flight, given back when it goes.
  class Slot {
   public:
    Slot(std::shared_ptr<Counts> counts, std::string client);
    ~Slot() { release(); }
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    const std::string& client() const { return client_; }
    /// Gives the place back; later calls do nothing.
    void release();

   private:
    std::shared_ptr<Counts> counts_;
    std::string client_;
  };

  /// A place for one more call of `client`; none while it has `per_client`
  /// in flight.
  std::optional<Slot> reserve(const std::string& client);

  /// What the handler returns at once: `call` runs on an outside-call thread
  /// in its client's turn, and what it gives is the answer. The slot is
  /// given back before that answer goes out, so the client's next request
  /// finds it free.
  Response run(Slot slot, std::function<Response()> call);

  /// `reserve` then `run`; the 429 of `busy()` when the client has its most
  /// calls in flight.
  Response defer(const std::string& client, std::function<Response()> call);

  /// Calls of `client` waiting or running.
  std::size_t in_flight(const std::string& client) const;

  /// The 429 of a client with its most calls in flight.
  static Response busy();

 private:
  std::shared_ptr<Counts> counts_;
  std::size_t per_client_;
  support::CancelFlag stopping_;
  std::unique_ptr<TenantQueue> queue_;
};

/// How often sign-in codes may be asked for: once per e-mail address per
/// interval, and per client address a burst, then one per interval.
class OtpStartLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  /// Zero intervals turn the respective limit off.
  explicit OtpStartLimiter(const OutsideLimits& limits);

  struct Refusal {
    bool by_email = false;  // else by client address
    std::chrono::seconds retry_after{1};
  };

  /// None when a start for `email` from `address` (counted by its
  /// `client_network`) may go at `now`, which
  /// then counts against both; otherwise which limit refused it and how
  /// long until it would not. A refused start counts against neither.
  std::optional<Refusal> admit(const std::string& address, const std::string& email, Clock::time_point now);

 private:
  void prune(Clock::time_point now);

  std::chrono::seconds email_interval_;
  std::size_t address_burst_;
  std::chrono::seconds address_interval_;

  std::mutex mu_;
  // When the next code may be sent to each e-mail address.
  std::map<std::string, Clock::time_point> email_next_;
  // Per client address, the time at which its spent burst is whole again:
  // each start moves it one interval on, from now at the earliest.
  std::map<std::string, Clock::time_point> address_full_;
  std::size_t prune_at_ = 1024;
};

}  // namespace server
