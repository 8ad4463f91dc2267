#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// A hosted tenant's workspace counts against its store quota beside its
// sessions. Measuring it walks its folders, so a measure is kept for a
// while, and writes that come meanwhile take it as it was.
namespace server {

/// Bytes of the regular files under `root` (links are not followed); 0 when
/// there is no such folder.
std::uint64_t folder_bytes(const std::filesystem::path& root);

class WorkspaceSizes {
 public:
  /// Tenants' workspaces are `<workspaces>/<user>`.
  WorkspaceSizes(std::filesystem::path workspaces, std::chrono::milliseconds refresh);

  /// The tenant's workspace bytes, measured again once the last measure is
  /// `refresh` old. While one caller measures, the others get the last
  /// measure (only the first measure of a tenant is waited for).
  std::uint64_t bytes(std::string_view user);

 private:
  struct Entry {
    std::mutex measuring;  // held across a walk
    std::mutex mu;         // the fields below
    bool measured = false;
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point at;
  };

  const std::filesystem::path workspaces_;
  const std::chrono::milliseconds refresh_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

}  // namespace server
