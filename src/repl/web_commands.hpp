#pragma once

#include <optional>
#include <string>

#include "repl/command_context.hpp"

// /scrape and /json fetch a web address for the user, without the model:
// the readable text of a page (or of one tag's elements), or a JSON answer
// pretty-printed. Network and HTTP failures are printed, never returned; the
// requests themselves are those of repl/web_requests.hpp.
namespace tarvik {

/// /scrape: the page's first 50 non-blank text lines, or the texts of up to
/// 20 elements whose tag starts with `selector` (leading dots dropped).
CommandResult<> run_scrape(const CommandContext& ctx, const std::optional<std::string>& address,
                           const std::optional<std::string>& selector);

/// /json: the status and the pretty-printed JSON answer.
CommandResult<> run_json(const CommandContext& ctx, const std::optional<std::string>& address);

}  // namespace tarvik
