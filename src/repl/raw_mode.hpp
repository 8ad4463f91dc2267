#pragma once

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

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode();

 private:
  RawMode() = default;
  bool owner_ = false;
};

}  // namespace tarvik::input
