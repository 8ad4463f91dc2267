#pragma once

#include <signal.h>

#include <optional>
#include <string>

#include <tl/expected.hpp>

// Raw mode for the line editor's terminal. Whatever ends the editor or the
// whole process (a return, an error, SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGABRT or exit()), the terminal is given back its cooked settings: a shell
// left without echo and line editing is unusable until the user types
// `stty sane` blind.
namespace tarvik::input {

class RawMode {
 public:
  /// Switches the terminal on `in_fd` to raw mode and asks it for bracketed
  /// pastes and unambiguous key reports on `out_fd`; the error text of the
  /// system when the terminal refuses. Only one RawMode may exist at a time.
  static tl::expected<RawMode, std::string> enter(int in_fd, int out_fd);
  /// Stops echo and line assembly on `in_fd` but keeps Ctrl-C a signal and
  /// the output as it is: keys typed while the REPL works wait, unechoed and
  /// as typed, for the next read. Asks the terminal for nothing.
  static tl::expected<RawMode, std::string> enter_quiet(int in_fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode();

 private:
  RawMode() = default;
  bool owner_ = false;
};

/// Keys typed while the REPL is busy (a reply streaming, a tool running)
/// are held for the next prompt: not echoed into the answer, and Enter kept
/// as the key that submits there instead of being made into a line here.
/// Ctrl-C still interrupts. Does nothing when `fd` is not a terminal. One
/// at a time, on the REPL's thread.
class HeldKeys {
 public:
  explicit HeldKeys(int fd);
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;
  ~HeldKeys();

 private:
  friend class HeldKeysPause;
  int fd_;
  std::optional<RawMode> mode_;
};

/// Gives the terminal its usual mode back for one question asked while keys
/// are held (the approval, AskUser). What was typed before the question is
/// set aside for the next prompt first, so it cannot answer the question.
/// Holds again when dropped; does nothing when no keys are held.
class HeldKeysPause {
 public:
  HeldKeysPause();
  HeldKeysPause(const HeldKeysPause&) = delete;
  HeldKeysPause& operator=(const HeldKeysPause&) = delete;
  ~HeldKeysPause();

 private:
  HeldKeys* held_ = nullptr;
};

/// The keys a pause set aside, taken out for the line editor's next read.
std::string take_typed_ahead();

/// While it lives, SIGINT (Ctrl-C outside the line editor, which reads the
/// key itself) raises the process-wide interrupt instead of ending the
/// program: the REPL cancels what is running and returns to its prompt.
class CtrlCInterrupts {
 public:
  CtrlCInterrupts();
  CtrlCInterrupts(const CtrlCInterrupts&) = delete;
  CtrlCInterrupts& operator=(const CtrlCInterrupts&) = delete;
  ~CtrlCInterrupts();

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace tarvik::input
