/*
 * Runs each sub-agent job on its own thread and keeps that thread until it is joined. Both ways of
 * starting build a run function and hand it to start_thread, whose worker records a failed run
 * itself, so the caller hears just of failures to start. mutex_ guards the worker list and makes
 * the stop check and the launch one step, so no worker can slip in after shutdown.
 */
#include "tools/subagent_supervisor.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/execution_context.hpp"
#include "tools/subprocess_agent.hpp"

namespace tools {
namespace {

// Linux keeps 16 bytes of a thread's name, the terminating zero included,
// and refuses a longer one outright.
constexpr std::size_t kThreadNameBytes = 15;

constexpr std::string_view kPanicText = "sub-agent thread panicked";
constexpr std::string_view kProcessPanicText = "sub-agent subprocess supervisor panicked";

// Turns an exception into an ordinary error, so both kinds of failure reach the same "failed"
// record; the exception's own text is dropped.
tl::expected<void, std::string> run_guarded(const SubagentRun& run, const AgentJob& job, const StopFlag& stop,
                                            std::string_view panic_text) {
  try {
    return run(job, stop);
  } catch (...) {
    return tl::make_unexpected(std::string(panic_text));
  }
}

}  // namespace

// Cuts by bytes: "sub-agent-explore" becomes "sub-agent-explo".
std::string platform_thread_name(std::string_view name) {
  return std::string(name.substr(0, kThreadNameBytes));
}

SubagentSupervisor::SubagentSupervisor(SubagentOptions options) : options_(std::move(options)) {}

SubagentSupervisor::~SubagentSupervisor() { shutdown(); }

// The caller must hold mutex_. The join is brief, because `finished` is the last thing a worker
// sets.
void SubagentSupervisor::reap_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->finished.load()) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

tl::expected<void, std::string> SubagentSupervisor::start(std::string thread_name, AgentJob job) {
  return start_thread(std::move(thread_name), std::move(job), options_.run, kPanicText);
}

tl::expected<void, std::string> SubagentSupervisor::start_process(std::string thread_name, AgentJob job) {
  tl::expected<std::filesystem::path, std::string> exe =
      tl::make_unexpected(std::string("the path of the running executable is not known"));
  if (options_.executable) exe = options_.executable();
  if (!exe) return tl::make_unexpected(fmt::format("current_exe failed: {}", exe.error()));
  // Captures copies, because the function runs on the worker after this call has returned.
  auto run = [exe = std::move(*exe), limits = options_.process_limits](const AgentJob& job, const StopFlag& stop)
      -> tl::expected<void, std::string> {
    auto text = run_subprocess_agent(exe, job, stop, limits);
    if (!text) return tl::make_unexpected(std::move(text.error()));
    // If this write fails, its error makes the run count as failed.
    return persist_agent_terminal_state(job.output, "completed", *text, std::nullopt);
  };
  return start_thread(std::move(thread_name), std::move(job), std::move(run), kProcessPanicText);
}

tl::expected<void, std::string> SubagentSupervisor::start_thread(std::string thread_name, AgentJob job,
                                                                 SubagentRun run, std::string_view panic_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_.load()) return tl::make_unexpected(std::string(kSubagentStoppedText));
  reap_finished();

  auto worker = std::make_unique<Worker>();
  // The worker lives on the heap, so this pointer stays valid when its owner moves into the list.
  Worker* self = worker.get();
  // Threads never inherit a hosted turn's context; a sub-agent acts for the
  // same user as the turn that started it, so it enters a copy.
  auto context = runtime::current_hosted_execution_context();
  // Using `this` is sound because the destructor joins the thread. `panic_text` is a view and must
  // outlive it; both callers pass constants.
  auto body = [this, self, name = platform_thread_name(thread_name), job = std::move(job),
               context = std::move(context), run = std::move(run), panic_text]() {
    // A name is only a debugging aid: a refusal changes nothing.
    (void)pthread_setname_np(pthread_self(), name.c_str());
    const auto execute = [&] {
      auto outcome = run_guarded(run, job, stop_, panic_text);
      if (!outcome) (void)persist_agent_terminal_state(job.output, "failed", std::nullopt, outcome.error());
    };
    try {
      if (context) {
        auto guard = runtime::enter_hosted_execution_context(*context);
        execute();
      } else {
        execute();
      }
    } catch (...) {
      // Nothing may escape a thread; the store keeps whatever was written.
    }
    // Set after the catch, so a throwing job is reaped too.
    self->finished.store(true);
  };
  try {
    worker->thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return tl::make_unexpected(e.code().message());
  }
  workers_.push_back(std::move(worker));
  return {};
}

void SubagentSupervisor::shutdown() {
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
    // Joining happens outside the lock, so a concurrent start fails at once instead of waiting. A
    // second shutdown finds the list empty.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker->thread.join();
}

}  // namespace tools
