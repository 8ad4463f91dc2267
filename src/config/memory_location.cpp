#include "config/memory_location.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "support/beneath.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

// `path`'s components after those of `folder`, as written (`..` kept); none
// when it does not start with them.
std::optional<fs::path> after_prefix(const fs::path& folder, const fs::path& path) {
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty() || part == ".") continue;
    while (p != path.end() && (p->empty() || *p == ".")) ++p;
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty() && *p != ".") rest /= *p;
  }
  return rest;
}

}  // namespace

// Only a path written beneath the folder (as given, or beneath the folder's
// real path) can stay inside it; its links are then followed beneath the
// folder, so one that leads out is found without anything outside being
// looked at.
bool stays_within(const fs::path& folder, const fs::path& path) {
  // The empty path is the current directory, as for the settings loader.
  std::error_code ec;
  const fs::path outer = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal();
  const fs::path inner = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  auto rest = after_prefix(outer, inner);
  if (!rest) {
    const fs::path real = fs::canonical(outer, ec);
    if (!ec) rest = after_prefix(real, inner);
  }
  if (!rest) return false;
  auto door = support::Beneath::open(outer);
  if (!door) {
    // Nothing there to follow: the path as written decides.
    const fs::path normal = rest->lexically_normal();
    return normal.empty() || *normal.begin() != "..";
  }
  if (rest->empty()) return true;
  return door->target(*rest).has_value();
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
