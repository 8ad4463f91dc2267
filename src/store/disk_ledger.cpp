#include "store/disk_ledger.hpp"

#include <sys/prctl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "support/thread_pool.hpp"

namespace server_store {

namespace {

std::uint64_t less_of(std::uint64_t a, std::uint64_t b) { return a - std::min(a, b); }
std::uint64_t sum_saturated(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

DiskUse less_of(const DiskUse& a, const DiskUse& b) { return {less_of(a.bytes, b.bytes), less_of(a.inodes, b.inodes)}; }

// No holding is counted past this (256 TiB): the tree's sums stay exact in
// 64 bits whatever a broken measure says.
constexpr std::uint64_t kHoldingCap = 1ull << 48;

// The tenants' holdings in order, each subtree with its count and sum, so
// the level the parts share is found in one walk down (a treap: its depth
// stays near log n whatever order holdings come in).
class OrderedHoldings {
 public:
  void insert(std::uint64_t value, std::uint32_t id) {
    const int node = make(value, id);
    auto [below, rest] = split(root_, value, id);
    root_ = join(join(below, node), rest);
  }
  void erase(std::uint64_t value, std::uint32_t id) {
    auto [below, rest] = split(root_, value, id);
    auto [found, above] = split(rest, value, id + 1ull);
    if (found >= 0) free_.push_back(found);
    root_ = join(below, above);
  }
  std::uint64_t count() const { return count_of(root_); }
  std::uint64_t sum() const { return sum_of(root_); }

  // The level L at which every holding capped at L, and `extra` more at L,
  // make `room`: sum(min(h, L)) + extra * L = room. With the holdings in
  // order v1..vm and P their running sum, it lies past the last vj with
  // P(j) + (m - j + extra) * vj <= room, which grows with j.
  std::uint64_t level(std::uint64_t room, std::uint64_t extra) const {
    const std::uint64_t m = count();
    std::uint64_t below_count = 0;
    std::uint64_t below_sum = 0;
    int at = root_;
    while (at >= 0) {
      const Node& n = nodes_[at];
      const std::uint64_t j = below_count + count_of(n.left) + 1;
      const std::uint64_t p = below_sum + sum_of(n.left) + n.value;
      const unsigned __int128 filled =
          static_cast<unsigned __int128>(p) + static_cast<unsigned __int128>(m - j + extra) * n.value;
      if (filled <= room) {
        below_count = j;
        below_sum = p;
        at = n.right;
      } else {
        at = n.left;
      }
    }
    return (room - std::min(room, below_sum)) / (m - below_count + extra);
  }

 private:
  struct Node {
    std::uint64_t value = 0;
    std::uint32_t id = 0;
    std::uint32_t priority = 0;
    int left = -1;
    int right = -1;
    std::uint64_t count = 1;
    std::uint64_t sum = 0;
  };

  std::uint64_t count_of(int n) const { return n < 0 ? 0 : nodes_[n].count; }
  std::uint64_t sum_of(int n) const { return n < 0 ? 0 : nodes_[n].sum; }
  void update(int n) {
    Node& x = nodes_[n];
    x.count = 1 + count_of(x.left) + count_of(x.right);
    x.sum = x.value + sum_of(x.left) + sum_of(x.right);
  }
  int make(std::uint64_t value, std::uint32_t id) {
    int n;
    if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
    } else {
      n = static_cast<int>(nodes_.size());
      nodes_.emplace_back();
    }
    nodes_[n] = Node{value, id, static_cast<std::uint32_t>(random_()), -1, -1, 1, value};
    return n;
  }
  static bool before(const Node& x, std::uint64_t value, std::uint64_t id) {
    return x.value < value || (x.value == value && x.id < id);
  }
  // (the keys below (value, id), the rest).
  std::pair<int, int> split(int n, std::uint64_t value, std::uint64_t id) {
    if (n < 0) return {-1, -1};
    if (before(nodes_[n], value, id)) {
      auto [l, r] = split(nodes_[n].right, value, id);
      nodes_[n].right = l;
      update(n);
      return {n, r};
    }
    auto [l, r] = split(nodes_[n].left, value, id);
    nodes_[n].left = r;
    update(n);
    return {l, n};
  }
  int join(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    if (nodes_[a].priority > nodes_[b].priority) {
      nodes_[a].right = join(nodes_[a].right, b);
      update(a);
      return a;
    }
    nodes_[b].left = join(a, nodes_[b].left);
    update(b);
    return b;
  }

  std::vector<Node> nodes_;
  std::vector<int> free_;
  int root_ = -1;
  std::minstd_rand random_{0x5eed};
};

// How a figure of `resource` reads in a message.
std::string amount_text(DiskResource resource, std::uint64_t amount) {
  if (resource == DiskResource::kInodes) return fmt::format("{} files and folders", amount);
  if (amount >= 1024ull * 1024 * 1024) return fmt::format("{:.1f} GiB", static_cast<double>(amount) / (1 << 30));
  if (amount >= 1024ull * 1024) return fmt::format("{:.1f} MiB", static_cast<double>(amount) / (1 << 20));
  return fmt::format("{} bytes", amount);
}

std::string byte_text(std::uint64_t bytes) { return amount_text(DiskResource::kBytes, bytes); }

}  // namespace

Error disk_full_error(DiskResource resource) {
  if (resource == DiskResource::kInodes) {
    return Error{"the server's disk is nearly full: it can hold few more files and folders, so nothing more can be "
                 "stored until some are deleted (deleting still works)",
                 ErrorKind::kNoRoom};
  }
  return Error{"the server's disk is nearly full: its free space is nearly gone, so nothing more can be stored until "
               "room is made (deleting still works)",
               ErrorKind::kNoRoom};
}

namespace {

// `above` is what is free above the floor (the store's free pages counted,
// what copying its log will add taken), `log` the room the log may still
// grow into before its bound.
Error log_room_error(std::uint64_t above, std::uint64_t floor, std::uint64_t log) {
  return Error{fmt::format("the server's disk is nearly full: {} is free beyond the {} kept free, and the room the "
                           "store's log may still grow into ({}, up to its bound, a size it keeps once grown) is "
                           "counted as taken, so this write can't be stored until room is made (deleting still "
                           "works)",
                           byte_text(above), byte_text(floor), byte_text(log)),
               ErrorKind::kNoRoom};
}

Error tenant_full(std::uint64_t used, std::uint64_t quota) {
  return Error{fmt::format("this tenant's store is full: its sessions, workspace files and skills hold {} of its {}; "
                           "delete some to make room",
                           byte_text(used), byte_text(quota)),
               ErrorKind::kNoRoom};
}

Error part_full(DiskResource resource, std::uint64_t used, std::uint64_t part) {
  if (resource == DiskResource::kInodes) {
    return Error{fmt::format("this tenant's part of the server's disk is full: its workspace files, folders and "
                             "skills are {} of the {} each tenant may make while others share the disk; delete "
                             "some to make room",
                             amount_text(resource, used), amount_text(resource, part)),
                 ErrorKind::kNoRoom};
  }
  return Error{fmt::format("this tenant's part of the server's disk is full: its sessions, workspace files and skills "
                           "hold {} of the {} each tenant may hold while others share the disk; delete some to make "
                           "room",
                           byte_text(used), byte_text(part)),
               ErrorKind::kNoRoom};
}

// `free` is what is free above the floor, `kept` the room kept for tenants
// that hold little, `share` what each of them may hold while the free
// room is within it. What is free may be less than what is kept (tenants
// holding little wrote into it): the text never says more is kept than
// is free.
Error newcomers_room(DiskResource resource, std::uint64_t free, std::uint64_t kept, std::uint64_t share,
                     std::uint64_t held) {
  if (resource == DiskResource::kInodes) {
    return Error{fmt::format("the server's disk is shared and nearly full: {} more files and folders can be made, and "
                             "{} kept for tenants that hold few, up to {} each; this tenant holds {}; delete some to "
                             "make room",
                             free, kept < free ? fmt::format("the last {} of them are", kept) : "all of them are",
                             amount_text(resource, share), amount_text(resource, held)),
                 ErrorKind::kNoRoom};
  }
  return Error{fmt::format("the server's disk is shared and nearly full: {} is free, and {} kept for tenants that "
                           "hold little, up to {} each; this tenant holds {}; delete some to make room",
                           byte_text(free), kept < free ? fmt::format("the last {} of it is", byte_text(kept))
                                                        : "all of it is",
                           byte_text(share), byte_text(held)),
               ErrorKind::kNoRoom};
}

// The inodes the floor keeps free: as many as its bytes stand for.
std::uint64_t floor_inodes(std::uint64_t floor, const DiskSpace& space) {
  return floor / std::max<std::uint64_t>(space.inode_bytes, 1);
}

// The name the measuring thread goes by, for an operator reading the
// process's threads (a measure walks every folder a tenant holds, so it
// may be seen busy for a while) and for a trace of the server, which tells
// the server's own accounting from what a tenant's turn opens.
constexpr const char* kMeasureThreadName = "tarvik-measure";

void name_measuring_thread() {
  thread_local const bool named = ::prctl(PR_SET_NAME, kMeasureThreadName, 0, 0, 0) == 0;
  (void)named;
}

}  // namespace

std::uint64_t charge_of(const DiskUse& use, const DiskSpace& units) {
  const std::uint64_t per = std::max<std::uint64_t>(units.inode_bytes, 1);
  const std::uint64_t inodes = use.inodes > UINT64_MAX / per ? UINT64_MAX : use.inodes * per;
  return sum_saturated(use.bytes, inodes);
}

// Everything the ledger counts, under one lock. Grants hold it too, so a
// grant that outlives its store settles into figures nobody reads.
struct LedgerFigures {
  std::mutex mu;
  std::condition_variable read_done;
  std::function<std::optional<DiskSpace>()> probe;

  // The disk as the kernel said at `at`; `in_flight` is room let in and
  // neither written nor given back, `landed` what was written since the
  // kernel was asked (it may or may not be in that figure). A new figure
  // drops only what landed before it was asked for.
  bool asked = false;
  bool reading = false;
  std::optional<DiskSpace> kernel;
  std::chrono::steady_clock::time_point at;
  DiskUse in_flight;
  DiskUse landed;
  // The units the quota charges an inode in: the disk's, as last asked.
  DiskSpace units;

  struct Tenant {
    std::uint32_t id = 0;
    std::optional<std::uint64_t> session_bytes;
    // What it holds outside the store: the last measure plus what was let
    // in since. What is let in while a measure walks is added to what the
    // walk found, since it may or may not have seen it.
    DiskUse outside;
    bool measured = false;
    bool measuring = false;
    DiskUse let_in;
    std::chrono::steady_clock::time_point measured_at;
    // As it stands in `bytes_held` and `inodes_held`.
    DiskUse held;
  };
  std::map<std::string, Tenant, std::less<>> tenants;
  std::uint32_t next_id = 0;
  // Every holding above 0, bytes and inodes apart: each resource has its
  // own room, and a tenant's share of one is never paid in the other.
  OrderedHoldings bytes_held;
  OrderedHoldings inodes_held;
  bool sums_read = false;

  Tenant& tenant(std::string_view name) {
    auto it = tenants.find(name);
    if (it == tenants.end()) it = tenants.emplace(std::string(name), Tenant{next_id++}).first;
    return it->second;
  }

  static DiskUse holding_of(const Tenant& t) {
    return {std::min(sum_saturated(t.session_bytes.value_or(0), t.outside.bytes), kHoldingCap),
            std::min(t.outside.inodes, kHoldingCap)};
  }
  std::uint64_t charge(const Tenant& t) const { return charge_of(t.held, units); }
  OrderedHoldings& held_of(DiskResource r) { return r == DiskResource::kBytes ? bytes_held : inodes_held; }
  const OrderedHoldings& held_of(DiskResource r) const {
    return r == DiskResource::kBytes ? bytes_held : inodes_held;
  }

  // Puts the tenant's holdings where its figures now say.
  void recharge(Tenant& t) {
    const DiskUse now = holding_of(t);
    const auto place = [&](OrderedHoldings& tree, std::uint64_t was, std::uint64_t is) {
      if (was == is) return;
      if (was > 0) tree.erase(was, t.id);
      if (is > 0) tree.insert(is, t.id);
    };
    place(bytes_held, t.held.bytes, now.bytes);
    place(inodes_held, t.held.inodes, now.inodes);
    t.held = now;
  }

  DiskSpace left() const {
    DiskSpace left = *kernel;
    left.free_bytes = less_of(less_of(left.free_bytes, in_flight.bytes), landed.bytes);
    if (left.free_inodes) left.free_inodes = less_of(less_of(*left.free_inodes, in_flight.inodes), landed.inodes);
    return left;
  }

  bool stale(std::uint64_t floor, std::chrono::steady_clock::time_point now) const {
    if (!asked || now - at >= kDiskFigureInterval || landed.bytes >= kDiskFigureBytes) return true;
    if (!kernel) return false;
    const DiskSpace l = left();
    if (l.free_bytes < floor + kDiskFigureNearFloor) return true;
    return l.free_inodes && *l.free_inodes < floor_inodes(floor + kDiskFigureNearFloor, l) + kDiskFigureNearFloor / 4096;
  }

  void give_back_locked(std::string_view name, const DiskUse& use) {
    in_flight = less_of(in_flight, use);
    if (name.empty()) return;
    auto it = tenants.find(name);
    if (it == tenants.end()) return;
    it->second.outside = less_of(it->second.outside, use);
    it->second.let_in = less_of(it->second.let_in, use);
    recharge(it->second);
  }

  // One resource of the disk as an ask sees it: what is free of it and
  // its floor. The store's free pages count as free bytes, since SQLite
  // fills them first, and what copying its log into its file will add
  // counts as taken: rows reuse the log's pages and take the disk only
  // when copied. None where the disk sets no bound on it.
  struct Side {
    DiskResource resource;
    std::uint64_t free = 0;
    std::uint64_t floor = 0;
  };
  static std::optional<Side> side(DiskResource r, const DiskSpace& l, std::uint64_t floor,
                                  const RoomAsk& ask = {}) {
    if (r == DiskResource::kBytes) {
      return Side{r, less_of(sum_saturated(l.free_bytes, ask.store_free), ask.log_pending), floor};
    }
    if (!l.free_inodes) return std::nullopt;
    return Side{r, *l.free_inodes, floor_inodes(floor, l)};
  }

  // The resource's room: its free amount above its floor plus what the
  // tenants hold of it.
  std::uint64_t room_of(const Side& s) const {
    return sum_saturated(less_of(s.free, s.floor), held_of(s.resource).sum());
  }

  std::uint64_t part_locked(std::uint64_t mine, const Side& s) const {
    const OrderedHoldings& held = held_of(s.resource);
    const std::uint64_t room = room_of(s);
    // Whether this tenant holds past the level or not, its own term is L:
    // solve with it as one of the holdings and one newcomer, and if that
    // level lies above what it holds, with it as L beside the newcomer.
    const std::uint64_t held_past = held.level(room, 1);
    if (held_past <= mine) return held_past;
    return held.level(sum_saturated(room, mine), 2);
  }

  // Why the tenant holding `mine` may not grow by `growth` of the side's
  // resource with a write that adds `adds` of it to the disk; none when it
  // may. Past its part it may not. Tenants that filled their parts when
  // fewer held keep them, so the free room above the floor is kept at one
  // more tenant's equal part (the room over the tenants holding, the
  // writer counted, plus two); a write that would leave less than that is
  // let in only while the tenant would then hold no more than a
  // newcomer's share of the kept room (over the kept room's tenants, the
  // holders plus two, and one more for the next): a newcomer or a tenant
  // holding little writes, one filling its part stops there.
  std::optional<Error> refuse_growth(const Side& s, std::uint64_t mine, std::uint64_t growth,
                                     std::uint64_t adds) const {
    const std::uint64_t after = sum_saturated(mine, growth);
    const std::uint64_t part = part_locked(mine, s);
    if (after > part) return part_full(s.resource, mine, part);
    const OrderedHoldings& held = held_of(s.resource);
    const std::uint64_t above = less_of(s.free, s.floor);
    const std::uint64_t room = room_of(s);
    const std::uint64_t holders = held.count() + (mine == 0 ? 1 : 0);
    const std::uint64_t kept = room / (holders + 2);
    if (less_of(above, adds) >= kept) return std::nullopt;
    const unsigned __int128 shares =
        static_cast<unsigned __int128>(holders + 2) * static_cast<unsigned __int128>(holders + 3);
    const auto share = static_cast<std::uint64_t>(room / shares);
    if (after <= share) return std::nullopt;
    return newcomers_room(s.resource, above, kept, share, mine);
  }
};

RoomGrant& RoomGrant::operator=(RoomGrant&& other) noexcept {
  if (this == &other) return *this;
  settle();
  figures_ = std::move(other.figures_);
  tenant_ = std::move(other.tenant_);
  held_ = std::exchange(other.held_, DiskUse{});
  return *this;
}

void RoomGrant::settle() {
  if (!figures_) return;
  {
    std::lock_guard lock(figures_->mu);
    figures_->in_flight = less_of(figures_->in_flight, held_);
    figures_->landed += held_;
  }
  figures_.reset();
  held_ = {};
}

void RoomGrant::give_back(const DiskUse& use) {
  if (!figures_) return;
  const DiskUse back{std::min(use.bytes, held_.bytes), std::min(use.inodes, held_.inodes)};
  std::lock_guard lock(figures_->mu);
  figures_->give_back_locked(tenant_, back);
  held_ = less_of(held_, back);
}

void RoomGrant::merge(RoomGrant&& other) {
  if (!other.figures_) return;
  if (!figures_) {
    *this = std::move(other);
    return;
  }
  held_ += other.held_;
  other.figures_.reset();
  other.held_ = {};
}

struct DiskLedger::Measures {
  support::ThreadPool pool{1};
};

DiskLedger::DiskLedger(std::filesystem::path folder, LedgerBounds bounds)
    : folder_(std::move(folder)),
      bounds_(std::move(bounds)),
      figures_(std::make_shared<LedgerFigures>()),
      measures_(std::make_unique<Measures>()) {}

DiskLedger::~DiskLedger() { measures_.reset(); }

void DiskLedger::set_probe(std::function<std::optional<DiskSpace>()> probe) {
  std::lock_guard lock(figures_->mu);
  figures_->probe = std::move(probe);
  figures_->asked = false;
}

std::optional<DiskSpace> DiskLedger::ask_disk() const {
  std::function<std::optional<DiskSpace>()> probe;
  {
    std::lock_guard lock(figures_->mu);
    probe = figures_->probe;
  }
  if (probe) return probe();
  struct statvfs info {};
  if (::statvfs(folder_.empty() ? "." : folder_.c_str(), &info) != 0) return std::nullopt;
  DiskSpace space;
  space.block_bytes = info.f_frsize > 0 ? info.f_frsize : 4096;
  space.free_bytes = static_cast<std::uint64_t>(info.f_bavail) * space.block_bytes;
  space.inode_bytes = space.block_bytes;
  // A file system that counts no inodes (f_files 0) has no bound on them.
  if (info.f_files > 0) {
    space.free_inodes = info.f_favail;
    const std::uint64_t disk = static_cast<std::uint64_t>(info.f_blocks) * space.block_bytes;
    space.inode_bytes = std::max<std::uint64_t>(space.block_bytes, disk / info.f_files);
  }
  return space;
}

namespace {

// The figure left, asked of the kernel again first when stale. The kernel
// is asked with the lock let go (one asker at a time; the others wait for
// its answer), so no write waits on a system call of another's.
std::optional<DiskSpace> left_now(DiskLedger& ledger, LedgerFigures& f, std::unique_lock<std::mutex>& lock) {
  f.read_done.wait(lock, [&] { return !f.reading; });
  const auto now = std::chrono::steady_clock::now();
  if (f.stale(ledger.bounds().free_disk_floor, now)) {
    f.reading = true;
    const DiskUse landed_before = f.landed;
    lock.unlock();
    auto space = ledger.ask_disk();
    lock.lock();
    f.kernel = space;
    f.asked = true;
    f.at = now;
    f.landed = less_of(f.landed, landed_before);
    f.reading = false;
    f.read_done.notify_all();
    if (space) f.units = *space;
  }
  if (!f.kernel) return std::nullopt;
  return f.left();
}

}  // namespace

std::optional<DiskSpace> DiskLedger::disk_now() {
  std::unique_lock lock(figures_->mu);
  return left_now(*this, *figures_, lock);
}

void DiskLedger::took(const DiskUse& use) {
  std::lock_guard lock(figures_->mu);
  figures_->landed += use;
}

Result<RoomGrant> DiskLedger::admit(const RoomAsk& ask) {
  auto& f = *figures_;
  const std::uint64_t floor = bounds_.free_disk_floor;
  const bool bound = !ask.tenant.empty() && bounds_.tenant_quota > 0;
  std::unique_lock lock(f.mu);
  std::optional<DiskSpace> left;
  if (floor > 0 || bound) {
    if (ask.reread || !f.kernel) {
      left = left_now(*this, f, lock);
    } else {
      f.read_done.wait(lock, [&] { return !f.reading; });
      left = f.left();
    }
  }
  const DiskUse& adds = ask.disk;
  const auto amount = [](const DiskUse& use, DiskResource r) {
    return r == DiskResource::kBytes ? use.bytes : use.inodes;
  };
  constexpr DiskResource kResources[] = {DiskResource::kBytes, DiskResource::kInodes};
  if (floor > 0 && left) {
    for (DiskResource r : kResources) {
      const auto s = LedgerFigures::side(r, *left, floor, ask);
      if (!s || s->free >= sum_saturated(s->floor, amount(adds, r))) continue;
      // The room the store's log may still grow into, counted as taken,
      // decided it: said so, since the disk's free space alone would let
      // the write in.
      const std::uint64_t log_room = std::min(ask.log_room, ask.log_pending);
      if (r == DiskResource::kBytes && log_room > 0) {
        const std::uint64_t free =
            less_of(sum_saturated(left->free_bytes, ask.store_free), ask.log_pending - log_room);
        if (free >= sum_saturated(s->floor, adds.bytes)) {
          return tl::make_unexpected(log_room_error(less_of(free, floor), floor, log_room));
        }
      }
      return tl::make_unexpected(disk_full_error(r));
    }
  }
  LedgerFigures::Tenant* me = bound ? &f.tenant(ask.tenant) : nullptr;
  if (me) {
    const DiskUse growth = ask.outside ? ask.disk : DiskUse{ask.row_growth, 0};
    if (growth.bytes > 0 || growth.inodes > 0) {
      const std::uint64_t charged = f.charge(*me);
      if (sum_saturated(charged, charge_of(growth, f.units)) > bounds_.tenant_quota) {
        return tl::make_unexpected(tenant_full(charged, bounds_.tenant_quota));
      }
      for (DiskResource r : kResources) {
        if (!left || amount(growth, r) == 0) continue;
        const auto s = LedgerFigures::side(r, *left, floor, ask);
        if (!s) continue;
        if (auto why = f.refuse_growth(*s, amount(me->held, r), amount(growth, r), amount(adds, r))) {
          return tl::make_unexpected(std::move(*why));
        }
      }
    }
  }
  RoomGrant grant;
  grant.figures_ = figures_;
  grant.held_ = ask.disk;
  f.in_flight += ask.disk;
  if (me && ask.outside) {
    grant.tenant_ = std::string(ask.tenant);
    me->outside += ask.disk;
    if (me->measuring) me->let_in += ask.disk;
    f.recharge(*me);
    remeasure_when_old_locked(ask.tenant);
  } else if (me) {
    remeasure_when_old_locked(ask.tenant);
  }
  return grant;
}

void DiskLedger::give_back(std::string_view tenant, const DiskUse& use) {
  std::lock_guard lock(figures_->mu);
  figures_->landed = less_of(figures_->landed, use);
  if (bounds_.tenant_quota == 0 || tenant.empty()) return;
  auto it = figures_->tenants.find(tenant);
  if (it == figures_->tenants.end()) return;
  it->second.outside = less_of(it->second.outside, use);
  it->second.let_in = less_of(it->second.let_in, use);
  figures_->recharge(it->second);
}

std::uint64_t DiskLedger::part_of(std::string_view tenant, const DiskSpace& left, DiskResource resource) {
  std::lock_guard lock(figures_->mu);
  const auto s = LedgerFigures::side(resource, left, bounds_.free_disk_floor);
  if (!s) return 0;
  auto it = figures_->tenants.find(tenant);
  const DiskUse mine = it == figures_->tenants.end() ? DiskUse{} : it->second.held;
  return figures_->part_locked(resource == DiskResource::kBytes ? mine.bytes : mine.inodes, *s);
}

std::uint64_t DiskLedger::watched_bytes(const DiskSpace& left) {
  const std::uint64_t floor = bounds_.free_disk_floor;
  if (bounds_.tenant_quota == 0) return sum_saturated(floor, kDiskFigureNearFloor);
  std::lock_guard lock(figures_->mu);
  const auto s = LedgerFigures::side(DiskResource::kBytes, left, floor);
  const std::uint64_t kept = figures_->room_of(*s) / (figures_->bytes_held.count() + 2);
  return sum_saturated(sum_saturated(floor, kept), kDiskFigureNearFloor);
}

std::optional<TenantHolding> DiskLedger::holding(std::string_view tenant, std::uint64_t log_pending) {
  if (bounds_.tenant_quota == 0) return std::nullopt;
  const auto left = disk_now();
  std::lock_guard lock(figures_->mu);
  TenantHolding out;
  if (auto it = figures_->tenants.find(tenant); it != figures_->tenants.end()) {
    const auto& me = it->second;
    out.session_bytes = me.session_bytes.value_or(0);
    out.outside = me.outside;
    out.charged = figures_->charge(me);
    out.bytes = me.held.bytes;
    out.inodes = me.held.inodes;
  }
  if (left) {
    const std::uint64_t floor = bounds_.free_disk_floor;
    RoomAsk ask;
    ask.log_pending = log_pending;
    out.fair_part = figures_->part_locked(out.bytes, *LedgerFigures::side(DiskResource::kBytes, *left, floor, ask));
    if (auto s = LedgerFigures::side(DiskResource::kInodes, *left, floor)) {
      out.fair_inodes = figures_->part_locked(out.inodes, *s);
    }
  }
  return out;
}

void DiskLedger::ensure_measured(std::string_view tenant) {
  if (!bounds_.measure_outside || tenant.empty()) return;
  {
    std::lock_guard lock(figures_->mu);
    if (auto it = figures_->tenants.find(tenant); it != figures_->tenants.end() && it->second.measured) return;
  }
  const DiskUse use = bounds_.measure_outside(tenant);
  std::lock_guard lock(figures_->mu);
  auto& kept = figures_->tenant(tenant);
  if (kept.measured) return;
  kept.outside = use;
  kept.measured = true;
  kept.measured_at = std::chrono::steady_clock::now();
  figures_->recharge(kept);
}

void DiskLedger::measure_on_thread(std::string tenant) {
  name_measuring_thread();
  const DiskUse use = bounds_.measure_outside(tenant);
  std::lock_guard lock(figures_->mu);
  auto& kept = figures_->tenant(tenant);
  kept.outside = use;
  kept.outside += kept.let_in;
  kept.let_in = {};
  kept.measured = true;
  kept.measuring = false;
  kept.measured_at = std::chrono::steady_clock::now();
  figures_->recharge(kept);
}

// Has the tenant's outside holding measured again on the ledger's thread
// once its figure is `outside_refresh` old: what a command wrote or removed
// is seen then. No write waits for it. Under the lock.
void DiskLedger::remeasure_when_old_locked(std::string_view tenant) {
  if (!bounds_.measure_outside) return;
  auto it = figures_->tenants.find(tenant);
  if (it == figures_->tenants.end() || !it->second.measured || it->second.measuring) return;
  if (std::chrono::steady_clock::now() - it->second.measured_at < bounds_.outside_refresh) return;
  it->second.measuring = true;
  it->second.let_in = {};
  measures_->pool.submit([this, name = std::string(tenant)] { measure_on_thread(name); });
}

bool DiskLedger::sums_read() const {
  std::lock_guard lock(figures_->mu);
  return figures_->sums_read;
}

void DiskLedger::read_sums(std::vector<std::pair<std::string, std::uint64_t>> sums) {
  {
    std::lock_guard lock(figures_->mu);
    if (figures_->sums_read) return;
    for (auto& [name, bytes] : sums) {
      // A tenant kept already is right: its figure is kept under the
      // store's writer, which the caller holds.
      auto& t = figures_->tenant(name);
      if (t.session_bytes) continue;
      t.session_bytes = bytes;
      figures_->recharge(t);
    }
    figures_->sums_read = true;
  }
  // Finding the tenants that hold folders lists the server's own folders,
  // which is the measuring thread's work, never a request's: it runs there,
  // then measures each tenant not measured yet.
  if (!bounds_.outside_tenants || !bounds_.measure_outside) return;
  measures_->pool.submit([this] {
    name_measuring_thread();
    for (auto& name : bounds_.outside_tenants()) {
      {
        std::lock_guard lock(figures_->mu);
        auto& kept = figures_->tenant(name);
        if (kept.measured || kept.measuring) continue;
        kept.measuring = true;
      }
      measure_on_thread(name);
    }
  });
}

std::optional<std::uint64_t> DiskLedger::session_bytes(std::string_view tenant) const {
  std::lock_guard lock(figures_->mu);
  auto it = figures_->tenants.find(tenant);
  if (it == figures_->tenants.end()) return std::nullopt;
  return it->second.session_bytes;
}

void DiskLedger::keep_session_bytes(std::string_view tenant, std::uint64_t bytes) {
  std::lock_guard lock(figures_->mu);
  auto& t = figures_->tenant(tenant);
  if (t.session_bytes) return;
  t.session_bytes = bytes;
  figures_->recharge(t);
}

void DiskLedger::forget_session_bytes(std::string_view tenant) {
  std::lock_guard lock(figures_->mu);
  auto it = figures_->tenants.find(tenant);
  if (it == figures_->tenants.end()) return;
  it->second.session_bytes.reset();
  figures_->recharge(it->second);
}

void DiskLedger::row_changed(std::string_view tenant, std::uint64_t before, std::uint64_t after) {
  std::lock_guard lock(figures_->mu);
  auto it = figures_->tenants.find(tenant);
  if (it == figures_->tenants.end() || !it->second.session_bytes) return;
  auto& bytes = *it->second.session_bytes;
  bytes = bytes - std::min(bytes, before) + after;
  figures_->recharge(it->second);
}

}  // namespace server_store
