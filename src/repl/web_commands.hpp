#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "repl/command_context.hpp"

// /scrape and /json fetch a web address for the user, without the model:
// the readable text of a page (or of one tag's elements), or a JSON answer
// pretty-printed. Network and HTTP failures are printed, never returned.
namespace tarvik {

/// `html` with every tag dropped and each ">" (closing a tag or standing
/// alone) turned into a space; entities and white space are left as they are.
std::string strip_html_tags(std::string_view html);

struct FetchedPage {
  int status = 0;
  std::string body;
};

/// GET `url` with the user agent "tarvik-cli/1.0"; the error's display text
/// when no response came.
tl::expected<FetchedPage, std::string> fetch_page(const std::string& url);

/// GET `url` asking for JSON; a body that is not JSON is the parser's error.
tl::expected<std::pair<int, nlohmann::ordered_json>, std::string> fetch_json(const std::string& url);

/// /scrape: the page's first 50 non-blank text lines, or the texts of up to
/// 20 elements whose tag starts with `selector` (leading dots dropped).
CommandResult<> run_scrape(const CommandContext& ctx, const std::optional<std::string>& address,
                           const std::optional<std::string>& selector);

/// /json: the status and the pretty-printed JSON answer.
CommandResult<> run_json(const CommandContext& ctx, const std::optional<std::string>& address);

}  // namespace tarvik
