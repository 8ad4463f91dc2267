#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Stops a turn whose model keeps asking for the same tool call. One service
// lives for one turn attempt and is shared by its tool calls behind one
// mutex; calls count as consecutive in the order their checks take it.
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

class LoopDetectionService {
 public:
  /// Checks the call about to run (tool name and raw input text, before any
  /// parsing). The fifth identical call in a row trips the guard, and once
  /// tripped every later call, of any tool, is refused with the same text.
  /// Calls are told apart by the hash of "{name}:{input}", so two calls
  /// whose hashes collide count as identical.
  LoopCheck check_tool_call(std::string_view tool_name, std::string_view input);

 private:
  std::optional<std::uint64_t> last_call_hash_;
  unsigned repeat_count_ = 0;
  std::uint32_t detections_ = 0;
  bool tripped_ = false;
  std::optional<std::string> loop_message_;
};

/// The tool error of a refused call: "Loop detected — aborting to prevent
/// infinite execution. {message}" ("Infinite loop detected" without one).
std::string loop_error_text(const LoopCheck& check);

}  // namespace runtime::loop_detection
