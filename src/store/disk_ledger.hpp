#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

// The server's disk as a shared thing: what each write takes of it, the
// free space the kernel reports, and what each tenant holds.
namespace server_store {

/// What a caller branches on: a write refused for want of room (the
/// tenant's quota, the disk's floor) is the client's to resolve by
/// deleting, not the server's failure.
enum class ErrorKind { kFailed, kNoRoom };

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kFailed;
};

template <typename T>
using Result = tl::expected<T, Error>;

/// What a write takes of a disk: the bytes of the blocks it fills (a file's
/// blocks and a folder's, as `stat` reports them or as the file system's
/// block rounds them up) and the inodes it makes (a file, a folder each).
struct DiskUse {
  std::uint64_t bytes = 0;
  std::uint64_t inodes = 0;
  DiskUse& operator+=(const DiskUse& other) {
    bytes += other.bytes;
    inodes += other.inodes;
    return *this;
  }
  friend bool operator==(const DiskUse&, const DiskUse&) = default;
};

/// The store's disk as the kernel tells it (statvfs on the store's folder).
struct DiskSpace {
  /// Bytes a writer that is not root may still fill.
  std::uint64_t free_bytes = 0;
  /// Inodes a writer that is not root may still make; none where the file
  /// system sets no bound on them.
  std::optional<std::uint64_t> free_inodes;
  /// The file system's block: a file's bytes are rounded up to it.
  std::uint64_t block_bytes = 4096;
  /// What one inode is charged as, in bytes: the disk's bytes over its
  /// inodes (never less than a block), so a tenant's inodes and blocks are
  /// one figure and a tenant that makes many empty files uses its part up
  /// as the disk's inodes run out.
  std::uint64_t inode_bytes = 4096;
};

/// The bytes `use` is charged as against a tenant's quota and its part of
/// the disk.
std::uint64_t charge_of(const DiskUse& use, const DiskSpace& units);

/// What one tenant holds, as the store's running figures have it.
struct TenantHolding {
  std::uint64_t session_bytes = 0;
  DiskUse outside;
  /// Both charged, with the disk's units.
  std::uint64_t charged = 0;
  /// Its fair part of the disk's room now: the free space above the floor
  /// plus what every tenant holds, over the tenants holding any plus one
  /// (this one counted once either way). None without a disk figure.
  std::optional<std::uint64_t> fair_part;
};

/// The free-disk figure the floor is checked against is asked of the
/// kernel again once it is this old,
inline constexpr std::chrono::milliseconds kDiskFigureInterval{1000};
/// or once this process wrote this many bytes since (as its writes count
/// them),
inline constexpr std::uint64_t kDiskFigureBytes = 8ull * 1024 * 1024;
/// and on every write while what it says is left is within this of the
/// floor: there the floor holds exactly, and only another program writing
/// this much within the interval above could take the disk past it
/// unseen.
inline constexpr std::uint64_t kDiskFigureNearFloor = 64ull * 1024 * 1024;

}  // namespace server_store
