#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace api {
struct StartupAccountInfo;
}

// The animated welcome box the plain REPL draws once before its first
// prompt: a title rule typed out character by character, twelve two-column
// rows and a closing rule.
namespace tarvik {

/// What the box shows besides its fixed tips.
struct BannerFacts {
  std::string display_name;
  std::string model_label;
  std::string provider_label;
  std::optional<std::string> user_name;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> organization;
  std::string working_dir;  // "<unknown>" when the directory can't be read
  std::string version;
};

/// The facts from the account summary and a working-directory text.
BannerFacts banner_facts(const api::StartupAccountInfo& account, std::string working_dir, std::string version);

/// Characters of `text`, not counting escape sequences (ESC up to and
/// including the next ASCII letter).
std::size_t visible_width(std::string_view text);

/// `text` followed by spaces up to `width` visible characters; never cut.
std::string fill_column(std::string_view text, std::size_t width);

/// The pauses of the animation; tests pass a recorder instead of sleeping.
using BannerSleep = std::function<void(std::chrono::milliseconds)>;

/// Draws the whole box on `out`. Write failures are ignored: the banner
/// never fails.
void animate_startup_banner(std::FILE* out, const BannerFacts& facts, const BannerSleep& sleep);

}  // namespace tarvik
