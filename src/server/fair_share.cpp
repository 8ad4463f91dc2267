/*
 * Measures what a holder has moved lately and picks whom to cut when a shared bound is full. Pace
 * keeps byte counts for three consecutive windows; add shifts them as time moves on, while the
 * readers change nothing and work out from the window number which counts still apply. pick_cuts
 * groups holders by client and works with two levels of heaps, clients by what they hold and each
 * client's cuttable holders by rank. It returns indices and leaves the cutting to its caller.
 */
#include "server/fair_share.hpp"

#include <algorithm>
#include <unordered_map>

namespace server {

// Whole windows since the start: with a window of 1000 ms, 2500 ms gives 2. It divides by the
// window, so callers rule out zero first.
std::int64_t Pace::window_of(Clock::time_point now) const { return (now - start_) / window_; }

void Pace::add(std::size_t bytes, Clock::time_point now) {
  if (window_.count() <= 0) return;
  const std::int64_t window = window_of(now);
  // Plain loads and stores are enough for the shift because only one thread writes. Each count is
  // atomic by itself, the four together are not.
  const std::int64_t counted = counted_.load(std::memory_order_relaxed);
  if (window != counted) {
    const std::size_t last = recent_.load(std::memory_order_relaxed);
    // Stored before before_ is overwritten, since it needs the old value. With 100 in recent_ and
    // 50 in before_, one window on gives earlier 50 and before 100; two on gives earlier 100 and
    // before 0; further on, both are 0.
    earlier_.store(window == counted + 1 ? before_.load(std::memory_order_relaxed) : window == counted + 2 ? last : 0,
                   std::memory_order_relaxed);
    before_.store(window == counted + 1 ? last : 0, std::memory_order_relaxed);
    recent_.store(0, std::memory_order_relaxed);
    counted_.store(window, std::memory_order_relaxed);
  }
  recent_.fetch_add(bytes, std::memory_order_relaxed);
}

std::size_t Pace::recent(Clock::time_point now) const {
  if (window_.count() <= 0) return 0;
  const std::int64_t counted = counted_.load(std::memory_order_relaxed);
  // A reader's `now`, taken a moment before its writer's last add, may lie
  // in the window before the one counted: it reads the one counted, not a
  // window it has no bytes of.
  const std::int64_t window = std::max(window_of(now), counted);
  if (window == counted) return recent_.load(std::memory_order_relaxed) + before_.load(std::memory_order_relaxed);
  // No add has come since the window turned, so recent_ now holds the window before this one and
  // before_ is too old to count.
  return window == counted + 1 ? recent_.load(std::memory_order_relaxed) : 0;
}

std::size_t Pace::sustained(Clock::time_point now) const {
  if (window_.count() <= 0) return 0;
  const std::int64_t counted = counted_.load(std::memory_order_relaxed);
  const std::int64_t window = std::max(window_of(now), counted);  // as in recent()
  // The running window is left out as incomplete. Counting window 7, this compares 6 and 5; once
  // the clock is in 8, the next line compares 7 and 6.
  if (window == counted) return std::min(before_.load(std::memory_order_relaxed), earlier_.load(std::memory_order_relaxed));
  if (window == counted + 1) return std::min(recent_.load(std::memory_order_relaxed), before_.load(std::memory_order_relaxed));
  return 0;
}

Cuts pick_cuts(const std::vector<Holder>& holders, const Shortfall& shortfall) {
  struct Client {
    std::string_view name;
    std::size_t total = 0;
    std::vector<std::size_t> queue;  // its cuttable holders, a heap: the next to cut on top
  };
  std::vector<Client> clients;
  std::unordered_map<std::string_view, std::size_t> index;
  // The reference holds only until the next call, as adding a client may move the vector.
  const auto client_of = [&](std::string_view name) -> Client& {
    const auto [at, added] = index.try_emplace(name, clients.size());
    if (added) clients.push_back(Client{name, 0, {}});
    return clients[at->second];
  };
  for (std::size_t i = 0; i < holders.size(); ++i) {
    Client& client = client_of(holders[i].client);
    client.total += holders[i].held;
    if (holders[i].cuttable && holders[i].held > 0) client.queue.push_back(i);
  }
  // Gives the asker an entry even when it has no holder yet, so that what it asks for counts in
  // the number of clients sharing the bound.
  if (!shortfall.asker.empty()) client_of(shortfall.asker).total += shortfall.asking;
  const auto holding = static_cast<std::size_t>(
      std::count_if(clients.begin(), clients.end(), [](const Client& c) { return c.total > 0; }));

  // "Cut after": the heaps keep the one to cut first on top.
  const auto cut_after = [&](std::size_t a, std::size_t b) {
    const Holder& x = holders[a];
    const Holder& y = holders[b];
    if (x.progress != y.progress) return x.progress > y.progress;
    if (x.idle != y.idle) return y.idle;
    if (x.bytes != y.bytes) return x.bytes < y.bytes;
    if (x.since != y.since) return x.since > y.since;
    // The lower index goes first, so full ties give the same answer each time.
    return a > b;
  };
  const auto asked = [&](const Client& c) { return !shortfall.asker.empty() && c.name == shortfall.asker; };
  const auto holds_less = [&](std::size_t a, std::size_t b) {
    const Client& x = clients[a];
    const Client& y = clients[b];
    if (x.total != y.total) return x.total < y.total;
    // Between clients holding the same, the asker's own comes to the top and gives way first.
    if (asked(x) != asked(y)) return asked(y);
    return a > b;
  };
  std::vector<std::size_t> by_holding;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    if (clients[c].queue.empty()) continue;
    std::make_heap(clients[c].queue.begin(), clients[c].queue.end(), cut_after);
    by_holding.push_back(c);
  }
  std::make_heap(by_holding.begin(), by_holding.end(), holds_less);

  Cuts cuts;
  while (cuts.freed < shortfall.room && !by_holding.empty()) {
    // Moves the top client to the back, outside the heap, where its total can change without
    // upsetting the order; push_heap below puts it back by its new total.
    std::pop_heap(by_holding.begin(), by_holding.end(), holds_less);
    Client& client = clients[by_holding.back()];
    // Its holding only shrinks from here: once within its fair part (or
    // out of holders to cut), it is never looked at again.
    const bool over_fair = client.total * holding > shortfall.bound;
    if (client.queue.empty() || !(asked(client) || over_fair)) {
      by_holding.pop_back();
      continue;
    }
    std::pop_heap(client.queue.begin(), client.queue.end(), cut_after);
    const std::size_t cut = client.queue.back();
    client.queue.pop_back();
    cuts.holders.push_back(cut);
    // A holder goes whole, so more than the room may be freed.
    cuts.freed += holders[cut].held;
    client.total -= std::min(client.total, holders[cut].held);
    std::push_heap(by_holding.begin(), by_holding.end(), holds_less);
  }
  return cuts;
}

}  // namespace server
