#include "config/memory_location.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

// Components of `path` made absolute and with every existing link
// followed; what does not exist is kept lexically normal.
std::vector<std::string> resolved_components(const fs::path& path) {
  // The empty path is the current directory, as for the settings loader.
  const fs::path given = path.empty() ? fs::path(".") : path;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(given, ec), ec);
  if (ec) resolved = fs::absolute(given, ec).lexically_normal();
  std::vector<std::string> parts;
  for (const auto& part : resolved) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part.string());
  }
  return parts;
}

}  // namespace

bool stays_within(const fs::path& folder, const fs::path& path) {
  const auto outer = resolved_components(folder);
  const auto inner = resolved_components(path);
  return !outer.empty() && inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

fs::path memory_file_location(const fs::path& working_dir, const std::optional<std::string>& directory) {
  if (!directory || support::trim_unicode(*directory).empty()) return working_dir / "MEMORY.md";
  const fs::path p(std::string(support::trim_unicode(*directory)));
  // An extension means a dot after the first character of the last
  // component: ".hidden" is a directory, "notes.md" a file.
  const std::string last = p.filename().string();
  const bool has_extension = last.size() > 1 && last.find('.', 1) != std::string::npos;
  if (has_extension) return p.is_absolute() ? p : working_dir / p;
  return p.is_absolute() ? p / "MEMORY.md" : working_dir / p / "MEMORY.md";
}

}  // namespace runtime
