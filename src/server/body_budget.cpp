/*
 * Keeps one record per request body and charges received bytes to it, to its address and to the
 * whole budget. A body is opened, takes bytes as they arrive, may be handed over, and is closed; a
 * cut removes its record early, after which further calls with its id find nothing. One mutex
 * guards the records and both sums, so used_ equals the total of all held bytes and by_address_
 * the total per address. When a charge does not fit, take has make_room_locked choose and remove
 * other bodies, then calls their callbacks once the lock is released.
 */
#include "server/body_budget.hpp"

#include <algorithm>
#include <vector>

namespace server {

std::uint64_t BodyBudget::open(std::string address, Cut cut, std::shared_ptr<const Pace> pace,
                               Clock::time_point now) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  Body body;
  body.address = std::move(address);
  body.cut = std::move(cut);
  body.pace = std::move(pace);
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
    // The excess is subtracted only after the comparison, since an unsigned difference below zero
    // would wrap. With a share of 100, 90 held and 30 arriving, 20 must be freed.
    const std::size_t over_share = held + bytes > limits_.per_address ? held + bytes - limits_.per_address : 0;
    const std::size_t over_total = used_ + bytes > limits_.total ? used_ + bytes - limits_.total : 0;
    if ((over_share == 0 && over_total == 0) || make_room_locked(id, address, bytes, over_share, over_total, now, cuts)) {
      // Still valid after cuts, because erasing other entries of an unordered_map leaves this
      // iterator intact.
      found->second.held += bytes;
      // Looked up afresh: making room may have erased the address's entry, for instance when the
      // asker held nothing yet and the address's other bodies were all cut.
      by_address_[address] += bytes;
      used_ += bytes;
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

void BodyBudget::forget_locked(std::unordered_map<std::uint64_t, Body>::iterator body) {
  const std::size_t held = body->second.held;
  if (held > 0) {
    auto mine = by_address_.find(body->second.address);
    mine->second -= held;
    // Dropping an entry at zero keeps the map to addresses that hold bytes now.
    if (mine->second == 0) by_address_.erase(mine);
    used_ -= held;
  }
  bodies_.erase(body);
}

// Cuts bodies still arriving to free `for_share` bytes of `address`'s
// share and `for_total` of the whole budget, each by the one ranking: the
// share among the address's own bodies, then the budget among everyone's
// (the share's picks already gone). Nothing is cut unless both are freed.
bool BodyBudget::make_room_locked(std::uint64_t asker, const std::string& address, std::size_t bytes,
                                  std::size_t for_share, std::size_t for_total, Clock::time_point now,
                                  std::vector<std::pair<Cut, std::uint64_t>>& cuts) {
  // The two vectors run in parallel: an index returned by pick_cuts refers to holders, and ids
  // turns it back into a body.
  std::vector<std::uint64_t> ids;
  std::vector<Holder> holders;
  const auto holder_of = [&](std::uint64_t id, const Body& body) {
    // The asker and handed-over bodies are listed too, with the last field false so that they are
    // not chosen. A body without a pace counts as sustaining 0.
    return Holder{body.address,
                  body.held,
                  body.pace ? body.pace->sustained(now) : 0,
                  body.held,
                  body.started.time_since_epoch().count(),
                  false,
                  id != asker && !body.handed_over};
  };
  // Only ids are gathered until both goals are met, so a false return leaves every body and sum as
  // it was.
  std::vector<std::uint64_t> picked;
  if (for_share > 0) {
    for (const auto& [id, body] : bodies_) {
      if (body.address != address) continue;
      ids.push_back(id);
      holders.push_back(holder_of(id, body));
    }
    const Cuts share = pick_cuts(holders, {limits_.per_address, for_share, address, bytes});
    if (share.freed < for_share) return false;
    for (const std::size_t i : share.holders) picked.push_back(ids[i]);
    // Bytes freed for the share also count toward the budget: if 50 are needed in total and the
    // share's picks free 30, 20 remain. The min stops the subtraction at zero when they free more.
    for_total -= std::min(for_total, share.freed);
  }
  if (for_total > 0) {
    ids.clear();
    holders.clear();
    for (const auto& [id, body] : bodies_) {
      // A body already picked is left out, or its bytes would be counted as freed twice.
      if (std::find(picked.begin(), picked.end(), id) != picked.end()) continue;
      ids.push_back(id);
      holders.push_back(holder_of(id, body));
    }
    const Cuts all = pick_cuts(holders, {limits_.total, for_total, address, bytes});
    if (all.freed < for_total) return false;
    for (const std::size_t i : all.holders) picked.push_back(ids[i]);
  }
  for (const std::uint64_t id : picked) {
    auto body = bodies_.find(id);
    // The callback is moved out first, since forget_locked destroys the record that owns it.
    cuts.emplace_back(std::move(body->second.cut), id);
    forget_locked(body);
  }
  return true;
}

}  // namespace server
