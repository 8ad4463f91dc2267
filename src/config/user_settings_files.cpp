/*
 * Finds a stored copy in memory, without opening the file.
 */
#include "config/user_settings_files.hpp"

namespace runtime {

namespace fs = std::filesystem;

const UserSettingsFiles::File* UserSettingsFiles::find(const fs::path& path) const {
  for (const auto& file : files) {
    // Compares spelling only: `a/./b` misses `a/b`. The pointer lasts only while `files` is
    // unchanged.
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace runtime
