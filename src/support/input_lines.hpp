#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/files.hpp"

// Lines read from an input descriptor. Reading a byte at a time costs one
// system call per byte (about 1.7 s for a megabyte of piped input), so input
// is read in blocks; the bytes that came in past a line then wait in the
// buffer for whoever reads next. Standard input has one buffer for the whole
// process, so the REPL's line editor, its approval question and the AskUser
// tool never lose what another of them read ahead.
namespace support {

class InputBuffer {
 public:
  explicit InputBuffer(int fd) : fd_(fd) {}
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  int fd() const { return fd_; }

  /// One line with its "\n" (the last line of the input may lack it); none
  /// at the end of input when nothing came. `cancel` is polled about ten
  /// times a second while waiting; when it answers true the wait ends with
  /// an error of code EINTR and what was read of the line stays held.
  tl::expected<std::optional<std::string>, IoError> read_line(const std::function<bool()>& cancel = {});

  /// Takes out what was read ahead and not yet handed to anyone.
  std::string take_held();

 private:
  std::mutex mutex_;
  int fd_;
  std::string held_;
  bool ended_ = false;
};

/// The process's one buffer over standard input.
InputBuffer& stdin_input();

/// A line from `fd` as `InputBuffer::read_line` gives it: through
/// `stdin_input()` for standard input; from any other descriptor a byte at a
/// time, since nothing would keep what a block read took past the line.
tl::expected<std::optional<std::string>, IoError> read_input_line(int fd, const std::function<bool()>& cancel = {});

}  // namespace support
