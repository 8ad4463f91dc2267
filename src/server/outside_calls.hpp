#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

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
  /// client has at most `per_client` calls in flight, and the keyless
  /// clients (`outside_client_for_address`) together run at most
  /// `keyless_threads` at once.
  OutsideCalls(std::size_t threads, std::size_t per_client, std::size_t keyless_threads);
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

/// How often sign-in codes may be asked for: per e-mail address and client
/// once per interval, per e-mail address a cap over a longer window of which
/// one client uses a part, and per client address a burst, then one per
/// interval. A start holds its places only once the account service took
/// it: one it failed gives back what it took of the e-mail's limits. The cap
/// holds however many clients ask; a start it refuses is handed the answer
/// of the last mail sent, whose code is in the owner's mailbox, while that
/// code can still be confirmed; once it can't, the next start sends a new
/// mail past the cap.
class OtpStartLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  /// Zero intervals (or window) turn the respective limit off.
  explicit OtpStartLimiter(const OutsideLimits& limits);

  enum class Limit {
    kAddressRate,   // the client address asked for too many codes
    kEmailPending,  // this client's start for the e-mail is still with the service
    kEmailInterval, // this client had a code for the e-mail moments ago
    kEmailPart,     // this client used its part of the e-mail's cap
    kEmailCap,      // the e-mail had all the codes of its window
  };
  struct Refusal {
    Limit limit = Limit::kAddressRate;
    std::chrono::seconds retry_after{1};
    /// kEmailCap: the answer that went with the last mail sent to the
    /// e-mail, when one of the window's starts sent one whose code can
    /// still be confirmed.
    std::optional<std::string> last_answer;
    /// kEmailCap without `last_answer`: starts of the window are still with
    /// the service (none sent a mail yet, or the last mail's code can't be
    /// confirmed any more), and `when_settled` tells what their mails were.
    bool mails_pending = false;
  };

  struct Book;
  /// An admitted start's place among the e-mail's starts: given back when it
  /// goes unless `keep` said the account service took the start.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<Book> book, std::string email, std::uint64_t id);
    ~Ticket() { release(); }
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    /// The account service took the start. `answer`, when not empty, is what
    /// its client was told of the mail sent (the challenge `challenge` to
    /// confirm): the answer for starts the cap refuses from now on, while
    /// its code can be confirmed.
    void keep(std::string answer = {}, std::string challenge = {});
    /// Gives the place back; later calls, and calls after `keep`, do nothing.
    void release();

   private:
    std::shared_ptr<Book> book_;
    std::string email_;
    std::uint64_t id_ = 0;
  };

  /// The ticket of a start for `email` from `address` (counted by its
  /// `client_network`) that may go at `now`, which then counts against the
  /// limits; otherwise which limit refused it and how long until it would
  /// not. A refused start counts against none.
  tl::expected<Ticket, Refusal> admit(const std::string& address, const std::string& email, Clock::time_point now);

  /// Calls `told` once none of `email`'s starts is with the service any
  /// more, or once one the service failed gave its place back (at once when
  /// neither needs waiting for), with the answer of the last mail sent in
  /// the window, or none when no start of it sent one whose code can still
  /// be confirmed. `told` must not wait; it may run on the thread that
  /// settles a start.
  void when_settled(const std::string& email, std::function<void(std::optional<std::string>)> told);

  /// The account service refused a confirm of `challenge` for `email` as
  /// expired: when it is the last mail's, it is handed on no more, and the
  /// next start may send a new mail.
  void expired(const std::string& email, const std::string& challenge);

 private:
  std::shared_ptr<Book> book_;
};

}  // namespace server
