// Writes a 20 KB file of the user's over itself in place, as the file tools
// do (by name, and beneath the tool's folder), and prints the time of each
// write as a ratio to the floor: a plain open with O_TRUNC, one write and a
// close of the same file, which leaves nothing on a full disk. A second
// floor writes over the old bytes without truncating them first (then cuts
// the rest): the difference from it is what making sure of the room costs
// (the reservation ahead, the bytes written over kept aside). On ext4 the
// O_TRUNC floor starts the data's write-back at close (auto_da_alloc), which
// the in-place writes never do. Usage: in_place_write_bench [FOLDER]
// (default: a fresh folder under /tmp; give one on the disk to measure).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/beneath.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kWrites = 2000;
constexpr int kRounds = 7;

// The best time of one write, over a few rounds of many.
double best_write(const std::function<bool(int)>& write) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWrites; ++i) {
      if (!write(i)) {
        std::fprintf(stderr, "[bench] a write failed\n");
        std::exit(1);
      }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kWrites;
    if (round == 0 || took < best) best = took;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  bool made = false;
  if (argc > 1) {
    root = argv[1];
  } else {
    char pattern[] = "/tmp/in-place-write-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    root = pattern;
    made = true;
  }
  const fs::path file = root / "user-file.txt";
  // Two contents of 20 KB that differ, written in turn, and one a little
  // shorter, so the file is truncated every other write.
  const std::string a(20 * 1024, 'a');
  const std::string b(20 * 1024, 'b');
  const std::string shorter(19 * 1024, 'c');
  const auto content = [&](int i, bool shrink) -> const std::string& {
    if (i % 2 == 0) return a;
    return shrink ? shorter : b;
  };
  auto door = support::Beneath::open(root);
  if (!door) {
    std::fprintf(stderr, "[bench] %s\n", door.error().message.c_str());
    return 1;
  }

  for (bool shrink : {false, true}) {
    const double floor = best_write([&](int i) {
      support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      return fd && support::write_fully(fd.get(), content(i, shrink)) && ::close(fd.release()) == 0;
    });
    const double over = best_write([&](int i) {
      const std::string& text = content(i, shrink);
      support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
      return fd && support::write_fully(fd.get(), text) && ::ftruncate(fd.get(), static_cast<off_t>(text.size())) == 0 &&
             ::close(fd.release()) == 0;
    });
    const double by_name =
        best_write([&](int i) { return support::write_file_in_place(file, content(i, shrink)).has_value(); });
    const double beneath =
        best_write([&](int i) { return door->write_in_place("user-file.txt", content(i, shrink)).has_value(); });
    std::printf("20 KB %s:\n", shrink ? "and 19 KB in turn" : "over 20 KB");
    std::printf("  floor (O_TRUNC, write, close): %.2f us\n", floor * 1e6);
    std::printf("  written over, not truncated:   %.2f us, %.2fx the floor\n", over * 1e6, over / floor);
    std::printf("  in place, by name:             %.2f us, %.2fx the floor, %.2fx written over\n", by_name * 1e6,
                by_name / floor, by_name / over);
    std::printf("  in place, beneath the folder:  %.2f us, %.2fx the floor, %.2fx written over\n", beneath * 1e6,
                beneath / floor, beneath / over);
  }
  // Over a file with a hole: each write lands on 16 KB the disk has not
  // given yet (punched before every write, the floor's too), which the
  // in-place write maps and reserves first.
  const auto holed = [&] {
    support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, 16 * 1024) == 0;
  };
  const double hole_floor = best_write([&](int i) {
    if (!holed()) return false;
    support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return fd && support::write_fully(fd.get(), content(i, false)) && ::close(fd.release()) == 0;
  });
  const double hole_in_place =
      best_write([&](int i) { return holed() && support::write_file_in_place(file, content(i, false)).has_value(); });
  std::printf("20 KB over 20 KB with a 16 KB hole:\n");
  std::printf("  floor (punch, O_TRUNC, write, close): %.2f us\n", hole_floor * 1e6);
  std::printf("  punch, in place by name:              %.2f us, %.2fx the floor\n", hole_in_place * 1e6,
              hole_in_place / hole_floor);
  if (made) fs::remove_all(root);
  return 0;
}
