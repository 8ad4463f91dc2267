#include "server/outside_calls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/later.hpp"
#include "server/tenant_queue.hpp"

namespace server {

namespace {

// What every keyless client's name begins with, so the queue can hold them
// together to their part of the threads.
const std::string kAddressClientPrefix = "address ";

}  // namespace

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
std::string outside_client_for_address(const std::string& address) {
  return kAddressClientPrefix + client_network(address);
}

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

OutsideCalls::OutsideCalls(std::size_t threads, std::size_t per_client, std::size_t keyless_threads)
    : counts_(std::make_shared<Counts>()),
      per_client_(per_client),
      // Sharing makes the queues take turns, a quarter of the threads to
      // one client at most; a client never has more waiting than in flight.
      queue_(std::make_unique<TenantQueue>(threads, /*share_between_tenants=*/true, std::max<std::size_t>(1, per_client),
                                           TenantQueue::GroupShare{kAddressClientPrefix, keyless_threads})) {}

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

struct OtpStartLimiter::Book {
  std::chrono::seconds email_interval;
  Clock::duration email_window;
  std::size_t per_email;
  Clock::duration hand_on;
  std::size_t email_part;
  std::size_t address_burst;
  std::chrono::seconds address_interval;

  // One start for an e-mail address: who asked, when, and whether the
  // account service took it (until then it is with the service).
  struct Start {
    std::string network;
    Clock::time_point at;
    std::uint64_t id = 0;
    bool kept = false;
    bool past_cap = false;  // sent in place of a mail whose code was dead
  };

  // An e-mail's starts, what the client of the last mail sent was told
  // (its challenge, when its start was admitted, and whether a confirm of
  // it was refused as expired), and the starts refused by its cap that wait
  // to be told the same.
  using Told = std::function<void(std::optional<std::string>)>;
  struct Email {
    std::vector<Start> starts;
    std::optional<std::string> last_answer;
    std::string last_challenge;
    Clock::time_point last_sent_at{};
    bool last_expired = false;
    std::vector<Told> waiting;
  };

  std::mutex mu;
  std::map<std::string, Email> emails;
  // Per client address, the time at which its spent burst is whole again:
  // each start moves it one interval on, from now at the earliest.
  std::map<std::string, Clock::time_point> address_full;
  std::uint64_t next_id = 1;
  std::size_t prune_at = 1024;

  // How long a start for an e-mail counts: the longer of its limits.
  Clock::duration memory() const { return std::max<Clock::duration>(email_interval, email_window); }

  // Starts the service took that no limit counts any more go; those still
  // with the service stay, their ticket gives them back or keeps them.
  void forget_lapsed(std::vector<Start>& list, Clock::time_point now) const {
    std::erase_if(list, [&](const Start& s) { return s.kept && s.at + memory() <= now; });
  }

  // Entries whose limit has lapsed say nothing any more; they are dropped
  // whenever the maps have doubled since the last look, so the look costs
  // little per start and the maps hold only what the limits keep alive.
  void prune(Clock::time_point now) {
    if (emails.size() + address_full.size() < prune_at) return;
    for (auto it = emails.begin(); it != emails.end();) {
      forget_lapsed(it->second.starts, now);
      it = it->second.starts.empty() && it->second.waiting.empty() ? emails.erase(it) : std::next(it);
    }
    std::erase_if(address_full, [&](const auto& entry) { return entry.second <= now; });
    prune_at = std::max<std::size_t>(1024, 2 * (emails.size() + address_full.size()));
  }

  // Whether the last mail's code can still be confirmed: its start is
  // younger than the hand-on time (counted from before the service was
  // asked, so never younger than the code), and no confirm of it was
  // refused as expired.
  bool usable(const Email& email, Clock::time_point now) const {
    if (!email.last_answer || email.last_expired) return false;
    return email.last_sent_at + hand_on_time() > now;
  }
  Clock::duration hand_on_time() const { return hand_on.count() > 0 ? hand_on : email_window; }

  std::optional<Refusal> email_refusal(const Email& email, const std::string& network, Clock::time_point now) const {
    std::size_t mine = 0;
    std::optional<Clock::time_point> my_oldest;
    std::optional<Clock::time_point> oldest;
    std::size_t all = 0;
    bool sent = false;
    for (const Start& s : email.starts) {
      const bool in_window = s.at + email_window > now;
      sent = sent || (in_window && s.kept);
      if (s.network == network) {
        if (email_interval.count() > 0 && s.at + email_interval > now) {
          return Refusal{s.kept ? Limit::kEmailInterval : Limit::kEmailPending,
                         whole_seconds(s.at + email_interval - now)};
        }
        if (in_window) {
          ++mine;
          if (!my_oldest || s.at < *my_oldest) my_oldest = s.at;
        }
      }
      if (in_window) {
        ++all;
        if (!oldest || s.at < *oldest) oldest = s.at;
      }
    }
    if (email_window.count() <= 0) return std::nullopt;
    if (mine >= email_part) return Refusal{Limit::kEmailPart, whole_seconds(*my_oldest + email_window - now)};
    // The cap binds whoever asks, so no number of addresses fills the
    // mailbox; whoever it refuses gets the last mail's challenge, so no
    // number of strangers keeps the owner from the code it holds. While
    // every start of the window is still with the service there is no mail
    // to hand on yet, and the refused start waits for theirs: told to come
    // back, its owner would find the window full for ten minutes. A mail
    // whose code can no longer be confirmed is handed on to nobody: a start
    // then sends a new one past the cap (or, while one is on its way, waits
    // for it), so a dead challenge never stands in for the owner's code.
    if (all >= per_email) {
      Refusal refusal{Limit::kEmailCap, whole_seconds(*oldest + email_window - now)};
      // One such mail per hand-on time at most, however its code died (a
      // service that calls every refused code expired included), so the
      // mailbox stays bounded and the owner waits no longer than that.
      const bool dead = sent && email.last_answer && !usable(email, now);
      if (dead && !any_pending(email)) {
        std::optional<Clock::time_point> last_past_cap;
        for (const Start& s : email.starts) {
          if (s.past_cap && (!last_past_cap || s.at > *last_past_cap)) last_past_cap = s.at;
        }
        if (!last_past_cap || *last_past_cap + hand_on_time() <= now) return std::nullopt;
        refusal.retry_after = whole_seconds(*last_past_cap + hand_on_time() - now);
        return refusal;
      }
      if (sent && !dead) refusal.last_answer = email.last_answer;
      refusal.mails_pending = !sent || dead;
      return refusal;
    }
    return std::nullopt;
  }

  // The answer a refused start is handed: the last mail's, when a start
  // of the window sent one and its code can still be confirmed.
  std::optional<std::string> answer_to_hand(const Email& email, Clock::time_point now) const {
    const bool sent = std::any_of(email.starts.begin(), email.starts.end(),
                                  [&](const Start& s) { return s.kept && s.at + email_window > now; });
    return sent && usable(email, now) ? email.last_answer : std::nullopt;
  }

  static bool any_pending(const Email& email) {
    return std::any_of(email.starts.begin(), email.starts.end(), [](const Start& s) { return !s.kept; });
  }

  void settle(const std::string& email, std::uint64_t id, bool keep, std::string answer, std::string challenge) {
    std::vector<Told> told;
    std::optional<std::string> handed;
    {
      std::lock_guard lock(mu);
      auto it = emails.find(email);
      if (it == emails.end()) return;
      auto& list = it->second.starts;
      auto found = std::find_if(list.begin(), list.end(), [&](const Start& s) { return s.id == id; });
      if (found == list.end()) return;
      if (keep) {
        found->kept = true;
        if (!answer.empty()) {
          it->second.last_answer = std::move(answer);
          it->second.last_challenge = std::move(challenge);
          it->second.last_sent_at = found->at;
          it->second.last_expired = false;
        }
      } else {
        list.erase(found);
      }
      // The waiting starts are told once the last mail is known, or once a
      // place is free again and a start of theirs could go itself.
      if (!keep || !any_pending(it->second)) {
        told = std::move(it->second.waiting);
        it->second.waiting.clear();
        handed = answer_to_hand(it->second, Clock::now());
      }
      if (list.empty() && it->second.waiting.empty()) emails.erase(it);
    }
    for (auto& tell : told) tell(handed);
  }
};

OtpStartLimiter::Ticket::Ticket(std::shared_ptr<Book> book, std::string email, std::uint64_t id)
    : book_(std::move(book)), email_(std::move(email)), id_(id) {}

OtpStartLimiter::Ticket::Ticket(Ticket&& other) noexcept
    : book_(std::move(other.book_)), email_(std::move(other.email_)), id_(other.id_) {}

void OtpStartLimiter::Ticket::keep(std::string answer, std::string challenge) {
  if (!book_) return;
  book_->settle(email_, id_, true, std::move(answer), std::move(challenge));
  book_.reset();
}

void OtpStartLimiter::Ticket::release() {
  if (!book_) return;
  book_->settle(email_, id_, false, {}, {});
  book_.reset();
}

OtpStartLimiter::OtpStartLimiter(const OutsideLimits& limits) : book_(std::make_shared<Book>()) {
  book_->email_interval = limits.otp_email_interval;
  book_->email_window = limits.otp_email_window;
  book_->per_email = std::max<std::size_t>(1, limits.otp_starts_per_email);
  book_->hand_on = limits.otp_challenge_hand_on;
  book_->email_part = std::max<std::size_t>(1, limits.otp_email_part);
  book_->address_burst = std::max<std::size_t>(1, limits.otp_address_burst);
  book_->address_interval = limits.otp_address_interval;
}

tl::expected<OtpStartLimiter::Ticket, OtpStartLimiter::Refusal> OtpStartLimiter::admit(const std::string& address,
                                                                                     const std::string& email,
                                                                                     Clock::time_point now) {
  const std::string network = client_network(address);
  Book& book = *book_;
  std::lock_guard lock(book.mu);
  book.prune(now);
  Clock::time_point address_full{};
  const bool by_address = book.address_interval.count() > 0;
  if (by_address) {
    const auto it = book.address_full.find(network);
    address_full = std::max(it == book.address_full.end() ? now : it->second, now) + book.address_interval;
    const auto allowance = book.address_interval * static_cast<std::int64_t>(book.address_burst);
    if (address_full - now > allowance) {
      return tl::make_unexpected(Refusal{Limit::kAddressRate, whole_seconds(address_full - allowance - now)});
    }
  }
  const bool by_email = book.memory().count() > 0;
  if (by_email) {
    auto found = book.emails.find(email);
    if (found != book.emails.end()) {
      book.forget_lapsed(found->second.starts, now);
      if (auto refused = book.email_refusal(found->second, network, now)) return tl::make_unexpected(*refused);
    }
  }
  if (by_address) book.address_full[network] = address_full;
  if (!by_email) return Ticket();
  const std::uint64_t id = book.next_id++;
  auto& starts = book.emails[email].starts;
  // Past the cap only in place of a dead mail (see `email_refusal`).
  const auto in_window = std::count_if(starts.begin(), starts.end(),
                                       [&](const Book::Start& s) { return s.at + book.email_window > now; });
  const bool past_cap = book.email_window.count() > 0 && static_cast<std::size_t>(in_window) >= book.per_email;
  starts.push_back(Book::Start{network, now, id, false, past_cap});
  return Ticket(book_, email, id);
}

void OtpStartLimiter::when_settled(const std::string& email, std::function<void(std::optional<std::string>)> told) {
  Book& book = *book_;
  std::optional<std::string> handed;
  {
    std::lock_guard lock(book.mu);
    auto found = book.emails.find(email);
    if (found != book.emails.end() && Book::any_pending(found->second)) {
      found->second.waiting.push_back(std::move(told));
      return;
    }
    if (found != book.emails.end()) handed = book.answer_to_hand(found->second, Clock::now());
  }
  told(std::move(handed));
}

void OtpStartLimiter::expired(const std::string& email, const std::string& challenge) {
  if (challenge.empty()) return;
  std::lock_guard lock(book_->mu);
  auto found = book_->emails.find(email);
  if (found != book_->emails.end() && found->second.last_challenge == challenge) found->second.last_expired = true;
}

}  // namespace server
