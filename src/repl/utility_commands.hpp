#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "repl/command_context.hpp"

// Small REPL commands that work without the model: /tokens estimates a
// token count, /teleport searches the workspace with ripgrep, and /vision,
// /image, /speak and /voice say that this build does not offer them.
namespace tarvik {

struct TokenEstimate {
  std::size_t bytes = 0;
  std::size_t words = 0;
  std::size_t lines = 0;
  bool code = false;  // else prose
  std::uint64_t tokens = 0;
  bool operator==(const TokenEstimate&) const = default;
};

/// Counts `text` and estimates its tokens: bytes / 3.5 when more than one
/// byte in 40 is a code-like character (`#():;.{}`), else bytes / 4.5,
/// rounded up.
TokenEstimate estimate_tokens(std::string_view text);

/// /tokens: the estimate for the file `argument` names (relative to the
/// workspace), or for the argument itself as inline text. An unreadable or
/// non-UTF-8 file is the error.
CommandResult<> run_tokens(const CommandContext& ctx, const std::optional<std::string>& argument,
                           std::string_view model);

/// /teleport: file names and lines of the workspace that match `argument`.
/// Fails when ripgrep cannot be started or prints text that is not UTF-8.
CommandResult<> run_teleport(const CommandContext& ctx, const std::optional<std::string>& argument);

/// The features this build does not offer; each checks its argument and
/// says so. They print only.
void run_vision(const CommandContext& ctx, const std::optional<std::string>& image_path);
void run_image(const CommandContext& ctx, const std::optional<std::string>& prompt);
void run_speak(const CommandContext& ctx, const std::optional<std::string>& text);
void run_voice(const CommandContext& ctx, const std::optional<std::string>& audio_path);

}  // namespace tarvik
