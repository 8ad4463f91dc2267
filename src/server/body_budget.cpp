#include "server/body_budget.hpp"

#include <algorithm>
#include <vector>

namespace server {

std::uint64_t BodyBudget::open(std::string address, Cut cut, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  Body body;
  body.address = std::move(address);
  body.cut = std::move(cut);
  body.started = now;
  bodies_.emplace(id, std::move(body));
  return id;
}

bool BodyBudget::take(std::uint64_t id, std::size_t bytes, Clock::time_point now) {
  std::vector<std::pair<Cut, std::uint64_t>> cuts;
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    auto found = bodies_.find(id);
    if (found == bodies_.end()) return false;  // cut meanwhile
    const std::string& address = found->second.address;  // stays: the asker is never cut
    const auto mine = by_address_.find(address);
    const std::size_t held = mine == by_address_.end() ? 0 : mine->second;
    const std::size_t over_share = held + bytes > limits_.per_address ? held + bytes - limits_.per_address : 0;
    const std::size_t over_total = used_ + bytes > limits_.total ? used_ + bytes - limits_.total : 0;
    if ((over_share == 0 && over_total == 0) || make_room_locked(id, address, over_share, over_total, now, cuts)) {
      Body& body = found->second;
      body.held += bytes;
      by_address_[address] += bytes;
      used_ += bytes;
      const std::int64_t window = window_of(body, now);
      if (window != body.window) {
        body.before = window == body.window + 1 ? body.recent : 0;
        body.recent = 0;
        body.window = window;
      }
      body.recent += bytes;
      taken = true;
    }
  }
  // Outside the lock: a cut only hands work to the body's connection.
  for (auto& [cut, cut_id] : cuts) cut(cut_id);
  return taken;
}

void BodyBudget::hand_over(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto found = bodies_.find(id); found != bodies_.end()) found->second.handed_over = true;
}

void BodyBudget::close(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto found = bodies_.find(id); found != bodies_.end()) forget_locked(found);
}

std::size_t BodyBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t BodyBudget::used_by(const std::string& address) const {
  std::lock_guard lock(mu_);
  const auto found = by_address_.find(address);
  return found == by_address_.end() ? 0 : found->second;
}

std::int64_t BodyBudget::window_of(const Body& body, Clock::time_point now) const {
  if (limits_.pace_window.count() <= 0) return 0;
  return (now - body.started) / limits_.pace_window;
}

std::size_t BodyBudget::pace(const Body& body, Clock::time_point now) const {
  if (limits_.pace_window.count() <= 0) return 0;
  const std::int64_t window = window_of(body, now);
  if (window == body.window) return body.recent + body.before;
  return window == body.window + 1 ? body.recent : 0;
}

void BodyBudget::forget_locked(std::unordered_map<std::uint64_t, Body>::iterator body) {
  const std::size_t held = body->second.held;
  if (held > 0) {
    auto mine = by_address_.find(body->second.address);
    mine->second -= held;
    if (mine->second == 0) by_address_.erase(mine);
    used_ -= held;
  }
  bodies_.erase(body);
}

// Cuts bodies still arriving to free `for_share` bytes of `address`'s
// share and `for_total` of the whole budget: the address's own bodies
// first, then any, each time the one that holds the most for longest with
// the least progress (bytes held times seconds arriving, over the bytes of
// its recent pace). None when that can't free enough. A body younger than
// its pace window is spared: its pace is not known yet.
bool BodyBudget::make_room_locked(std::uint64_t asker, const std::string& address, std::size_t for_share,
                                  std::size_t for_total, Clock::time_point now,
                                  std::vector<std::pair<Cut, std::uint64_t>>& cuts) {
  struct Candidate {
    double score;
    Clock::time_point started;
    std::uint64_t id;
    std::size_t held;
    bool same_address;
    bool picked = false;
  };
  std::vector<Candidate> candidates;
  for (const auto& [id, body] : bodies_) {
    if (id == asker || body.handed_over || body.held == 0 || now - body.started < limits_.pace_window) continue;
    const double seconds = std::chrono::duration<double>(now - body.started).count();
    const double score = static_cast<double>(body.held) * seconds / (1.0 + static_cast<double>(pace(body, now)));
    candidates.push_back({score, body.started, id, body.held, body.address == address});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.started < b.started;
  });
  // Picked in two rounds, nothing cut until both have freed enough.
  std::size_t freed_share = 0;
  std::size_t freed_total = 0;
  for (auto& candidate : candidates) {
    if (freed_share >= for_share) break;
    if (!candidate.same_address) continue;
    candidate.picked = true;
    freed_share += candidate.held;
    freed_total += candidate.held;
  }
  if (freed_share < for_share) return false;
  for (auto& candidate : candidates) {
    if (freed_total >= for_total) break;
    if (candidate.picked) continue;
    candidate.picked = true;
    freed_total += candidate.held;
  }
  if (freed_total < for_total) return false;
  for (const auto& candidate : candidates) {
    if (!candidate.picked) continue;
    auto body = bodies_.find(candidate.id);
    cuts.emplace_back(std::move(body->second.cut), candidate.id);
    forget_locked(body);
  }
  return true;
}

}  // namespace server
