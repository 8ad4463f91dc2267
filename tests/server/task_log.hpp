#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/sync.hpp"

namespace test_support {

// What queued tasks did, in the order they started.
class TaskLog {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::size_t size() const { return entries().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// A task that logs its start and then holds its worker until `gate` opens
// (or `hold` passes). The log and the gate are declared before the queue:
// destroying the queue runs what is still queued.
inline std::function<void()> held(TaskLog& log, std::string name, const support::CancelFlag& gate,
                                  std::chrono::seconds hold) {
  return [&log, name = std::move(name), gate, hold] {
    log.add(name);
    gate.wait_for(hold);
  };
}

}  // namespace test_support
