#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Who gives way when something every client shares (connections, request
// bodies, answers being written) reaches its bound: one rule for all of
// them, and the one measure of a holder's progress it ranks by.
namespace server {

/// A holder's progress: the bytes it moved over its last one or two
/// windows, so a steady upload whose reads come a little apart counts as
/// progressing while one that sends a byte now and then does not. With a
/// zero window nothing is counted: every holder ranks as making none.
/// Written by one thread, read by any.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  Pace(Clock::time_point start, std::chrono::milliseconds window) : start_(start), window_(window) {}

  void add(std::size_t bytes, Clock::time_point now);
  std::size_t recent(Clock::time_point now) const;
  /// The lesser of what it moved in each of its last two whole windows:
  /// what a holder keeps moving, not what it moved once. Bytes sent in one
  /// burst and then held count for nothing however recent the burst, so a
  /// client that re-sends its cut bodies at once can't outrank a steady
  /// upload; a holder younger than two windows has none yet.
  std::size_t sustained(Clock::time_point now) const;

 private:
  std::int64_t window_of(Clock::time_point now) const;

  const Clock::time_point start_;
  const std::chrono::milliseconds window_;
  std::atomic<std::int64_t> counted_{0};  // the window `recent_` counts
  std::atomic<std::size_t> recent_{0};    // bytes in it
  std::atomic<std::size_t> before_{0};    // bytes in the window before it
  std::atomic<std::size_t> earlier_{0};   // bytes in the window before that
};

/// Whether a holder that last moved at `since` has been still for `span` at
/// `now` (both in the same clock's ticks). A `since` after `now` (it moved
/// after the look that read `now` began) has been still for no time, so a
/// zero span holds for it too.
inline bool still_for(std::int64_t now, std::int64_t since, std::int64_t span) {
  return (now > since ? now - since : 0) >= span;
}

/// One holder of a shared thing, as the ranking sees it.
struct Holder {
  std::string_view client;  // a tenant, or an address (IPv6 by its /64)
  std::size_t held = 1;     // what it counts against the bound
  std::size_t progress = 0; // its Pace
  std::size_t bytes = 0;    // what it holds in memory; more goes first among equals
  std::int64_t since = 0;   // waiting since; longer goes first among equals
  bool idle = false;        // nothing in flight: goes first among equals
  bool cuttable = true;     // false: counted, never cut (a handler has it, or it is the newcomer)
};

/// A bound that a newcomer of `asker` finds full.
struct Shortfall {
  std::size_t bound = 0;
  /// What must be freed, in the units of Holder::held.
  std::size_t room = 0;
  std::string_view asker;
  /// What the newcomer will hold beyond what its holders show (a body's
  /// next bytes), counted to its client.
  std::size_t asking = 0;
};

struct Cuts {
  std::vector<std::size_t> holders;  // indices into the holders given
  std::size_t freed = 0;
};

/// The holders to cut for `shortfall`, one at a time, until its room is
/// freed or nobody may be cut: each time the client holding the most loses
/// its own cuttable holder with the least progress (then the one idle,
/// holding more, waiting longest). A client holding no more than the fair
/// part (the bound over the number of clients holding any, the asker's
/// among them) is never cut for another; the asker's own client may always
/// give way to its newcomer. Fewer than asked (see `freed`) when that is
/// all that may go.
Cuts pick_cuts(const std::vector<Holder>& holders, const Shortfall& shortfall);

}  // namespace server
