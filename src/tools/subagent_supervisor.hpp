#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

#include "tools/agent_store.hpp"

// The owner of the threads sub-agents run on. The engine that offers the
// Agent tool holds one; destroying it asks every running sub-agent to stop
// and joins its thread, so no sub-agent outlives the engine or reaches into
// what the engine has freed.
namespace tools {

/// Set once the owner shuts down; a run checks it between model calls and
/// tool calls and gives up with `kSubagentStoppedText`.
using StopFlag = std::atomic<bool>;

inline constexpr std::string_view kSubagentStoppedText = "sub-agent stopped: the engine shut down";

/// Runs one job to its end on the calling thread. On success it has written
/// the terminal state "completed" itself; an error text is recorded as
/// "failed" by the caller.
using SubagentRun = std::function<tl::expected<void, std::string>(const AgentJob& job, const StopFlag& stop)>;

struct SubagentOptions {
  SubagentRun run;
  /// Today's date as the sub-agent's system prompt states it ("YYYY-MM-DD").
  std::function<std::string()> today;
  std::string os_name;
  std::string os_version;
};

/// `name` cut to what the platform takes as a thread name (15 bytes on
/// Linux).
std::string platform_thread_name(std::string_view name);

class SubagentSupervisor {
 public:
  explicit SubagentSupervisor(SubagentOptions options);
  /// Stops and joins every sub-agent thread.
  ~SubagentSupervisor();
  SubagentSupervisor(const SubagentSupervisor&) = delete;
  SubagentSupervisor& operator=(const SubagentSupervisor&) = delete;

  const SubagentOptions& options() const { return options_; }

  /// Starts `job` on a new thread called `thread_name` (cut to the platform's
  /// limit; a naming failure is ignored). The thread runs in the hosted
  /// execution context of the calling thread, if it has one. When the run
  /// fails, or throws, the thread records the job as failed. Fails with the
  /// system's text when no thread can be started, or once shut down.
  tl::expected<void, std::string> start(std::string thread_name, AgentJob job);

  /// Asks every running sub-agent to stop and waits for its thread to end.
  /// Later starts fail.
  void shutdown();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void reap_finished();

  SubagentOptions options_;
  StopFlag stop_{false};
  std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace tools
