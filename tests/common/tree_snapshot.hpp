#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/files.hpp"

namespace test_support {

/// Every entry below `dir`, links as their targets and files as their text:
/// two snapshots compare equal only when nothing below was written, made,
/// removed or relinked.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      out[name] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      auto text = support::read_file(entry.path());
      out[name] = text && *text ? **text : "";
    } else {
      out[name] = "dir";
    }
  }
  return out;
}

}  // namespace test_support
