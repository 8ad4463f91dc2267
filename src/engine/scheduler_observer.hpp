#pragma once

#include <string>
#include <variant>
#include <vector>

#include "engine/scheduler_state.hpp"

namespace runtime {

struct BatchStarted {
  std::string correlation_id;
  std::vector<ToolCallState> calls;
};
struct CallChanged {
  std::string correlation_id;
  ToolCallState call;
};
struct BatchFinished {
  std::string correlation_id;
};

using SchedulerEvent = std::variant<BatchStarted, CallChanged, BatchFinished>;

/// Told of every tool-call state change, always on the turn's thread.
class SchedulerObserver {
 public:
  virtual ~SchedulerObserver() = default;
  virtual void on_event(SchedulerEvent event) = 0;
  /// False when every event would be dropped unread, so none is built.
  virtual bool wants_events() const { return true; }
};

class NoopSchedulerObserver : public SchedulerObserver {
 public:
  void on_event(SchedulerEvent) override {}
  /// Nothing is built for it: a call's state holds its whole output, which
  /// may be megabytes.
  bool wants_events() const override { return false; }
};

}  // namespace runtime
