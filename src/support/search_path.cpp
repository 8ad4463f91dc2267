/*
 * Splits a PATH value into its absolute folders and builds the other two results on that one
 * split, so the filtered PATH and the program lookup agree on which folders count and in what
 * order.
 */
#include "support/search_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace support {

std::vector<std::filesystem::path> program_search_dirs(std::string_view path_value) {
  std::vector<std::filesystem::path> dirs;
  std::size_t begin = 0;
  // "/bin::/usr" gives "/bin", an empty entry that is skipped, and "/usr"; begin is then 11, past
  // the size of 10, which ends the loop.
  while (begin <= path_value.size()) {
    std::size_t end = path_value.find(':', begin);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view entry = path_value.substr(begin, end - begin);
    if (entry.starts_with('/')) dirs.emplace_back(std::string(entry));
    begin = end + 1;
  }
  return dirs;
}

std::string absolute_search_path(std::string_view path_value) {
  std::string out;
  for (const auto& dir : program_search_dirs(path_value)) {
    if (!out.empty()) out += ':';
    out += dir.native();
  }
  return out;
}

tl::expected<std::filesystem::path, int> find_in_search_path(std::string_view name, std::string_view path_value) {
  int err = ENOENT;
  for (const auto& dir : program_search_dirs(path_value)) {
    const auto candidate = dir / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Remembered while later folders are tried: a runnable file further on still wins.
    err = EACCES;
  }
  return tl::make_unexpected(err);
}

}  // namespace support
