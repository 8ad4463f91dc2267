#pragma once

#include <atomic>
#include <string_view>

// How the owner of sub-agents tells a running one to give up.
namespace tools {

/// Set once the owner shuts down; a run checks it between model calls and
/// tool calls and gives up with `kSubagentStoppedText`.
using StopFlag = std::atomic<bool>;

inline constexpr std::string_view kSubagentStoppedText = "sub-agent stopped: the engine shut down";

}  // namespace tools
