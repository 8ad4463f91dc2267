#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

#include "tools/agent_store.hpp"
#include "tools/subagent_stop.hpp"
#include "tools/subprocess_agent.hpp"

// The owner of the threads sub-agents run on. The engine that offers the
// Agent tool holds one; destroying it asks every running sub-agent to stop
// and joins its thread, so no sub-agent outlives the engine or reaches into
// what the engine has freed.
namespace tools {


/// Runs one job to its end on the calling thread. On success it has written
/// the terminal state "completed" itself; an error text is recorded as
/// "failed" by the caller.
using SubagentRun = std::function<tl::expected<void, std::string>(const AgentJob& job, const StopFlag& stop)>;

/// The path of the running executable, or the system's reason why not.
using ExecutablePath = std::function<tl::expected<std::filesystem::path, std::string>()>;

struct SubagentOptions {
  SubagentRun run;
  /// Today's date as the sub-agent's system prompt states it ("YYYY-MM-DD").
  std::function<std::string()> today;
  std::string os_name;
  std::string os_version;
  /// Where process-isolated sub-agents find the engine to start; without
  /// it they fail to start.
  ExecutablePath executable;
  SubprocessAgentLimits process_limits;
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

  /// Starts `job` as a child engine process driven from a new thread (see
  /// `run_subprocess_agent`); the thread records the text the child
  /// answered as "completed", or the failure as "failed". Fails with
  /// "current_exe failed: " and the reason when the engine's executable is
  /// not known, and as `start` does.
  tl::expected<void, std::string> start_process(std::string thread_name, AgentJob job);

  /// Asks every running sub-agent to stop and waits for its thread to end.
  /// Later starts fail.
  void shutdown();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void reap_finished();
  tl::expected<void, std::string> start_thread(std::string thread_name, AgentJob job, SubagentRun run,
                                               std::string_view panic_text);

  SubagentOptions options_;
  StopFlag stop_{false};
  std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace tools
