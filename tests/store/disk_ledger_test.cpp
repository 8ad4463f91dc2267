#include "store/disk_ledger.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace server_store {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A disk whose free bytes (and inodes) only a test's writes change: what a
// grant let in leaves it when the test "writes" it.
struct FakeDisk {
  std::atomic<std::uint64_t> free;
  std::uint64_t inodes = 1ull << 40;
  std::function<std::optional<DiskSpace>()> probe() {
    return [this]() -> std::optional<DiskSpace> { return DiskSpace{free.load(), inodes, 4096, 4096}; };
  }
};

LedgerBounds hosted(std::uint64_t floor) {
  LedgerBounds bounds;
  bounds.tenant_quota = 1ull << 50;
  bounds.free_disk_floor = floor;
  return bounds;
}

RoomAsk outside(const std::string& tenant, std::uint64_t bytes, std::uint64_t inodes = 0) {
  RoomAsk ask;
  ask.tenant = tenant;
  ask.disk = DiskUse{bytes, inodes};
  ask.outside = true;
  return ask;
}

// The part by its definition: the greatest L with the other tenants'
// holdings capped at L, plus L for this one and L for a newcomer, within
// the room.
std::uint64_t part_by_search(const std::vector<std::uint64_t>& others, std::uint64_t room) {
  const auto fits = [&](std::uint64_t level) {
    unsigned __int128 filled = 2 * static_cast<unsigned __int128>(level);
    for (std::uint64_t h : others) filled += std::min(h, level);
    return filled <= room;
  };
  std::uint64_t lo = 0;
  std::uint64_t hi = room;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// Tenants asking at one moment for the last room above the floor, each
// writing only once every one of them has been answered (so the kernel's
// figure is read again between a grant and its write): no more is let in
// than the room, and the disk ends at or above its floor.
TEST(DiskLedger, WritesSideBySideNearTheFloorLeaveItAtOrAboveTheFloor) {
  constexpr std::uint64_t kFloor = 256 * kMiB;
  constexpr std::uint64_t kUpload = 4 * kMiB;
  struct Case {
    const char* name;
    std::uint64_t above;
    int tenants;
  };
  const Case cases[] = {
      {"15 uploads, 31.5 MB above", 31'500'000, 15},
      {"39 uploads, 31.5 MB above", 31'500'000, 39},
      {"8 uploads, room for 2", 2 * kUpload + kUpload / 2, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk disk{kFloor + c.above};
    LedgerBounds bounds;
    bounds.free_disk_floor = kFloor;
    DiskLedger ledger("/nowhere", bounds);
    ledger.set_probe(disk.probe());
    std::mutex mu;
    std::condition_variable answered;
    int answers = 0;
    std::atomic<int> let_in{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < c.tenants; ++i) {
      writers.emplace_back([&, i] {
        auto grant = ledger.admit(outside("", kUpload));
        std::unique_lock lock(mu);
        ++answers;
        answered.notify_all();
        answered.wait(lock, [&] { return answers == c.tenants; });
        lock.unlock();
        if (!grant) {
          EXPECT_EQ(grant.error().kind, ErrorKind::kNoRoom) << i;
          return;
        }
        // Another ask in between reads the kernel's figure again.
        (void)ledger.disk_now();
        ++let_in;
        disk.free -= kUpload;
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(static_cast<std::uint64_t>(let_in.load()), c.above / kUpload);
    EXPECT_GE(disk.free.load(), kFloor);
  }
}

// A write that fails gives its room back at once, to the disk and to the
// tenant; one that is done is written, and the next figure holds it.
TEST(DiskLedger, AFailedWriteGivesItsRoomBackAtOnce) {
  constexpr std::uint64_t kFloor = 64 * kMiB;
  FakeDisk disk{kFloor + 10 * kMiB};
  DiskLedger ledger("/nowhere", hosted(kFloor));
  ledger.set_probe(disk.probe());
  auto first = ledger.admit(outside("t", 4 * kMiB));
  ASSERT_TRUE(first);
  EXPECT_EQ(ledger.holding("t")->outside.bytes, 4 * kMiB);
  first->give_back_all();
  EXPECT_EQ(ledger.holding("t")->outside.bytes, 0u);
  EXPECT_EQ(ledger.disk_now()->free_bytes, kFloor + 10 * kMiB);
  {
    auto written = ledger.admit(outside("t", 3 * kMiB));
    ASSERT_TRUE(written);
    disk.free -= 3 * kMiB;
  }
  // Written: counted once, whether or not the figure was read since.
  EXPECT_EQ(ledger.disk_now()->free_bytes, kFloor + 7 * kMiB);
  EXPECT_EQ(ledger.holding("t")->outside.bytes, 3 * kMiB);
}

// A tenant's part is its max-min share of the room, worked out from the
// holdings in order; checked against the definition over holdings that
// come and go.
TEST(DiskLedger, APartIsTheMaxMinLevelOfTheHoldings) {
  constexpr std::uint64_t kFloor = 1024 * kMiB;
  constexpr std::uint64_t kAbove = 3000 * kMiB;
  FakeDisk disk{kFloor + kAbove};
  DiskLedger ledger("/nowhere", hosted(kFloor));
  ledger.set_probe(disk.probe());
  std::minstd_rand random(7);
  std::vector<std::uint64_t> held(200, 0);
  const auto name = [](std::size_t i) { return "t" + std::to_string(i); };
  for (std::size_t i = 0; i < held.size(); ++i) ledger.keep_session_bytes(name(i), 0);
  for (int round = 0; round < 400; ++round) {
    const std::size_t i = random() % held.size();
    // Mostly small holdings, some large and some let go.
    std::uint64_t next = random() % 4 == 0 ? random() % (200 * kMiB) : random() % (64 * 1024);
    if (random() % 10 == 0) next = 0;
    ledger.row_changed(name(i), held[i], next);
    held[i] = next;
    if (round % 20 != 0) continue;
    const DiskSpace left = *ledger.disk_now();
    std::uint64_t room = kAbove;
    for (std::uint64_t h : held) room += h;
    for (std::size_t me : {i, (i + 1) % held.size()}) {
      std::vector<std::uint64_t> others;
      for (std::size_t k = 0; k < held.size(); ++k) {
        if (k != me && held[k] > 0) others.push_back(held[k]);
      }
      SCOPED_TRACE("round " + std::to_string(round) + ", tenant " + std::to_string(me));
      const std::uint64_t expected = part_by_search(others, room);
      const std::uint64_t part = ledger.part_of(name(me), left);
      // Integer division may leave the level a byte short of the search's.
      EXPECT_LE(part, expected);
      EXPECT_GE(part + 1, expected);
    }
  }
}

// Tenants filling their parts one after another never take the disk to
// the floor: each stops at its part or where the room one more tenant's
// equal part needs begins, so a newcomer then stores a session, an upload
// and a chat. The tenant holding most is the first refused.
TEST(DiskLedger, TenantsFillingTheirPartsInTurnLeaveANewcomerRoom) {
  constexpr std::uint64_t kFloor = 256 * kMiB;
  constexpr std::uint64_t kAbove = 2048 * kMiB;
  constexpr std::uint64_t kStep = 256 * 1024;
  for (int tenants : {5, 20}) {
    SCOPED_TRACE(std::to_string(tenants) + " tenants");
    FakeDisk disk{kFloor + kAbove};
    DiskLedger ledger("/nowhere", hosted(kFloor));
    ledger.set_probe(disk.probe());
    std::vector<std::uint64_t> filled;
    for (int t = 0; t < tenants; ++t) {
      const std::string name = "t" + std::to_string(t);
      std::uint64_t mine = 0;
      for (;;) {
        auto grant = ledger.admit(outside(name, kStep));
        if (!grant) {
          EXPECT_EQ(grant.error().kind, ErrorKind::kNoRoom);
          break;
        }
        disk.free -= kStep;
        mine += kStep;
      }
      EXPECT_GT(mine, 0u) << name;
      filled.push_back(mine);
      ASSERT_GT(disk.free.load(), kFloor);
    }
    // Each later tenant stopped at no more than the one before.
    EXPECT_TRUE(std::is_sorted(filled.rbegin(), filled.rend()));
    EXPECT_EQ(filled[0], kAbove / 2);

    // The newcomer: a session's row (with its log's pages), an upload's
    // files and folders, and a chat's folder and row.
    const std::string newcomer = "newcomer";
    RoomAsk session;
    session.tenant = newcomer;
    session.disk = DiskUse{80 * 1024, 0};
    session.row_growth = 1024;
    {
      auto stored = ledger.admit(session);
      ASSERT_TRUE(stored) << stored.error().message;
    }
    ledger.keep_session_bytes(newcomer, 0);
    ledger.row_changed(newcomer, 0, 1024);
    disk.free -= 80 * 1024;
    auto upload = ledger.admit(outside(newcomer, 3 * 4096, 3));
    ASSERT_TRUE(upload) << upload.error().message;
    disk.free -= 3 * 4096;
    auto chat_folder = ledger.admit(outside(newcomer, 4096, 1));
    ASSERT_TRUE(chat_folder) << chat_folder.error().message;
    disk.free -= 4096;
    session.row_growth = 4096;
    auto chat = ledger.admit(session);
    ASSERT_TRUE(chat) << chat.error().message;
    EXPECT_GT(disk.free.load(), kFloor);

    // The first tenant, holding most, is refused a byte more; the newcomer
    // is not.
    EXPECT_FALSE(ledger.admit(outside("t0", 1)));
    EXPECT_TRUE(ledger.admit(outside(newcomer, 1)));
  }
}

// Tenants that each hold next to nothing (an empty folder) leave their
// share to the others: one tenant still writes nearly half the room above
// the floor, far past the room over the tenants holding.
TEST(DiskLedger, ManyTenantsHoldingLittleLeaveTheirShareToOthers) {
  constexpr std::uint64_t kFloor = 256 * kMiB;
  constexpr std::uint64_t kAbove = 80ull * 1024 * kMiB;
  constexpr int kTenants = 100'000;
  FakeDisk disk{kFloor + kAbove};
  DiskLedger ledger("/nowhere", hosted(kFloor));
  ledger.set_probe(disk.probe());
  for (int t = 0; t < kTenants; ++t) {
    auto folder = ledger.admit(outside("t" + std::to_string(t), 4096, 1));
    ASSERT_TRUE(folder) << t;
    disk.free -= 4096;
  }
  const std::uint64_t even = (kAbove + 2 * 4096ull * kTenants) / (kTenants + 1);
  std::uint64_t wrote = 0;
  constexpr std::uint64_t kStep = 1024 * kMiB;
  while (auto grant = ledger.admit(outside("writer", kStep))) {
    disk.free -= kStep;
    wrote += kStep;
  }
  EXPECT_GT(wrote, 1000 * even);
  EXPECT_GE(wrote, kAbove / 2 - 2 * kStep);
  EXPECT_GE(disk.free.load(), kFloor);
}

}  // namespace
}  // namespace server_store
