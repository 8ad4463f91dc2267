#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Comparing paths component by component, for the checks that decide whether
// one path lies below another.
namespace support {

/// Path components as a comparison sees them: repeated and trailing
/// separators, and "." after the first component, do not count.
inline std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& element : path) {
    std::string part = element.string();
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(std::move(part));
  }
  return parts;
}

/// Whether `inner` is `outer` or lies below it, component by component.
inline bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

/// `path` made absolute and resolved as far as it exists; where that fails,
/// the absolute path made lexically normal (or `path` itself when even that
/// fails).
inline std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

}  // namespace support
