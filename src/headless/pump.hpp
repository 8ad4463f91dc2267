#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "events/action.hpp"
#include "events/ui_event.hpp"
#include "support/sync.hpp"

// The two directions of headless mode: a reader turns the lines of the
// front end's input into actions, the pump writes every event as one line
// of compact JSON. The output carries protocol lines only; every
// diagnostic goes to `diagnostics` as one line starting "[headless]".
namespace tui::headless {

/// Where the pump reads and writes.
struct PumpIo {
  int input_fd = 0;
  int output_fd = 1;
  std::FILE* diagnostics = stderr;
  /// Readable once the orchestrator has ended (-1: never). From then on,
  /// and from the front end's `quit` or end of input on, a front end that
  /// takes no output for `stop_grace` is given up on, so an engine that was
  /// told to quit never waits forever on a full pipe.
  int stop_fd = -1;
  std::chrono::milliseconds stop_grace{1000};
};

/// How the pump ended.
enum class PumpEnd {
  EventsClosed,  // the event channel closed: the orchestrator is done
  OutputFailed,  // writing the output failed: the front end has gone
};

/// Reads `io.input_fd` line by line on a thread of its own and sends each
/// line that is an action. At the end of input, or on a read error, it
/// closes the action channel, so the orchestrator learns that no more
/// actions will come. `stop` ends it at once even while it waits for input.
class InputReader {
 public:
  /// A byte is written to `done_fd` (when not -1) on a `quit` line and at
  /// the end of input.
  InputReader(int input_fd, support::Sender<events::Action> actions, std::FILE* diagnostics, int done_fd = -1);
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  /// Stops and joins.
  ~InputReader();

  /// Ends the reader without waiting for more input; joins its thread.
  /// Idempotent.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Writes every event but `tick` as one line until the event channel
/// closes or a write fails, with the reader started on `actions` meanwhile.
/// On return the reader has ended and the event receiver is closed, so a
/// worker blocked on a full channel is let go.
PumpEnd run(support::Receiver<events::UiEvent> events, support::Sender<events::Action> actions,
            const PumpIo& io = {});

}  // namespace tui::headless
