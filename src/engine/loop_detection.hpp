#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// Stops a runaway turn: a model that keeps asking for the same tool call,
// streams the same text over and over, or makes too many model calls. One
// service lives for one turn, across its failover attempts, and is shared
// by its model clients and its tool calls behind one mutex; calls count as
// consecutive in the order their checks take it.
namespace runtime::loop_detection {

/// Identical calls in a row that are still allowed; the next one trips.
inline constexpr unsigned kAllowedRepeats = 4;

/// 64-bit FNV-1a of `bytes`.
std::uint64_t fnv1a64(std::string_view bytes);

struct LoopCheck {
  std::optional<std::string> message;
  std::uint32_t detections = 0;  // non-zero: refuse the call

  bool stop() const { return detections != 0; }
};

/// Sightings of one 50-character window that count as repeating text, and
/// model calls per turn (the last one is refused).
struct LoopLimits {
  std::size_t content_threshold = 100'000;
  std::uint32_t max_turns = 100;
};

/// Characters in one window of streamed text.
inline constexpr std::size_t kContentWindowChars = 50;
/// Bytes of streamed text kept for the window scan.
inline constexpr std::size_t kContentHistoryBytes = 5000;

class LoopDetectionService {
 public:
  LoopDetectionService() = default;
  explicit LoopDetectionService(LoopLimits limits) : limits_(limits) {}

  /// Counts a model call; the call that reaches `max_turns` is refused
  /// ("Turn budget exceeded: N turns (max M)").
  LoopCheck turn_started();

  /// Watches one streamed text piece. The text since the last tool call,
  /// code fence or piece of markup is cut into 50-character windows, each
  /// recorded once; a window seen `content_threshold` times trips the guard.
  /// Text after a code fence is not watched (code repeats by nature) until
  /// markup or a tool call comes; markup starts the watch afresh, since
  /// tables and lists repeat their own shapes.
  LoopCheck check_content(std::string_view piece);

  /// Checks the call about to run (tool name and raw input text, before any
  /// parsing). The fifth identical call in a row trips the guard, and once
  /// tripped every later call, of any tool, is refused with the same text.
  /// Calls are told apart by the hash of "{name}:{input}", so two calls
  /// whose hashes collide count as identical.
  /// A tool call also starts the text watch afresh.
  LoopCheck check_tool_call(std::string_view tool_name, std::string_view input);

  std::uint32_t turn_count() const { return turn_count_; }

 private:
  LoopCheck trip(std::string message);
  void reset_content();

  LoopLimits limits_;
  std::uint32_t turn_count_ = 0;
  std::string content_history_;
  std::unordered_map<std::uint64_t, std::size_t> window_sightings_;
  // Character index in `content_history_` of the first window not yet
  // recorded.
  std::size_t next_window_ = 0;
  bool content_paused_ = false;
  std::optional<std::uint64_t> last_call_hash_;
  unsigned repeat_count_ = 0;
  std::uint32_t detections_ = 0;
  bool tripped_ = false;
  std::optional<std::string> loop_message_;
};

/// One detector shared by a turn's model client and tool executor.
class SharedLoopDetector {
 public:
  explicit SharedLoopDetector(LoopLimits limits = {}) : service_(limits) {}

  LoopCheck turn_started() {
    std::lock_guard lock(mu_);
    return service_.turn_started();
  }
  LoopCheck check_content(std::string_view piece) {
    std::lock_guard lock(mu_);
    return service_.check_content(piece);
  }
  LoopCheck check_tool_call(std::string_view tool_name, std::string_view input) {
    std::lock_guard lock(mu_);
    return service_.check_tool_call(tool_name, input);
  }

  /// What has been seen so far, to be put back with `restore` when what
  /// comes next is to count for nothing (a model call that failed and is
  /// asked again).
  LoopDetectionService snapshot() {
    std::lock_guard lock(mu_);
    return service_;
  }
  void restore(LoopDetectionService seen) {
    std::lock_guard lock(mu_);
    service_ = std::move(seen);
  }

 private:
  std::mutex mu_;
  LoopDetectionService service_;
};

/// The text a model call fails with when a check stops it: the check's
/// message, "loop detection triggered" without one.
std::string loop_failure_text(const LoopCheck& check);

/// The tool error of a refused call: "Loop detected — aborting to prevent
/// infinite execution. {message}" ("Infinite loop detected" without one).
std::string loop_error_text(const LoopCheck& check);

}  // namespace runtime::loop_detection
