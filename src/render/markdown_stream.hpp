#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Streamed model text is rendered a block at a time: a fence or a table cut
// in the middle renders wrongly, so text is held until a blank line outside
// a fence, or a closing fence line, makes what came before it safe.
namespace tarvik::render {

class TerminalRenderer;

class MarkdownStreamState {
 public:
  /// Appends `delta`; when the text held now has a safe boundary, removes
  /// everything up to the last one and returns its rendering, else none.
  /// Each byte is examined once however small the deltas are.
  std::optional<std::string> push(const TerminalRenderer& renderer, std::string_view delta);

  /// Takes all held text (the end of a stream); none when it is only white
  /// space, which is dropped.
  std::optional<std::string> finish(const TerminalRenderer& renderer);

  const std::string& pending() const { return pending_; }

 private:
  void reset_scan();

  std::string pending_;
  // Scan state over `pending_`, so each push looks only at new bytes:
  std::size_t line_start_ = 0;  // start of the line not yet ended by a newline
  std::size_t scan_ = 0;        // bytes of that line examined so far
  std::size_t lead_end_ = 0;    // end of the line's leading white space, once seen
  bool lead_done_ = false;      // a non-space character ended the leading white space
  bool in_fence_ = false;       // an open fence before `line_start_`
};

}  // namespace tarvik::render
