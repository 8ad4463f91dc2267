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
#include <vector>

// A hosted tenant's workspace and uploaded skills count against its store
// quota beside its sessions. Measuring them walks their folders, so a
// measure is kept for a while; the bytes the server lets the tenant write
// meanwhile are added to it as they are let in, and what came another way
// (a command's files) is seen at the next measure.
namespace server {

/// Bytes of the regular files under `root` (links are not followed); 0 when
/// there is no such folder.
std::uint64_t folder_bytes(const std::filesystem::path& root);

class WorkspaceSizes {
 public:
  using Folders = std::function<std::vector<std::filesystem::path>(std::string_view user)>;

  /// Tenants' workspaces are `<workspaces>/<user>`.
  WorkspaceSizes(std::filesystem::path workspaces, std::chrono::milliseconds refresh);
  /// A tenant holds the files under each of `folders(user)`.
  WorkspaceSizes(Folders folders, std::chrono::milliseconds refresh);

  /// The tenant's bytes, measured again once the last measure is `refresh`
  /// old. While one caller measures, the others get the last measure (only
  /// the first measure of a tenant is waited for).
  std::uint64_t bytes(std::string_view user);
  /// Counts `bytes` the tenant was let write in its last measure, until the
  /// next one sees them on disk.
  void add(std::string_view user, std::uint64_t bytes);

 private:
  struct Entry {
    std::mutex measuring;  // held across a walk
    std::mutex mu;         // the fields below
    bool measured = false;
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point at;
  };

  std::shared_ptr<Entry> entry(std::string_view user);

  const Folders folders_;
  const std::chrono::milliseconds refresh_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

}  // namespace server
