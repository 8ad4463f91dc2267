/*
 * Runs read_file, write_file, edit_file and normalize_path on real files in a temporary workspace
 * and compares content, metadata and exact error texts. The tests use root_ and put from the
 * fixture's base, and a relative path given to a tool resolves against root_. Most tests walk a
 * table of cases, writing the input file afresh where a case before it could have changed it.
 * Several run the same cases twice, with a null Beneath pointer (by name) and with one opened on
 * root_, and expect the same answers from both. The tests of refusals also look at the file
 * afterwards, since an error must leave it as it was.
 */
#include "exec/file_ops.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <tuple>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hosted_workspace.hpp"
#include "in_child.hpp"
#include "scratch_disk.hpp"
#include "support/beneath.hpp"
#include "support/json_write.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public testing_support::HostedWorkspaceTest {
 protected:
  FileOpsTest() : HostedWorkspaceTest("tarvik-file-ops-test") {}

  // Binary mode hands back the bytes as they lie on disk. A file that cannot be opened gives an
  // empty string rather than a failure, so a comparison with non-empty text is what shows a
  // missing file.
  std::string get(const std::string& name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Follows symbolic links, so for a link this is the mode of its target. The struct starts
  // zeroed, so a failed stat gives 0, which differs from each mode the tests expect.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits,
    // so the result compares directly with a value such as 0600.
    return st.st_mode & 07777;
  }
};

// The offset counts lines to skip from zero, while start_line counts from one: offset 1 with limit
// 1 on "a\nb\nc\n" gives "b" with start_line 2. A newline ends a line rather than opening another,
// so that text has three lines, and the returned content has no newline after its last line.
TEST_F(FileOpsTest, ReadSelectsLines) {
  // The largest limit there is: added to offset 1 in plain unsigned arithmetic it would wrap to 0
  // and select nothing, where the case expects both remaining lines.
  constexpr auto kAll = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> offset, limit;
    std::string content;
    std::size_t num_lines, start_line, total_lines;
  };
  // An offset past the end is no error. It is clamped to the line count, so offset 5 on three
  // lines gives no content and start_line 4, the same as offset 3. The text "a\n\n" holds the
  // lines "a" and "", which join to "a\n" and count as two.
  const Case cases[] = {
      {"crlf lines come back joined by lf", "l1\r\nl2\r\n", {}, {}, "l1\nl2", 2, 1, 2},
      {"empty file", "", {}, {}, "", 0, 1, 0},
      {"offset past the end", "a\nb\nc", 5, {}, "", 0, 4, 3},
      {"offset at the end", "a\nb\nc\n", 3, 2, "", 0, 4, 3},
      {"limit past the end", "a\nb\nc", 2, 5, "c", 1, 3, 3},
      {"offset and limit", "a\nb\nc\n", 1, 1, "b", 1, 2, 3},
      {"limit zero", "a\nb\nc\n", {}, 0, "", 0, 1, 3},
      {"huge limit saturates", "a\nb\nc\n", 1, kAll, "b\nc", 2, 2, 3},
      {"blank line kept, no empty last line", "a\n\n", {}, {}, "a\n", 2, 1, 2},
      {"lone cr at the end stays", "x\r", {}, {}, "x\r", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("f.txt", c.text);
    auto r = read_file("f.txt", c.offset, c.limit);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->file, (TextFilePayload{(root_ / "f.txt").string(), c.content, c.num_lines, c.start_line,
                                        c.total_lines}));
  }
}

TEST_F(FileOpsTest, ReadErrors) {
  // The byte 0xff cannot occur in UTF-8, so the read has to fail on the whole file although the
  // two characters before it are fine.
  put("bad.txt", "ok\xff\n");
  fs::create_directories(root_ / "dir");
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"missing.txt", "No such file or directory (os error 2)"},
      {"bad.txt", "stream did not contain valid UTF-8"},
      {"dir", "Is a directory (os error 21)"},
  };
  auto door = support::Beneath::open(root_);
  ASSERT_TRUE(door) << door.error().message;
  for (const auto& c : cases) {
    // The null pointer stands for the plain way by path name. Both ways must give the same
    // message, so a caller cannot tell from an error which one was used.
    for (const support::Beneath* through : std::array<const support::Beneath*, 2>{nullptr, &*door}) {
      SCOPED_TRACE(std::string(c.path) + (through ? " beneath the folder" : " by name"));
      auto r = read_file(c.path, std::nullopt, std::nullopt, through);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// Runs `op` on a thread (which has no hosted context: paths must be
// absolute). An op still blocked on the named pipe `fifo` after
// thirty seconds (far more than a loaded machine needs for a call that does
// not wait) fails the test, and is then freed by opening the pipe from this
// side, so the fault shows as a failure instead of a hung run.
template <class Op>
auto without_waiting_on(const fs::path& fifo, Op op) {
  // The launch policy matters: a deferred task would not start until get(), so wait_for would
  // report it as deferred instead of timing out, and op would then block this thread.
  auto running = std::async(std::launch::async, op);
  if (running.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
    ADD_FAILURE() << "the call waited on the named pipe";
    // Opening for both reading and writing supplies whichever end the stuck call lacks, so it
    // frees a blocked reader and a blocked writer alike. O_NONBLOCK keeps this side from waiting
    // in turn.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    // Holds both ends open long enough for the freed call to get through its own open. Closing
    // afterwards gives a reader its end of file.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fd >= 0) ::close(fd);
  }
  // Waits for op to end and passes on its result or its exception. It has to come after the pipe
  // is opened above, or a stuck op would block here for good.
  return running.get();
}

TEST_F(FileOpsTest, NonRegularFilesAreRefusedWithoutWaiting) {
  // A writer freed by the test above would write into a pipe nobody reads.
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path fifo = root_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> op;  // the error text, none on success
  };
  // The three tools return different result types. This folds each into an optional error text so
  // that one table can hold them all; a success becomes nullopt and fails the comparison below.
  const auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().message;
  };
  const Case cases[] = {
      {"read a pipe", [&] { return error_of(read_file(fifo, std::nullopt, std::nullopt)); }},
      {"read a pipe through a link",
       [&] {
         // Made inside the op, so it runs on the worker thread, and once, because each case runs
         // once. A second run would throw, as the link would already exist.
         fs::create_symlink(fifo, root_ / "link-to-pipe");
         return error_of(read_file(root_ / "link-to-pipe", std::nullopt, std::nullopt));
       }},
      {"write a pipe", [&] { return error_of(write_file(fifo, "data")); }},
      {"edit a pipe", [&] { return error_of(edit_file(fifo, "a", "b", false)); }},
      {"read a device", [&] { return error_of(read_file("/dev/null", std::nullopt, std::nullopt)); }},
      {"write a device", [&] { return error_of(write_file("/dev/null", "data")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_waiting_on(fifo, c.op), "not a regular file");
  }
  // The pipe is left as it was, never replaced by a regular file.
  struct stat st {};
  // lstat does not follow links, so a symbolic link put in the pipe's place would be seen as such.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Links are resolved before ".." is applied: "link" leads to real, ".." goes from there to root_,
// and the second "link" leads to real again. A link as the last component is resolved too, and a
// path that does not exist is an error rather than a cleaned-up string.
TEST_F(FileOpsTest, NormalizeResolvesLinksAndDots) {
  put("real/f.txt", "x");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  auto p = normalize_path("link/../link/./f.txt");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, root_ / "real" / "f.txt");
  auto abs = normalize_path(root_ / "link");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, root_ / "real");
  auto missing = normalize_path("nope/f.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(FileOpsTest, WriteCreatesThenUpdates) {
  // Neither t nor t/a exists yet, so this also shows that missing parent folders are created.
  auto created = write_file("t/a/b.txt", "x\ny\n");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(get("t/a/b.txt"), "x\ny\n");
  EXPECT_EQ(created->type, "create");
  EXPECT_EQ(created->file_path, (root_ / "t/a/b.txt").string());
  EXPECT_EQ(created->original_file, std::nullopt);
  // The numbers are old start, old line count, new start and new line count. A new file has no old
  // lines, so its two lines make one hunk of 1, 0, 1, 2.
  EXPECT_EQ(created->structured_patch, (std::vector<StructuredPatchHunk>{{1, 0, 1, 2, {"+x", "+y"}}}));

  // Writing identical text still counts as an update and returns the old text, but with nothing
  // changed the patch has no hunks.
  auto again = write_file(root_ / "t/a/b.txt", "x\ny\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, "update");
  EXPECT_EQ(again->original_file, "x\ny\n");
  EXPECT_TRUE(again->structured_patch.empty());
}

TEST_F(FileOpsTest, WriteOverNonTextCountsAsCreate) {
  // These bytes are not valid UTF-8, so there is no old text to return or to diff against. The
  // answer is that of a new file, although the bytes on disk are replaced.
  put("bin.dat", "\xff\xfe");
  auto r = write_file("bin.dat", "a\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "create");
  EXPECT_EQ(r->original_file, std::nullopt);
  EXPECT_EQ(r->structured_patch, (std::vector<StructuredPatchHunk>{{1, 0, 1, 1, {"+a"}}}));
  EXPECT_EQ(get("bin.dat"), "a\n");
}

TEST_F(FileOpsTest, WriteKeepsModeAndLinksAndLeavesNoTempFile) {
  put("secret.txt", "old\n");
  ::chmod((root_ / "secret.txt").c_str(), 0600);
  fs::create_symlink(root_ / "secret.txt", root_ / "alias.txt");

  // Written through the link: the answer names the target, and the link itself must survive.
  // Renaming a new file over alias.txt would turn the link into a regular file and leave
  // secret.txt with its old text.
  auto r = write_file("alias.txt", "new\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->file_path, (root_ / "secret.txt").string());
  EXPECT_EQ(get("secret.txt"), "new\n");
  EXPECT_TRUE(fs::is_symlink(root_ / "alias.txt"));
  EXPECT_EQ(mode_of(root_ / "secret.txt"), 0600u);
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort below. Comparing the full list catches a
  // leftover file under whatever name it has.
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alias.txt", "secret.txt"}));
}

// The user's file is written through its own inode: a hard link sees the
// new text, and owner, mode and inode number stay.
TEST_F(FileOpsTest, WriteAndEditKeepHardLinks) {
  struct Case {
    const char* name;
    std::function<bool()> run;
    const char* after;
  };
  const Case cases[] = {
      {"write", [] { return write_file("f.txt", "written\n").has_value(); }, "written\n"},
      {"edit", [] { return edit_file("f.txt", "old", "edited", false).has_value(); }, "edited\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names must go before each case. The case before leaves them sharing one inode, and
    // create_hard_link throws if link.txt exists. On the first pass neither is there, and remove
    // just returns false.
    fs::remove(root_ / "f.txt");
    fs::remove(root_ / "link.txt");
    put("f.txt", "old\n");
    ::chmod((root_ / "f.txt").c_str(), 0640);
    fs::create_hard_link(root_ / "f.txt", root_ / "link.txt");
    struct stat before {};
    ASSERT_EQ(::stat((root_ / "f.txt").c_str(), &before), 0);

    ASSERT_TRUE(c.run());
    EXPECT_EQ(get("link.txt"), c.after);
    EXPECT_EQ(get("f.txt"), c.after);
    struct stat after {};
    ASSERT_EQ(::stat((root_ / "f.txt").c_str(), &after), 0);
    // The same inode number together with a link count of 2 shows that the text was written in
    // place; a new file moved over the name would have its own inode and a count of 1.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(mode_of(root_ / "f.txt"), 0640u);
  }
}

// On a disk with no block left, a write or an edit that needs more room
// fails before the file is touched, by name and beneath the tool's folder
// alike, and the tool says the file was left as it was.
TEST_F(FileOpsTest, OnAFullDiskAFailedWriteOrEditLeavesTheFileUnchanged) {
  // A small disk of its own can be filled without touching the machine's. Where it cannot be
  // mounted the test is skipped, not failed.
  auto [disk, why] = testing_support::ScratchDisk::mount(root_ / "disk", "tmpfs", "size=1m");
  if (!disk) GTEST_SKIP() << why;
  const fs::path file = disk->path() / "f.txt";
  const std::string big(64 * 1024, 'n');
  struct Case {
    const char* name;
    std::string before;
    off_t sparse_size;  // a hole after `before` up to this size, which writing into needs room for
    std::function<std::optional<std::string>(const support::Beneath*)> run;  // the error, none on success
  };
  const auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().message;
  };
  // The second case is the subtle one: 32 KiB is less than the file's 256 KiB, so comparing
  // lengths would suggest that there is room. Beyond its first bytes the file is a hole with no
  // blocks behind it, so writing there still needs space.
  const Case cases[] = {
      {"write, longer", "old\n", 0, [&](const support::Beneath* door) { return error_of(write_file(file, big, door)); }},
      {"write, shorter over a hole", "head\n", 256 * 1024,
       [&](const support::Beneath* door) { return error_of(write_file(file, std::string(32 * 1024, 'n'), door)); }},
      {"edit, growing", "alpha\n", 0,
       [&](const support::Beneath* door) { return error_of(edit_file(file, "alpha", big, false, door)); }},
  };
  // Opened on root_ rather than on the disk, so the way to the file crosses into the mounted disk.
  auto door = support::Beneath::open(root_);
  ASSERT_TRUE(door) << door.error().message;
  const support::Beneath* const ways[] = {nullptr, &*door};
  for (const support::Beneath* way : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (way ? ", beneath the folder" : ", by name"));
      // The order of these steps matters. The disk is still full from the round before, so the
      // files are removed first to give put a block to write to, and fill comes last, once the
      // file has its final shape.
      fs::remove(file);
      fs::remove(disk->path() / ".filler");
      put("disk/f.txt", c.before);
      if (c.sparse_size > 0) {
        // Growing a file by truncate adds length without blocks, so the added part reads as zeros.
        ASSERT_EQ(::truncate(file.c_str(), c.sparse_size), 0);
      }
      // Taken after the truncate, so the comparison at the end covers the zeros of the hole as
      // well as the text.
      const std::string before = get("disk/f.txt");
      ASSERT_TRUE(disk->fill());
      EXPECT_EQ(c.run(way), "No space left on device (os error 28); the file was left unchanged");
      EXPECT_EQ(get("disk/f.txt"), before);
    }
  }
}

TEST_F(FileOpsTest, WriteBelowAFileFails) {
  put("plain", "x");
  // The parent "plain" is a regular file, so no folder can be made or entered below it. The second
  // write aims at an existing folder and gets a different error.
  auto r = write_file("plain/sub/f.txt", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
  auto into_dir = write_file(root_, "y");
  ASSERT_FALSE(into_dir);
  EXPECT_EQ(into_dir.error().message, "Is a directory (os error 21)");
}

TEST_F(FileOpsTest, EditReplacesFirstOrAll) {
  struct Case {
    const char* name;
    std::string before;
    std::string old_string, new_string;
    bool all;
    std::string after;
  };
  // Matches do not overlap: "aa" in "aaaa" is found at 0 and 2, not at 1, which gives "bb". An
  // empty old_string matches at character borders: "aé" has three, though it is three bytes long,
  // and inserting at each byte would split the é.
  const Case cases[] = {
      {"first of three", "x x x\n", "x", "y", false, "y x x\n"},
      {"all three", "x x x\n", "x", "y", true, "y y y\n"},
      {"all without overlap", "aaaa", "aa", "b", true, "bb"},
      {"empty text goes first", "ab", "", "N", false, "Nab"},
      {"empty text at every character", "aé", "", "N", true, "NaNéN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("e.txt", c.before);
    auto r = edit_file("e.txt", c.old_string, c.new_string, c.all);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(get("e.txt"), c.after);
    EXPECT_EQ(r->original_file, c.before);
    EXPECT_EQ(r->old_string, c.old_string);
    EXPECT_EQ(r->new_string, c.new_string);
    EXPECT_EQ(r->replace_all, c.all);
    // The patch in the answer must be the one make_patch gives for the two texts, so the tool's
    // own diff cannot drift from it.
    EXPECT_EQ(r->structured_patch, make_patch(c.before, c.after));
  }
}

TEST_F(FileOpsTest, EditRefusalsLeaveTheFileAlone) {
  put("e.txt", "alpha\n");
  ::chmod((root_ / "e.txt").c_str(), 0640);
  struct Case {
    const char* name;
    const char* path;
    std::string old_string, new_string;
    const char* message;
  };
  // The first case fixes the order of the checks: "zzz" is not in the file either, but equal
  // strings are reported before the file is searched.
  const Case cases[] = {
      {"same text, even when absent", "e.txt", "zzz", "zzz", "old_string and new_string must differ"},
      {"absent", "e.txt", "beta", "gamma", "old_string not found in file"},
      {"case matters", "e.txt", "ALPHA", "x", "old_string not found in file"},
      {"missing file", "none.txt", "a", "b", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = edit_file(c.path, c.old_string, c.new_string, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(get("e.txt"), "alpha\n");
  }
  // After the refusals an edit still succeeds, and replacing the text keeps the mode set at the
  // start.
  ASSERT_TRUE(edit_file("e.txt", "alpha", "beta", false));
  EXPECT_EQ(mode_of(root_ / "e.txt"), 0640u);
}

// What a file looks like from outside: a tool that leaves it alone keeps
// all of it.
struct FileLook {
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;
  // Holds at most the first 4096 bytes, which keeps the comparison cheap for the very large files
  // below. A change further in has to show in the size or the modification time.
  std::string head;
  bool operator==(const FileLook&) const = default;
};

FileLook look_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer ends the read early; cutting to the count read removes the zero
  // padding, which would otherwise look like content.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return {static_cast<std::uintmax_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, head};
}

// write_file and edit_file answer with the old text and its patch: a file
// past the bound they hold is refused before a byte of it is read, by name
// and beneath the folder alike, and left as it was. One of text at the
// bound is still changed. read_file peeks at its head, and refuses only lines that
// come to more than the bound.
TEST_F(FileOpsTest, WriteAndEditRefuseAFileLargerThanTheyHold) {
  const std::string head = "alpha\nbeta\n";
  auto door = support::Beneath::open(root_);
  ASSERT_TRUE(door) << door.error().message;
  const std::string over = std::to_string(kFileToolMaxBytes + 1);
  const std::string bound = std::to_string(kFileToolMaxBytes);
  for (const support::Beneath* through : std::array<const support::Beneath*, 2>{nullptr, &*door}) {
    SCOPED_TRACE(through ? "beneath the folder" : "by name");
    put("big.txt", head);
    // One byte past the bound, the smallest size that must be refused. The added part is a hole
    // that reads as zeros.
    ASSERT_EQ(::truncate((root_ / "big.txt").c_str(), static_cast<off_t>(kFileToolMaxBytes + 1)), 0);
    const FileLook before = look_at(root_ / "big.txt");

    auto written = write_file("big.txt", "small\n", through);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "the file is " + over + " bytes, more than the " + bound +
                                           " bytes (16 MiB) write_file holds of a file it changes; the file was "
                                           "left unchanged");
    auto edited = edit_file("big.txt", "alpha", "gamma", false, through);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message, "the file is " + over + " bytes, more than the " + bound +
                                          " bytes (16 MiB) edit_file holds of a file it changes; the file was "
                                          "left unchanged");
    EXPECT_EQ(look_at(root_ / "big.txt"), before);

    // The zeros after "beta\n" hold no newline, so together they form a third line. It counts in
    // total_lines although it is not returned.
    auto peeked = read_file("big.txt", std::nullopt, 2, through);
    ASSERT_TRUE(peeked) << peeked.error().message;
    EXPECT_EQ(peeked->file.content, "alpha\nbeta");
    EXPECT_EQ(peeked->file.total_lines, 3u);
    // The third line is 11 bytes shorter than the file and so fits the bound by itself; it is the
    // three lines together that pass it. That is why the error speaks of the lines asked for and
    // advises asking for fewer.
    auto whole = read_file("big.txt", std::nullopt, std::nullopt, through);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message, "the lines asked for come to more than " + bound +
                                         " bytes (16 MiB), the most read_file returns (the file is " + over +
                                         " bytes); ask for fewer lines with offset and limit");

    // Text at the bound whose answer (old text, patch) fits its own bound.
    put("big.txt", head + std::string(kFileToolMaxBytes - head.size(), 'x'));
    // "alpha" and "gamma" have the same length, so the edited text stays exactly at the bound too.
    edited = edit_file("big.txt", "alpha", "gamma", false, through);
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(edited->original_file.size(), kFileToolMaxBytes);
    EXPECT_EQ(look_at(root_ / "big.txt").head.substr(0, 6), "gamma\n");
  }
}

// With less address space than the file is large (a file larger than
// memory), each file tool answers: read_file with the lines asked for, or
// an error saying the lines pass its bound; write_file and edit_file with
// their refusal. The process lives and the file is as it was.
TEST_F(FileOpsTest, AFileLargerThanTheAddressSpaceLeavesEveryToolAnAnswer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  constexpr off_t kSize = off_t{256} << 20;
  put("huge.log", "one\ntwo\nthree\nfour\nfive\nsix\n");
  // Sparse: it takes no room, and reads as zeros.
  ASSERT_EQ(::truncate((root_ / "huge.log").c_str(), kSize), 0);
  const FileLook before = look_at(root_ / "huge.log");
  // The limit applies to a whole process, so it is set in a child and the tests that follow keep
  // their address space.
  const auto said = testing_support::run_in_child(
      [] {
        // Far less room than the file is large.
        if (!testing_support::leave_address_space(std::size_t{128} << 20)) return std::string("no limit");
        std::string said;
        const auto say = [&](const auto& result) {
          if (!result) {
            said += "error: " + result.error().message + "\n";
          } else if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, ReadFileOutput>) {
            said += "lines: " + result->file.content + " of " + std::to_string(result->file.total_lines) + "\n";
          } else {
            said += "done\n";
          }
        };
        say(read_file("huge.log", std::nullopt, 5));
        // The seventh line is the run of zeros, 256 MiB less the 28 bytes of text before it. It
        // passes the bound alone, so the error names that line instead of advising a smaller
        // range.
        say(read_file("huge.log", std::nullopt, std::nullopt));
        say(write_file("huge.log", "small\n"));
        say(edit_file("huge.log", "one", "ONE", false));
        return said;
      },
      std::chrono::seconds(100));
  ASSERT_TRUE(said) << "the child died or did not finish";
  const std::string size = std::to_string(kSize);
  const std::string bound = std::to_string(kFileToolMaxBytes);
  EXPECT_EQ(*said, "lines: one\ntwo\nthree\nfour\nfive of 7\n"
                  "error: line 7 alone is more than " + bound +
                      " bytes (16 MiB), the most read_file returns; fewer lines cannot help, and no part of a "
                      "line is read\n"
                      "error: the file is " + size + " bytes, more than the " + bound +
                      " bytes (16 MiB) write_file holds of a file it changes; the file was left unchanged\n"
                      "error: the file is " + size + " bytes, more than the " + bound +
                      " bytes (16 MiB) edit_file holds of a file it changes; the file was left unchanged\n");
  EXPECT_EQ(look_at(root_ / "huge.log"), before);
#endif
}

// One line longer than the bound is refused as that line, by its number:
// asking for fewer lines, as the refusal of many lines says, cannot help.
TEST_F(FileOpsTest, ALineLongerThanTheBoundIsSaidToBeSo) {
  put("long.txt", "short\n" + std::string(kFileToolMaxBytes + 1, 'a') + "\nend\n");
  const std::string said = "line 2 alone is more than " + std::to_string(kFileToolMaxBytes) +
                           " bytes (16 MiB), the most read_file returns; fewer lines cannot help, and no part of "
                           "a line is read";
  struct Case {
    const char* name;
    std::optional<std::size_t> offset, limit;
  };
  const Case cases[] = {{"the whole file", std::nullopt, std::nullopt},
                        {"that line alone", 1, 1},
                        {"from that line on", 1, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_file("long.txt", c.offset, c.limit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, said);
  }
  // Offset 2 skips the long line and returns the one after it: the bound applies to the lines
  // returned, not to those passed over.
  auto around = read_file("long.txt", 2, 1);
  ASSERT_TRUE(around) << around.error().message;
  EXPECT_EQ(around->file.content, "end");
}

TEST_F(FileOpsTest, RecordsWriteEveryKeyInOrder) {
  auto written = write_file("n.txt", "a\n");
  ASSERT_TRUE(written);
  // ordered_json keeps the order in which keys were added, where plain json would sort them.
  // Absent values are written as null rather than left out. The path goes into the expected text
  // unescaped, so root_ must hold no character that JSON escapes.
  EXPECT_EQ(support::to_pretty(nlohmann::ordered_json(*written)),
            "{\n"
            "  \"type\": \"create\",\n"
            "  \"filePath\": \"" + (root_ / "n.txt").string() + "\",\n"
            "  \"content\": \"a\\n\",\n"
            "  \"structuredPatch\": [\n"
            "    {\n"
            "      \"oldStart\": 1,\n"
            "      \"oldLines\": 0,\n"
            "      \"newStart\": 1,\n"
            "      \"newLines\": 1,\n"
            "      \"lines\": [\n"
            "        \"+a\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"originalFile\": null,\n"
            "  \"gitDiff\": null\n"
            "}");

  auto read = read_file("n.txt", std::nullopt, std::nullopt);
  ASSERT_TRUE(read);
  EXPECT_EQ(support::to_compact(nlohmann::ordered_json(*read)),
            R"({"type":"text","file":{"filePath":")" + (root_ / "n.txt").string() +
                R"(","content":"a","numLines":1,"startLine":1,"totalLines":1}})");

  // Relies on the "a\n" written at the start of the test. The old text keeps its final newline
  // here, while the content that read_file returned above does not.
  auto edited = edit_file("n.txt", "a", "b", false);
  ASSERT_TRUE(edited);
  EXPECT_EQ(support::to_compact(nlohmann::ordered_json(*edited)),
            R"({"filePath":")" + (root_ / "n.txt").string() +
                R"(","oldString":"a","newString":"b","originalFile":"a\n","structuredPatch":)"
                R"([{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,"lines":["-a","+b"]}],)"
                R"("userModified":false,"replaceAll":false,"gitDiff":null})");
}

}  // namespace
}  // namespace runtime
