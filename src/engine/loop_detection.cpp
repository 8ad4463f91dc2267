#include "engine/loop_detection.hpp"

#include <fmt/format.h>

namespace runtime::loop_detection {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fnv1a64_update(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64_update(kFnvOffsetBasis, bytes); }

LoopCheck LoopDetectionService::check_tool_call(std::string_view tool_name, std::string_view input) {
  if (tripped_) return {loop_message_, detections_};
  std::uint64_t hash = fnv1a64_update(kFnvOffsetBasis, tool_name);
  hash = fnv1a64_update(hash, ":");
  hash = fnv1a64_update(hash, input);
  if (last_call_hash_ == hash) {
    ++repeat_count_;
    if (repeat_count_ > kAllowedRepeats) {
      ++detections_;
      tripped_ = true;
      loop_message_ = fmt::format("Repeated tool call: {} ({} identical calls in a row)", tool_name, repeat_count_);
      return {loop_message_, detections_};
    }
    return {};
  }
  last_call_hash_ = hash;
  repeat_count_ = 1;
  return {};
}

std::string loop_error_text(const LoopCheck& check) {
  return fmt::format("Loop detected — aborting to prevent infinite execution. {}",
                     check.message ? *check.message : std::string("Infinite loop detected"));
}

}  // namespace runtime::loop_detection
