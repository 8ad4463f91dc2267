#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

// The server's disk as a shared thing, and why a write is refused room on
// it: the disk's figure (what the kernel said, less what was let in since),
// what each tenant holds, each tenant's part, and the floor kept free. Every
// write that adds to the disk asks here first; what is let in stays counted
// until it is written or given back.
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
  /// What one inode stands for, in bytes: the disk's bytes over its inodes
  /// (never less than a block). The floor keeps as many inodes free as its
  /// bytes stand for, and a tenant's quota charges an inode as this much;
  /// the parts of the disk count bytes and inodes apart.
  std::uint64_t inode_bytes = 4096;
};

/// The two things a disk runs out of, each with its own floor, room,
/// holdings and parts: free bytes and free inodes (files and folders).
enum class DiskResource { kBytes, kInodes };

/// The bytes `use` is charged as against a tenant's quota: its bytes and
/// its inodes at the disk's bytes per inode, so a tenant of many empty
/// files meets its quota too. Never a figure of the disk's room or of a
/// part of it, which count bytes and inodes apart.
std::uint64_t charge_of(const DiskUse& use, const DiskSpace& units);

/// The refusal of a write the disk itself has no room for, in the words
/// every such refusal uses.
Error disk_full_error(DiskResource resource);

/// What one tenant holds, as the store's running figures have it.
struct TenantHolding {
  std::uint64_t session_bytes = 0;
  DiskUse outside;
  /// Both charged as the quota counts them (`charge_of`).
  std::uint64_t charged = 0;
  /// What it holds of each resource: its sessions' bytes and its outside
  /// blocks; its outside inodes.
  std::uint64_t bytes = 0;
  std::uint64_t inodes = 0;
  /// Its part of the disk's room in bytes now: its max-min share of the
  /// free bytes above the floor plus what every tenant holds, one
  /// newcomer's share kept aside. None without a disk figure.
  std::optional<std::uint64_t> fair_part;
  /// The same in inodes; none where the disk sets no bound on them.
  std::optional<std::uint64_t> fair_inodes;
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
/// unseen. A new figure never forgets room let in and not yet written.
inline constexpr std::uint64_t kDiskFigureNearFloor = 64ull * 1024 * 1024;

/// What the ledger keeps to: the store's bounds that concern the disk.
struct LedgerBounds {
  /// Bytes one tenant may hold, charged (`charge_of`); 0: no tenant is
  /// bound, by its parts of the disk neither.
  std::uint64_t tenant_quota = 0;
  /// Bytes kept free on the disk, and the inodes they stand for.
  std::uint64_t free_disk_floor = 0;
  /// What a tenant holds outside the store, walked (see StoreBounds).
  std::function<DiskUse(std::string_view user_id)> measure_outside;
  /// The tenants holding anything outside the store.
  std::function<std::vector<std::string>()> outside_tenants;
  /// A tenant's outside figure is measured again once this old.
  std::chrono::milliseconds outside_refresh{5000};
};

struct LedgerFigures;

/// Room let in for one write. It stays counted against the disk, however
/// often the kernel's figure is read again, until this ends: then it is
/// taken as written (the next figure the kernel gives holds it). What the
/// write did not make is given back before (`give_back`), at once.
class RoomGrant {
 public:
  RoomGrant() = default;
  RoomGrant(RoomGrant&& other) noexcept { *this = std::move(other); }
  RoomGrant& operator=(RoomGrant&& other) noexcept;
  RoomGrant(const RoomGrant&) = delete;
  RoomGrant& operator=(const RoomGrant&) = delete;
  ~RoomGrant() { settle(); }

  /// Gives back up to `use` of the room (a write that failed, a staging
  /// folder removed): off the disk's figure and the tenant's holding.
  void give_back(const DiskUse& use);
  void give_back_all() { give_back(held_); }
  /// Holds `other`'s room with this one's (they must be the same
  /// tenant's).
  void merge(RoomGrant&& other);
  /// Room still held.
  const DiskUse& held() const { return held_; }

 private:
  friend class DiskLedger;
  void settle();
  std::shared_ptr<LedgerFigures> figures_;
  std::string tenant_;  // whose outside figure holds the room; "" none
  DiskUse held_;
};

/// One write's ask.
struct RoomAsk {
  /// The tenant whose quota and part bound the write; "" for none (a user,
  /// a key, or a server with no quota).
  std::string_view tenant;
  /// What the write may add to the disk, checked against the floor.
  DiskUse disk;
  /// True for a write outside the store (a file, an upload): `disk` is
  /// added to the tenant's holding now. Else `row_growth` is what a row
  /// grows its tenant by (its figure is kept as the row is written).
  bool outside = false;
  std::uint64_t row_growth = 0;
  /// Room beside the disk's free space: the store's free pages, which
  /// SQLite fills first.
  std::uint64_t store_free = 0;
  /// What copying the store's log into its file will add: taken from the
  /// free bytes by every check (the floor, the parts, the room kept), since
  /// rows reuse the log's pages and take the disk only when copied.
  std::uint64_t log_pending = 0;
  /// Of `log_pending`, the room the log may still grow into before its
  /// bound (it keeps its size once grown): a refusal at the floor that this
  /// room decides says so, rather than that the free space is gone.
  std::uint64_t log_room = 0;
  /// False where the caller had the figure read for this write just now
  /// (`disk_now`): the kernel is not asked twice for one write.
  bool reread = true;
};

/// The ledger of one store's disk. Every operation takes its lock for a
/// lookup at most (a tree of holdings, never a walk of the tenants); the
/// kernel is asked and tenants measured outside it.
class DiskLedger {
 public:
  /// `folder` is where the store lies (statvfs is asked there).
  DiskLedger(std::filesystem::path folder, LedgerBounds bounds);
  ~DiskLedger();
  DiskLedger(const DiskLedger&) = delete;
  DiskLedger& operator=(const DiskLedger&) = delete;

  const LedgerBounds& bounds() const { return bounds_; }

  /// Replaces how the disk is found (statvfs on the folder); none restores
  /// that. The next ask reads the new one.
  void set_probe(std::function<std::optional<DiskSpace>()> probe);
  /// The disk as the probe or the kernel tells it now, nothing subtracted;
  /// none when it can't tell.
  std::optional<DiskSpace> ask_disk() const;
  /// What is left: the last figure less the room let in and not known to
  /// be in it. Asks the kernel again when the figure is stale.
  std::optional<DiskSpace> disk_now();
  /// Counts a write already made (the store's reserve) against the
  /// figure until the kernel is next asked.
  void took(const DiskUse& use);

  /// Room for `ask`, let in at once, or why not, for bytes and inodes
  /// each: the disk left below its floor, the tenant past its quota or its
  /// part, or less free room above the floor left than one more tenant's
  /// equal part while the tenant would hold more than a newcomer's share
  /// of that kept room. The refusal names the resource that is short.
  Result<RoomGrant> admit(const RoomAsk& ask);
  /// Gives back room let in for a tenant's outside write whose grant has
  /// ended already.
  void give_back(std::string_view tenant, const DiskUse& use);

  /// The tenant's part of the disk's room in `resource`: the level L at
  /// which the holdings of the other tenants, each capped at L, with L for
  /// this one and L for a newcomer, fill the room (the free amount above
  /// the floor plus what the tenants hold). Inodes on a disk that sets no
  /// bound on them: none.
  std::uint64_t part_of(std::string_view tenant, const DiskSpace& left,
                        DiskResource resource = DiskResource::kBytes);
  /// The free bytes below which a write into the store must count what
  /// copying its log will add, and its free pages: the floor, the room
  /// kept for tenants that hold little, and kDiskFigureNearFloor beside
  /// (the caller adds the bound of its log).
  std::uint64_t watched_bytes(const DiskSpace& left);
  /// The tenant's running figures; none where no quota applies. Its parts
  /// are worked out with `log_pending` taken from the free bytes, as an
  /// ask's is.
  std::optional<TenantHolding> holding(std::string_view tenant, std::uint64_t log_pending = 0);

  /// Measures the tenant's outside holding on the caller's thread the
  /// first time (no lock held), so its first write is judged on it.
  void ensure_measured(std::string_view tenant);
  /// Whether every tenant's session bytes were read (`read_sums`).
  bool sums_read() const;
  /// Takes every tenant's session bytes (tenants kept already keep
  /// theirs), and has every tenant holding folders measured on the
  /// ledger's thread.
  void read_sums(std::vector<std::pair<std::string, std::uint64_t>> sums);
  /// The tenant's session bytes as kept; none before they are read.
  std::optional<std::uint64_t> session_bytes(std::string_view tenant) const;
  /// Keeps the tenant's session bytes unless kept already.
  void keep_session_bytes(std::string_view tenant, std::uint64_t bytes);
  /// Drops the tenant's session bytes, to be read afresh.
  void forget_session_bytes(std::string_view tenant);
  /// One of the tenant's rows went from `before` bytes to `after`.
  void row_changed(std::string_view tenant, std::uint64_t before, std::uint64_t after);

 private:
  void measure_on_thread(std::string tenant);
  void remeasure_when_old_locked(std::string_view tenant);

  const std::filesystem::path folder_;
  const LedgerBounds bounds_;
  std::shared_ptr<LedgerFigures> figures_;
  // Last, so it is joined before what its tasks use goes.
  struct Measures;
  std::unique_ptr<Measures> measures_;
};

}  // namespace server_store
