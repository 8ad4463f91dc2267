/*
 * Joining and replacing build new strings, while line splitting copies no text, so its result must
 * not outlive the caller's buffer.
 */
#include "support/strings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace support {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` matches without advancing `pos`, so the loop below would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Searching resumes in `text` past the match, so inserted `to` is never rescanned: "aaa" with
  // "aa" to "b" gives "ba".
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // `npos + 1` wraps to 0, so without this break an unterminated last line would repeat forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace support
