#include "store/disk_ledger.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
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
  std::atomic<std::uint64_t> inodes{1ull << 40};
  std::uint64_t inode_bytes = 4096;
  std::function<std::optional<DiskSpace>()> probe() {
    return [this]() -> std::optional<DiskSpace> {
      return DiskSpace{free.load(), inodes.load(), 4096, inode_bytes};
    };
  }
  void write(const DiskUse& use) {
    free -= use.bytes;
    inodes -= use.inodes;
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

// The store's row writes as it asks for them: the log's frames and their
// copy against the floor, the row's growth for its tenant, and what
// copying the log's earlier writes into the store's file will add. Rows
// written through the log take the disk only when it is copied: until
// then the disk's figure does not move and the log's pending copy grows.
struct Rows {
  static constexpr std::uint64_t kDisk = 80 * 1024;
  DiskLedger& ledger;
  FakeDisk& disk;
  bool through_log = false;
  std::uint64_t log_pending = 0;

  Result<RoomGrant> write(const std::string& tenant, std::uint64_t growth) {
    RoomAsk ask;
    ask.tenant = tenant;
    ask.disk = DiskUse{kDisk, 0};
    ask.row_growth = growth;
    ask.log_pending = log_pending;
    auto grant = ledger.admit(ask);
    if (!grant) return grant;
    ledger.keep_session_bytes(tenant, 0);
    ledger.row_changed(tenant, 0, growth);
    if (through_log) {
      log_pending += growth;
    } else {
      disk.free -= growth;
    }
    return grant;
  }
  // A write outside the store (a file, an upload), asked as the store asks
  // it: with what the log will copy as it last found it.
  Result<RoomGrant> outside_write(const std::string& tenant, const DiskUse& use) {
    RoomAsk ask = outside(tenant, use.bytes, use.inodes);
    ask.log_pending = log_pending;
    auto grant = ledger.admit(ask);
    if (grant) disk.write(use);
    return grant;
  }
  // What stays free once the log is copied.
  std::uint64_t free_after_copy() const { return disk.free.load() - log_pending; }
};

// Tenants filling their parts one after another, with uploads or with
// session rows the store's log holds uncopied, stop where the free room
// above the floor is one more tenant's equal part; then a newcomer and a
// tenant holding one small session each store a session, an upload and a
// chat, within a newcomer's share of that room. The tenant holding most is
// refused, and the disk never reaches its floor.
TEST(DiskLedger, TenantsFillingTheirPartsInTurnLeaveRoomForWhoeverHoldsLittle) {
  constexpr std::uint64_t kFloor = 256 * kMiB;
  constexpr std::uint64_t kRoom = 300'000'000;
  constexpr std::uint64_t kStep = 16 * 1024;
  constexpr std::uint64_t kUpload = 64 * 1024;
  struct Case {
    int fillers;
    bool rows_through_log;
  };
  const Case cases[] = {{5, false}, {12, false}, {20, false}, {39, false}, {12, true}, {39, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fillers) + (c.rows_through_log ? " fillers of rows in the log" : " fillers"));
    FakeDisk disk{kFloor + kRoom};
    DiskLedger ledger("/nowhere", hosted(kFloor));
    ledger.set_probe(disk.probe());
    Rows rows{ledger, disk};
    ASSERT_TRUE(rows.write("light", 1024));
    rows.through_log = c.rows_through_log;
    // What the tenants hold and what is free above the floor make the room
    // whatever is written: it stays the room the fillers started with.
    const std::uint64_t room = kRoom;
    for (int t = 0; t < c.fillers; ++t) {
      const std::string name = "t" + std::to_string(t);
      std::uint64_t mine = 0;
      for (;;) {
        auto grant = c.rows_through_log ? rows.write(name, kStep) : rows.outside_write(name, DiskUse{kStep, 0});
        if (!grant) {
          EXPECT_EQ(grant.error().kind, ErrorKind::kNoRoom);
          break;
        }
        mine += kStep;
      }
      ASSERT_GT(mine, 0u) << name;
      // The room kept: one more tenant's equal part, the light tenant and
      // the fillers holding.
      const std::uint64_t holders = t + 2;
      ASSERT_GE(rows.free_after_copy(), kFloor + room / (holders + 2)) << name;
    }
    // The last filler stopped at the kept room, not short of it (but for
    // what the store's writes since the kernel was last asked hold back).
    const std::uint64_t holders = c.fillers + 1;
    EXPECT_LT(rows.free_after_copy(), kFloor + room / (holders + 2) + Rows::kDisk + kStep + kDiskFigureBytes);
    // What a newcomer may hold of the kept room, the newcomer counted.
    ASSERT_LE(Rows::kDisk + kUpload + 4096 + 4096, room / ((holders + 3) * (holders + 4)));

    // The tenant holding little first: the room was kept with it counted.
    for (const char* who : {"light", "newcomer"}) {
      SCOPED_TRACE(who);
      auto session = rows.write(who, 1024);
      ASSERT_TRUE(session) << session.error().message;
      auto upload = rows.outside_write(who, DiskUse{kUpload, 3});
      ASSERT_TRUE(upload) << upload.error().message;
      auto chat_folder = rows.outside_write(who, DiskUse{4096, 1});
      ASSERT_TRUE(chat_folder) << chat_folder.error().message;
      auto chat = rows.write(who, 4096);
      ASSERT_TRUE(chat) << chat.error().message;
    }
    // The tenant holding most is refused: past its part now.
    auto most = rows.outside_write("t0", DiskUse{kStep, 0});
    ASSERT_FALSE(most);
    EXPECT_NE(most.error().message.find("part of the server's disk is full"), std::string::npos)
        << most.error().message;
    EXPECT_GE(rows.free_after_copy(), kFloor);
  }
}

// Bytes and inodes are apart: a tenant's chains of folders and empty files
// hold many inodes and few bytes, which costs the others none of their
// bytes. On a disk of 16 KiB per inode, one tenant's turn makes two chains
// of 1,000 folders and 30 empty files; then another tenant stores a
// session, an upload and a chat. One that makes empty files until refused
// stops at its part of the inodes, the refusal naming them, and the other
// tenant's part of the bytes is what it would be without them.
TEST(DiskLedger, FoldersAndEmptyFilesHoldInodesNotTheOthersBytes) {
  constexpr std::uint64_t kFloor = 256 * kMiB;
  constexpr std::uint64_t kInodeBytes = 16 * 1024;
  constexpr std::uint64_t kFloorInodes = kFloor / kInodeBytes;
  constexpr std::uint64_t kInodeRoom = 27'000;
  constexpr std::uint64_t kChain = 2 * 1000 + 4 + 30;
  const auto start = [&](FakeDisk& disk, DiskLedger& ledger) {
    disk.inodes = kFloorInodes + kInodeRoom;
    disk.inode_bytes = kInodeBytes;
    ledger.set_probe(disk.probe());
  };
  const auto other_writes = [](DiskLedger& ledger, FakeDisk& disk, const std::string& who) {
    RoomAsk session;
    session.tenant = who;
    session.disk = DiskUse{80 * 1024, 0};
    session.row_growth = 1024;
    auto stored = ledger.admit(session);
    ASSERT_TRUE(stored) << stored.error().message;
    ledger.keep_session_bytes(who, 0);
    ledger.row_changed(who, 0, 1024);
    disk.free -= 1024;
    for (const DiskUse use : {DiskUse{3 * 4096 + 4096, 4}, DiskUse{4096, 1}}) {
      auto made = ledger.admit(outside(who, use.bytes, use.inodes));
      ASSERT_TRUE(made) << made.error().message;
      disk.write(use);
    }
    session.row_growth = 4096;
    auto chat = ledger.admit(session);
    ASSERT_TRUE(chat) << chat.error().message;
  };
  {
    SCOPED_TRACE("deep chains, 12 MiB free above the floor after them");
    FakeDisk disk{kFloor + 12 * kMiB + (kChain - 30) * 4096};
    DiskLedger ledger("/nowhere", hosted(kFloor));
    start(disk, ledger);
    for (std::uint64_t i = 0; i < kChain; ++i) {
      const DiskUse one = i < kChain - 30 ? DiskUse{4096, 1} : DiskUse{0, 1};
      auto made = ledger.admit(outside("deep", one.bytes, one.inodes));
      ASSERT_TRUE(made) << i << ": " << made.error().message;
      disk.write(one);
    }
    EXPECT_EQ(ledger.holding("deep")->inodes, kChain);
    other_writes(ledger, disk, "other");
  }
  {
    SCOPED_TRACE("empty files until refused");
    FakeDisk disk{kFloor + 100 * kMiB};
    DiskLedger ledger("/nowhere", hosted(kFloor));
    start(disk, ledger);
    std::uint64_t made = 0;
    for (;;) {
      auto file = ledger.admit(outside("files", 0, 1));
      if (!file) {
        EXPECT_NE(file.error().message.find("part of the server's disk is full"), std::string::npos);
        EXPECT_NE(file.error().message.find("files and folders"), std::string::npos) << file.error().message;
        break;
      }
      disk.write(DiskUse{0, 1});
      ++made;
    }
    EXPECT_EQ(made, kInodeRoom / 2);
    other_writes(ledger, disk, "other");
    // Its bytes' part: half the room, the others holding none of the
    // bytes but its own session.
    const DiskSpace left = *ledger.disk_now();
    const auto held = ledger.holding("other");
    const std::uint64_t byte_room = left.free_bytes - kFloor + held->bytes;
    const std::uint64_t part = ledger.part_of("other", left);
    EXPECT_LE(part, byte_room / 2);
    EXPECT_GE(part + 1, byte_room / 2);
    // Its inodes' part: about half theirs, the other tenant's few beside.
    const std::uint64_t files_part = ledger.part_of("files", left, DiskResource::kInodes);
    EXPECT_LE(files_part, kInodeRoom / 2);
    EXPECT_GE(files_part + 10, kInodeRoom / 2);
  }
}

// An amount as the refusals write it, in bytes.
double amount_of(const std::string& number, const std::string& unit) {
  const double n = std::stod(number);
  if (unit == "GiB") return n * (1 << 30);
  if (unit == "MiB") return n * (1 << 20);
  return n;
}

// Every refusal for room names what is short (bytes or files and folders)
// and never says more is kept than is free.
TEST(DiskLedger, ARefusalNamesTheResourceThatIsShort) {
  constexpr std::uint64_t kFloor = 64 * kMiB;
  constexpr std::uint64_t kFloorInodes = kFloor / 4096;
  // Three tenants fill their parts of the resource in turn, the last
  // stopping at the room kept, and it asks once more. With `light`, ten
  // tenants holding a little from the start then grow, each within its
  // share, until less is free than is kept.
  const auto kept_room = [&](DiskResource r, bool light) {
    FakeDisk disk{kFloor + 60 * kMiB};
    disk.inodes = kFloorInodes + 60'000;
    DiskLedger ledger("/nowhere", hosted(kFloor));
    ledger.set_probe(disk.probe());
    const bool bytes = r == DiskResource::kBytes;
    const DiskUse small = bytes ? DiskUse{16 * 1024, 0} : DiskUse{0, 1};
    const auto write = [&](const std::string& who, const DiskUse& use) {
      const bool let_in = ledger.admit(outside(who, use.bytes, use.inodes)).has_value();
      if (let_in) disk.write(use);
      return let_in;
    };
    for (int n = 0; light && n < 10; ++n) EXPECT_TRUE(write("n" + std::to_string(n), small));
    // Steps that leave the last a little over the room kept.
    const DiskUse step = bytes ? DiskUse{300 * 1024, 0} : DiskUse{0, 70};
    for (const char* who : {"a", "b", "c"}) {
      while (write(who, step)) {
      }
    }
    for (int n = 0; light && n < 10; ++n) {
      while (write("n" + std::to_string(n), small)) {
      }
    }
    auto refused = ledger.admit(outside("c", step.bytes, step.inodes));
    return refused ? Error{"let in"} : refused.error();
  };
  struct Case {
    const char* name;
    std::function<Error()> refuse;
    std::vector<const char*> says;
    const char* never;
  };
  const Case cases[] = {
      {"bytes below the floor",
       [&] {
         FakeDisk disk{kFloor + kMiB};
         DiskLedger ledger("/nowhere", hosted(kFloor));
         ledger.set_probe(disk.probe());
         return ledger.admit(outside("", 2 * kMiB)).error();
       },
       {"the server's disk is nearly full", "free space"},
       "files and folders"},
      // What is free would take the write; the room the store's log may
      // still grow into, counted as taken, decides it.
      {"bytes below the floor for the log's room",
       [&] {
         FakeDisk disk{kFloor + 10 * kMiB};
         DiskLedger ledger("/nowhere", hosted(kFloor));
         ledger.set_probe(disk.probe());
         RoomAsk ask = outside("", 2 * kMiB);
         ask.log_pending = 32 * kMiB;
         ask.log_room = 32 * kMiB;
         auto refused = ledger.admit(ask);
         return refused ? Error{"let in"} : refused.error();
       },
       {"the server's disk is nearly full: 10.0 MiB is free beyond the 64.0 MiB kept free",
        "the room the store's log may still grow into (32.0 MiB", "is counted as taken"},
       "free space is nearly gone"},
      {"inodes below the floor",
       [&] {
         FakeDisk disk{kFloor + 100 * kMiB};
         disk.inodes = kFloorInodes + 2;
         DiskLedger ledger("/nowhere", hosted(kFloor));
         ledger.set_probe(disk.probe());
         return ledger.admit(outside("t", 0, 3)).error();
       },
       {"the server's disk is nearly full", "files and folders"},
       "free space"},
      {"past its part of the bytes",
       [&] {
         FakeDisk disk{kFloor + 10 * kMiB};
         DiskLedger ledger("/nowhere", hosted(kFloor));
         ledger.set_probe(disk.probe());
         EXPECT_TRUE(ledger.admit(outside("t", 5 * kMiB)));
         disk.free -= 5 * kMiB;
         return ledger.admit(outside("t", 1)).error();
       },
       {"part of the server's disk is full", "hold 5.0 MiB of the 5.0 MiB"},
       "files and folders"},
      {"past its part of the inodes",
       [&] {
         FakeDisk disk{kFloor + 100 * kMiB};
         disk.inodes = kFloorInodes + 1000;
         DiskLedger ledger("/nowhere", hosted(kFloor));
         ledger.set_probe(disk.probe());
         EXPECT_TRUE(ledger.admit(outside("t", 0, 500)));
         disk.write(DiskUse{0, 500});
         return ledger.admit(outside("t", 0, 1)).error();
       },
       {"part of the server's disk is full", "are 500 files and folders of the 500 files and folders"},
       "hold"},
      {"into the bytes kept", [&] { return kept_room(DiskResource::kBytes, false); },
       {"shared and nearly full", "is free, and the last"}, "files and folders"},
      {"into the bytes kept, tenants holding little in them", [&] { return kept_room(DiskResource::kBytes, true); },
       {"shared and nearly full", "is free, and all of it is kept"}, "files and folders"},
      {"into the inodes kept", [&] { return kept_room(DiskResource::kInodes, false); },
       {"shared and nearly full", "more files and folders can be made, and the last"}, "is free"},
      {"into the inodes kept, tenants holding few in them", [&] { return kept_room(DiskResource::kInodes, true); },
       {"shared and nearly full", "more files and folders can be made, and all of them are kept"}, "is free"},
  };
  const std::regex kept_bytes(R"(([0-9.]+) (bytes|MiB|GiB) is free, and the last ([0-9.]+) (bytes|MiB|GiB))");
  const std::regex kept_inodes(R"(([0-9]+) more files and folders can be made, and the last ([0-9]+))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error why = c.refuse();
    EXPECT_EQ(why.kind, ErrorKind::kNoRoom) << why.message;
    for (const char* part : c.says) EXPECT_NE(why.message.find(part), std::string::npos) << why.message;
    EXPECT_EQ(why.message.find(c.never), std::string::npos) << why.message;
    std::smatch m;
    if (std::regex_search(why.message, m, kept_bytes)) {
      EXPECT_LE(amount_of(m[3], m[4]), amount_of(m[1], m[2])) << why.message;
    }
    if (std::regex_search(why.message, m, kept_inodes)) {
      EXPECT_LT(std::stoull(m[2]), std::stoull(m[1])) << why.message;
    }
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
