#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "control/connection.hpp"
#include "support/process.hpp"
#include "support/thread_pool.hpp"

// The engine children that `spawn` starts. They run on their own, but each
// is reaped as soon as it ends, so none lingers as a zombie, and those still
// running when the keeper goes are killed and reaped with it.
namespace control_socket {

/// The path of the running executable, or the system's reason why not.
using ExecutablePath = std::function<tl::expected<std::filesystem::path, std::string>()>;

/// "--acp", "--session-id" ID, "--conversation-id" ID, then "--model" MODEL
/// only when a model is given.
std::vector<std::string> child_arguments(const SpawnRequest& request);

class ChildKeeper {
 public:
  /// Starts the thread that reaps ended children; `poll` is how often it
  /// looks for them. Fails with the system's reason when no thread can be
  /// had.
  static tl::expected<std::unique_ptr<ChildKeeper>, std::string> start(
      ExecutablePath executable, std::chrono::milliseconds poll = std::chrono::milliseconds{200});
  /// Kills and reaps every child still running.
  ~ChildKeeper();
  ChildKeeper(const ChildKeeper&) = delete;
  ChildKeeper& operator=(const ChildKeeper&) = delete;

  /// Starts the executable with `child_arguments`, with standard input,
  /// output and error on the null device, in its own process group.
  /// Fails with -32002 "current_exe failed: ..." or "spawn failed: ...".
  tl::expected<SpawnedChild, MethodError> spawn(const SpawnRequest& request);

  /// Children started and not yet reaped.
  std::size_t running();

 private:
  ChildKeeper(ExecutablePath executable, std::chrono::milliseconds poll);
  void reap_loop();

  ExecutablePath executable_;
  std::chrono::milliseconds poll_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::list<support::Child> children_;
  std::unique_ptr<support::ThreadPool> reaper_;
};

}  // namespace control_socket
