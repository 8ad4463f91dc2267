#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/files.hpp"

// The settings files of whoever runs the engine, read at one moment. A
// server reads its operator's once when it starts and builds every turn of
// a tenant from that copy: a turn acting for a stranger then opens nothing
// in the operator's configuration home or HOME, and a file put there while
// the server runs changes none of its turns.
namespace runtime {

struct UserSettingsFiles {
  struct File {
    std::filesystem::path path;
    /// Something was at the path (a settings reader's test for "exists").
    bool exists = false;
    /// The bytes read; none when nothing was there; the read's error.
    tl::expected<std::optional<std::string>, support::IoError> text = std::optional<std::string>{};
  };
  std::vector<File> files;

  /// The copy of `path`; none when this read did not include it.
  const File* find(const std::filesystem::path& path) const;
};

}  // namespace runtime
