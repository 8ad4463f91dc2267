/*
 * Builds short display strings by plain formatting and leaves every cut of UTF-8 text to the
 * support helpers.
 */
#include "orchestrator/labels.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace orchestrator {

namespace {
constexpr std::size_t kBackgroundLabelBytes = 40;
}  // namespace

std::string primary_status_label(std::string_view summary, std::size_t queued) {
  if (queued == 0) return std::string(summary);
  return fmt::format("{} [{} queued]", summary, queued);
}

std::string background_label(std::string_view text) {
  // The limit covers the text alone; the 13 bytes of "[background] " come on top, so a label has
  // at most 53.
  return fmt::format("[background] {}", support::utf8_prefix(text, kBackgroundLabelBytes));
}

}  // namespace orchestrator

namespace orchestrator::worker {

std::string truncate_utf8(std::string_view text, std::size_t max_chars) {
  return support::utf8_truncate_with_ellipsis(text, max_chars);
}

}  // namespace orchestrator::worker
