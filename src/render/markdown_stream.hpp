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
  /// Each byte is examined once however small the deltas are. A rendering
  /// that follows an earlier non-empty one of the same stream starts with
  /// the blank line a whole rendering puts between two blocks, since each
  /// piece's own rendering ends without white space.
  std::optional<std::string> push(const TerminalRenderer& renderer, std::string_view delta);

  /// Takes all held text (the end of a stream) and returns its rendering,
  /// set apart from what the stream released before like a push's; none
  /// when it is only white space, which is dropped. The state is then ready
  /// for a new stream.
  std::optional<std::string> finish(const TerminalRenderer& renderer);

  const std::string& pending() const { return pending_; }

 private:
  void reset_scan();
  std::string release(const TerminalRenderer& renderer, const std::string& text);

  std::string pending_;
  // Scan state over `pending_`, so each push looks only at new bytes:
  std::size_t line_start_ = 0;  // start of the line not yet ended by a newline
  std::size_t scan_ = 0;        // bytes of that line examined so far
  std::size_t lead_end_ = 0;    // end of the line's leading white space, once seen
  bool lead_done_ = false;      // a non-space character ended the leading white space
  bool in_fence_ = false;       // an open fence before `line_start_`
  bool released_ = false;       // a non-empty rendering was returned in this stream
};

}  // namespace tarvik::render
