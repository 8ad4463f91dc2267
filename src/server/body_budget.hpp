#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/fair_share.hpp"

// The request bodies the transport buffers, charged by the bytes each has
// received, against a server-wide budget and a share per client address.
// When a body's next bytes don't fit, bodies still arriving are cut to make
// room by the ranking of fair_share.hpp (within a full share, the
// address's own), rather than the newcomer refused because others stall.
namespace server {

class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  /// Closes a body's connection to make room; given the body's id. Called
  /// at most once per body, on the thread that needed the room, after the
  /// budget has let go of the body's bytes: it must not wait.
  using Cut = std::function<void(std::uint64_t id)>;

  struct Limits {
    std::size_t total = 0;        // every body at once
    std::size_t per_address = 0;  // the bodies of one client address
  };

  explicit BodyBudget(Limits limits) : limits_(limits) {}

  /// A body starts arriving from `address`; its id (never 0). Its progress
  /// is what `pace`, its connection's, sustained over its last two whole
  /// windows; the budget only reads it.
  std::uint64_t open(std::string address, Cut cut, std::shared_ptr<const Pace> pace, Clock::time_point now);
  /// Charges `bytes` just received to body `id`, cutting others when its
  /// address's share or the budget is full. False when they can't be had:
  /// cutting can't make room, or the body itself was cut.
  bool take(std::uint64_t id, std::size_t bytes, Clock::time_point now);
  /// The body is whole and its handler has it: it keeps its bytes until
  /// closed, but is never cut.
  void hand_over(std::uint64_t id);
  /// Gives back what body `id` holds; nothing when it was cut.
  void close(std::uint64_t id);

  std::size_t used() const;
  std::size_t used_by(const std::string& address) const;

 private:
  struct Body {
    std::string address;
    Cut cut;
    std::shared_ptr<const Pace> pace;
    std::size_t held = 0;
    Clock::time_point started;
    bool handed_over = false;
  };

  void forget_locked(std::unordered_map<std::uint64_t, Body>::iterator body);
  bool make_room_locked(std::uint64_t asker, const std::string& address, std::size_t bytes, std::size_t for_share,
                        std::size_t for_total, Clock::time_point now,
                        std::vector<std::pair<Cut, std::uint64_t>>& cuts);

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Body> bodies_;
  std::unordered_map<std::string, std::size_t> by_address_;
  std::size_t used_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace server
