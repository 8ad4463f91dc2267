#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/limits.hpp"
#include "store/server_store.hpp"

// A hosted tenant's workspace and uploaded skills count against its quota
// and its part of the disk beside its sessions, as the disk holds them:
// the blocks of every file and folder and an inode each. The store keeps
// each tenant's figure running (every write the server lets in is added
// as it is let in); these walks are what it measures again, off every
// request's thread, to see what came another way (a command's files, a
// removal).
namespace server {

/// What the disk holds under `root`, `root` itself included: each file's,
/// folder's and link's blocks as `stat` reports them and an inode each. A
/// link is never followed; a folder is opened beneath the one that listed
/// it, refusing a link swapped in, so the walk never leaves `root`. Stops
/// after `max_entries` entries (what it found so far is the figure): its
/// cost is bounded whatever a tenant made. Nothing when there is no such
/// folder.
server_store::DiskUse held_on_disk(const std::filesystem::path& root,
                                   std::size_t max_entries = kMeasureEntries);

/// The folders a hosted tenant holds outside the store: its workspace, its
/// uploaded skills, and the shared skills when it is the server's owner.
std::vector<std::filesystem::path> tenant_folders(const std::filesystem::path& home, std::string_view user,
                                                  const std::optional<std::string>& owner);

/// The tenants holding a workspace or uploaded skills under `home`.
std::vector<std::string> tenants_with_folders(const std::filesystem::path& home);

/// The bytes of blocks a file of `size` bytes fills, rounded up to the
/// file system's block, with the blocks that map them once a file needs
/// more than its inode holds.
std::uint64_t file_block_bytes(std::uint64_t size, const server_store::DiskSpace& units);

/// What one new folder takes: a block and an inode.
server_store::DiskUse new_folder_use(const server_store::DiskSpace& units);

}  // namespace server
