#include "tools/subagent_supervisor.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "config/execution_context.hpp"

namespace tools {
namespace {

// Linux keeps 16 bytes of a thread's name, the terminating zero included,
// and refuses a longer one outright.
constexpr std::size_t kThreadNameBytes = 15;

constexpr std::string_view kPanicText = "sub-agent thread panicked";

tl::expected<void, std::string> run_guarded(const SubagentRun& run, const AgentJob& job, const StopFlag& stop) {
  try {
    return run(job, stop);
  } catch (...) {
    return tl::make_unexpected(std::string(kPanicText));
  }
}

}  // namespace

std::string platform_thread_name(std::string_view name) {
  return std::string(name.substr(0, kThreadNameBytes));
}

SubagentSupervisor::SubagentSupervisor(SubagentOptions options) : options_(std::move(options)) {}

SubagentSupervisor::~SubagentSupervisor() { shutdown(); }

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
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_.load()) return tl::make_unexpected(std::string(kSubagentStoppedText));
  reap_finished();

  auto worker = std::make_unique<Worker>();
  Worker* self = worker.get();
  // Threads never inherit a hosted turn's context; a sub-agent acts for the
  // same user as the turn that started it, so it enters a copy.
  auto context = runtime::current_hosted_execution_context();
  auto body = [this, self, name = platform_thread_name(thread_name), job = std::move(job),
               context = std::move(context)]() {
    // A name is only a debugging aid: a refusal changes nothing.
    (void)pthread_setname_np(pthread_self(), name.c_str());
    const auto run = [&] {
      auto outcome = run_guarded(options_.run, job, stop_);
      if (!outcome) (void)persist_agent_terminal_state(job.output, "failed", std::nullopt, outcome.error());
    };
    try {
      if (context) {
        auto guard = runtime::enter_hosted_execution_context(*context);
        run();
      } else {
        run();
      }
    } catch (...) {
      // Nothing may escape a thread; the store keeps whatever was written.
    }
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
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker->thread.join();
}

}  // namespace tools
