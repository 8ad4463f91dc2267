#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/files.hpp"

// Helpers shared by the fuzz targets.
namespace fuzz {

/// Stops the run when a property the target checks does not hold; libFuzzer
/// then keeps the input as a crash like any other abort.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "[fuzz] property failed: %s\n", what);
  std::abort();
}

/// A scratch folder for the parsers that read files, made on first use and
/// removed at exit. Each fuzzing process has its own.
inline const std::filesystem::path& scratch_dir() {
  static const support::TempDir dir = support::TempDir::create("tarvik-fuzz").value();
  return dir.path();
}

/// Writes `content` to `relative` under the scratch folder, creating its
/// parent folders, and returns the file's path. Plain writes: the atomic,
/// synced writer would make each run cost a disk flush.
inline std::filesystem::path write_scratch(const std::filesystem::path& relative, std::string_view content) {
  const std::filesystem::path path = scratch_dir() / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  check(static_cast<bool>(out), "scratch file written");
  return path;
}

/// Splits a fuzz input into fields, read in the way libFuzzer's data
/// provider reads its random-length strings: a field ends at a backslash
/// followed by any other byte, and a doubled backslash stands for one. Our
/// own so that the targets also build where clang's headers are missing
/// (the ordinary gcc build replays them); the seeds read the same either way.
class Fields {
 public:
  Fields(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  /// The next field, at most `max_length` bytes.
  std::string next(std::size_t max_length) {
    std::string field;
    while (field.size() < max_length && !text_.empty()) {
      const char c = text_.front();
      text_.remove_prefix(1);
      if (c == '\\' && !text_.empty()) {
        const char following = text_.front();
        text_.remove_prefix(1);
        if (following != '\\') break;
      }
      field.push_back(c);
    }
    return field;
  }

  /// Everything not yet read.
  std::string rest() {
    std::string all(text_);
    text_ = {};
    return all;
  }

 private:
  std::string_view text_;
};

}  // namespace fuzz
