/*
 * Runs the grep search against real files and checks its answers, errors and limits. A test lays
 * out files with put, fills a GrepSearchInput starting from in, and compares the output with paths
 * built by at, since results carry full paths. Tests that expect success go through the fixture's
 * grep; those that expect an error, or run under a limit, call grep_search themselves. Memory
 * limits are taken on inside a child process, which hands its answer back as a string for the
 * parent to compare. The window tests lean on one order, that of the directory walk, and other
 * tests sort names before comparing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deep_tree.hpp"
#include "hosted_workspace.hpp"
#include "in_child.hpp"
#include "run_unprivileged.hpp"
#include "exec/file_ops.hpp"
#include "exec/grep_stream.hpp"
#include "exec/process_limit.hpp"
#include "support/fd.hpp"
#include "support/json_write.hpp"
#include "support/thread_pool.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

class GrepSearchTest : public testing_support::HostedWorkspaceTest {
 protected:
  GrepSearchTest() : HostedWorkspaceTest("tarvik-grep-test") {}

  std::string at(const std::string& name) const { return (root_ / name).string(); }
  // A failed search is recorded with its message and an empty output comes back, so the test
  // carries on without reading a value that is not there. The message is streamed only when the
  // check fails, so error() is not touched on a success.
  GrepSearchOutput grep(GrepSearchInput input) {
    auto r = grep_search(input);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : GrepSearchOutput{};
  }
  // Sets the pattern alone; every other field keeps its default, so a test shows just the options
  // it is about.
  static GrepSearchInput in(std::string pattern) {
    GrepSearchInput input;
    input.pattern = std::move(pattern);
    return input;
  }
  // Takes the list by value, so the caller's order is left as it was. For checks on which files
  // were found, where the order the folder yields them in does not matter.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// A search shares the process's pool with whatever else runs: with every
// worker of it busy, the caller searches alone and still finds every file.
TEST_F(GrepSearchTest, ASearchWithEveryPoolWorkerBusyStillSearchesEveryFile) {
  for (int i = 0; i < 200; ++i) put("many/f" + std::to_string(i) + ".txt", "needle\n");
  auto& pool = support::shared_pool();
  std::promise<void> release;
  // One shared_future is copied into every blocking job, so a single set_value lets them all go at
  // once.
  const std::shared_future<void> released = release.get_future().share();
  // One job for each worker, and each job blocks until the release, so no worker is left to take
  // part in the search.
  for (std::size_t i = 0; i < pool.size(); ++i) pool.submit([released] { released.wait(); });
  GrepSearchInput input = in("needle");
  // Zero lifts the limit on results, so the count checked below is of all the files found.
  input.head_limit = 0;
  const auto out = grep(input);
  // Released only after the search has returned: had the workers been freed earlier, the test
  // would no longer show that the caller manages alone.
  release.set_value();
  EXPECT_EQ(out.filenames.size(), 200u);
}

// A file is read as a stream: what a search holds does not grow with the
// file, however its lines run. Under an address-space limit far below the
// files' sizes, each search answers as over a small file: a 1 GiB file of
// one short line and a hole, a 6 GiB hole with the match at its very end
// (one line of zero bytes), and 320 MiB of short lines.
TEST_F(GrepSearchTest, FilesFarLargerThanTheMemoryToBeHadAreSearched) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  put("big/hole.log", "needle\n");
  ASSERT_EQ(::truncate(at("big/hole.log").c_str(), off_t{1} << 30), 0);
  put("big/end.log", "");
  {
    // Writing far past the end leaves a hole before the six bytes, so the file takes almost no
    // disk. The inner scope closes the descriptor before any search starts.
    support::UniqueFd fd(::open(at("big/end.log").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "needle", 6, off_t{6} << 30), 6);
  }
  std::size_t lines = 0;
  {
    std::ofstream out(at("big/lines.log"), std::ios::binary);
    std::string block;
    std::size_t in_block = 0;
    for (; block.size() < (std::size_t{1} << 20); ++in_block) block += "a line of text, no match in it\n";
    for (int i = 0; i < 320; ++i) out << block;
    out << "needle at the end\n";
    lines = 320 * in_block + 1;
  }
  const std::string shown_lines = at("big/lines.log") + ":" + std::to_string(lines);
  // The expected strings have the form the child builds: names sorted and joined by spaces, with
  // the total after them in count mode. The folder row expects 3, one match in each of the three
  // files.
  const struct {
    const char* what;
    std::string path, mode, pattern;
    std::string answer;
  } rows[] = {
      {"a short line and a hole", "big/hole.log", "files_with_matches", "needle", at("big/hole.log")},
      {"short lines", "big/lines.log", "content", "needle", shown_lines + ":needle at the end"},
      {"the folder, the hole's match at its end", "big", "count", "needle",
       at("big/end.log") + " " + at("big/hole.log") + " " + at("big/lines.log") + " 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The address-space limit belongs to a whole process, so it is taken on in a child and the
    // test runner keeps its own memory.
    const auto said = testing_support::run_in_child(
        [&] {
          // The limit has to be in place before the search allocates anything. If it cannot be
          // set, the child answers "no limit", which matches no row, so the test fails instead of
          // passing without a limit.
          if (!testing_support::leave_address_space(std::size_t{256} << 20)) return std::string("no limit");
          GrepSearchInput input = in(row.pattern);
          input.path = at(row.path);
          input.output_mode = row.mode;
          auto found = grep_search(input);
          if (!found) return "error: " + found.error().message;
          if (row.mode == "content") return *found->content;
          std::string names;
          for (const auto& name : sorted(found->filenames)) names += (names.empty() ? "" : " ") + name;
          if (row.mode == "count") names += " " + std::to_string(found->num_matches.value_or(0));
          return names;
        },
        testing_support::kHeavyChildLimit);
    // An empty result means the child gave no answer at all, which is told apart here from a wrong
    // answer, checked next.
    ASSERT_TRUE(said) << "the child died or did not finish";
    EXPECT_EQ(*said, row.answer);
  }
#endif
}

// Where memory is bounded for the whole process (a container's memory
// cgroup), not its address space, memory the search touched would end it
// at once, with no error to give: a search of a workspace holding a 1 GiB
// file of lines and a 6 GiB file of one line answers in 512 MiB, in every
// mode, and the process lives.
TEST_F(GrepSearchTest, HugeFilesAreSearchedWithinAMemoryCgroup) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory is counted against the group's limit, and they read 7 GiB slowly";
#else
  // Made once in the parent and kept for all rows; each child joins it by itself. Where no group
  // can be made the test is skipped, since without the limit it would prove nothing.
  auto group = ConfinedGroup::make(64, std::uint64_t{512} << 20, CgroupPaths{});
  if (!group) GTEST_SKIP() << "no memory cgroup to make here (it needs root and a writable cgroup tree): " << group.error();
  std::size_t lines = 0;
  {
    std::ofstream out(at("lines.txt"), std::ios::binary);
    std::string block;
    std::size_t in_block = 0;
    for (; block.size() < (std::size_t{1} << 20); ++in_block) block += "some text of a line, and more of it\n";
    for (int i = 0; i < 1024; ++i) out << block;
    out << "needle, last\n";
    lines = 1024 * in_block + 1;
  }
  put("one-line.bin", "");
  {
    support::UniqueFd fd(::open(at("one-line.bin").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "needle", 6, off_t{6} << 30), 6);
  }
  // A line longer than kGrepLineBytes is shown by its first kGrepLineBytes bytes and a note of its
  // full length, here 6442450944 + 6 = 6442450950 bytes. The match lies beyond the cut, so the
  // text shown is all zero bytes; the count constructor is needed to put those in a string.
  const std::string cut = std::string(kGrepLineBytes, '\0') + "… [line cut: " + std::to_string((std::size_t{6} << 30) + 6) + " bytes]";
  const struct {
    const char* mode;
    std::string answer;
  } rows[] = {
      {"files_with_matches", at("lines.txt") + " " + at("one-line.bin")},
      {"count", at("lines.txt") + " " + at("one-line.bin") + " 2"},
      {"content", at("lines.txt") + ":" + std::to_string(lines) + ":needle, last\n" + at("one-line.bin") + ":1:" + cut},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    const auto said = testing_support::run_in_child(
        [&] {
          // The child moves itself into the group by writing its own pid to each directory's
          // cgroup.procs. Each temporary stream is closed at the end of its statement, so the
          // writes are done before the search begins and its memory is counted against the group.
          for (const auto& dir : group->dirs()) {
            std::ofstream(dir / "cgroup.procs") << ::getpid();
          }
          GrepSearchInput input = in("needle");
          input.output_mode = row.mode;
          auto found = grep_search(input);
          if (!found) return "error: " + found.error().message;
          // Content is set only in content mode, so its lines are returned as they are; the other
          // modes fall through to the sorted names, and count adds its total.
          if (found->content) return *found->content;
          std::string names;
          for (const auto& name : sorted(found->filenames)) names += (names.empty() ? "" : " ") + name;
          if (found->num_matches) names += " " + std::to_string(*found->num_matches);
          return names;
        },
        testing_support::kHeavyChildLimit);
    ASSERT_TRUE(said) << "the child was killed or did not finish";
    // Names can be sorted in the child, but content is one text whose order depends on the folder.
    // The row's answer has lines.txt first; when the answer starts otherwise, it is compared with
    // the same two lines swapped.
    if (std::string(row.mode) == "content" && !said->starts_with(at("lines.txt"))) {
      // The lines come in walk order, which is the folder's.
      const std::string other = at("one-line.bin") + ":1:" + cut + "\n" + at("lines.txt") + ":" +
                                std::to_string(lines) + ":needle, last";
      // Compared inside EXPECT_TRUE so that a failure prints 200 bytes of the answer and not the
      // whole run of zero bytes.
      EXPECT_TRUE(*said == other) << said->substr(0, 200);
    } else {
      EXPECT_TRUE(*said == row.answer) << said->substr(0, 200);
    }
  }
#endif
}

// The lines a search would report are bounded as they would be sent: a
// search whose lines pass the bound fails naming it, with no head_limit
// or with context reaching back over the whole file, rather than holding
// them all. A window within the bound still answers.
TEST_F(GrepSearchTest, LinesPastTheHeldBoundFailTheSearchNamingIt) {
  std::string block;
  while (block.size() < (std::size_t{1} << 20)) block += "needle\n";
  {
    std::ofstream out(at("many.txt"), std::ios::binary);
    // The text by itself would fit. Every reported line also carries the path and its line number,
    // which are longer than the seven bytes of "needle" and its line feed, and that takes the
    // total past the bound.
    for (std::size_t i = 0; i < (kGrepHeldBytes >> 20) / 2; ++i) out << block;  // half the bound, as text
    out << "last one\n";
  }
  const std::string refused =
      "the lines found come to more than 33554432 bytes (32 MiB) as sent, the most grep_search holds (reached in " +
      at("many.txt") + "); ask for fewer with head_limit, offset and less context, or search fewer files with path, "
      "glob or type";
  // A limit of 0 means no limit, an unset one means the default, and an empty error means the
  // search must succeed. In the context rows "last" matches one line, and 10000000 lines before it
  // is more than the file's 16 * 149797 = 2396752, so the window starts at the first line. With a
  // limit of 1 only that first line is kept, and the search answers.
  const struct {
    const char* what;
    std::string pattern;
    std::optional<std::size_t> limit;
    std::optional<std::size_t> before;
    std::string error;
  } rows[] = {
      {"every line", "needle", 0, {}, refused},
      {"the default window", "needle", {}, {}, ""},
      {"a window of many lines", "needle", 100000, {}, ""},
      {"context over the whole file", "last", 0, 10000000, refused},
      {"a window at the start of that context", "last", 1, 10000000, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    GrepSearchInput input = in(row.pattern);
    input.output_mode = "content";
    input.head_limit = row.limit;
    input.before = row.before;
    auto found = grep_search(input);
    if (row.error.empty()) {
      EXPECT_TRUE(found) << found.error().message;
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, row.error);
    }
  }
}

// Only a.txt is found because matching is case-sensitive unless asked otherwise. The fields that
// belong to other modes stay unset, and so do the applied limit and offset, as no window was asked
// for and nothing was cut.
TEST_F(GrepSearchTest, FilesWithMatchesIsTheDefault) {
  put("a.txt", "hello world\n");
  put("sub/b.txt", "say Hello\n");
  put("sub/c.txt", "nothing\n");
  GrepSearchOutput out = grep(in("hello"));
  EXPECT_EQ(out.mode, "files_with_matches");
  EXPECT_EQ(out.filenames, std::vector<std::string>{at("a.txt")});
  EXPECT_EQ(out.content, std::nullopt);
  EXPECT_EQ(out.num_lines, std::nullopt);
  EXPECT_EQ(out.num_matches, std::nullopt);
  EXPECT_EQ(out.applied_limit, std::nullopt);
  EXPECT_EQ(out.applied_offset, std::nullopt);

  GrepSearchInput ci = in("hello");
  ci.case_insensitive = true;
  EXPECT_EQ(sorted(grep(ci).filenames), sorted({at("a.txt"), at("sub/b.txt")}));

  GrepSearchInput odd = in("hello");
  odd.output_mode = "lines";  // not a mode: behaves as files_with_matches, echoed
  out = grep(odd);
  EXPECT_EQ(out.mode, "lines");
  EXPECT_EQ(out.filenames, std::vector<std::string>{at("a.txt")});
  EXPECT_EQ(out.content, std::nullopt);
}

TEST_F(GrepSearchTest, ContentWithContextWindows) {
  put("f.txt", "m1\nx\nm2\ny\nz\nw\n");
  // The columns follow the order of the rows below: b is passed as before, a as after, then the
  // short context, the long one and the line number switch.
  struct Case {
    const char* name;
    std::optional<std::size_t> b, a, c_short, context;
    std::optional<bool> numbers;
    std::vector<std::string> lines;
  };
  const std::string p = at("f.txt");
  const Case cases[] = {
      {"no context", {}, {}, {}, {}, {}, {p + ":1:m1", p + ":3:m2"}},
      {"overlapping windows repeat lines",
       {}, {}, {}, 2, {},
       {p + ":1:m1", p + ":2:x", p + ":3:m2", p + ":1:m1", p + ":2:x", p + ":3:m2", p + ":4:y", p + ":5:z"}},
      {"context wins over -C", {}, {}, 5, 0, {}, {p + ":1:m1", p + ":3:m2"}},
      {"-C when no context", {}, {}, 1, {}, {}, {p + ":1:m1", p + ":2:x", p + ":2:x", p + ":3:m2", p + ":4:y"}},
      {"-B and -A override", 0, 1, 3, {}, {}, {p + ":1:m1", p + ":2:x", p + ":3:m2", p + ":4:y"}},
      {"without line numbers", {}, {}, {}, {}, false, {p + ":m1", p + ":m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrepSearchInput input = in("^m");
    input.output_mode = "content";
    input.before = c.b;
    input.after = c.a;
    input.context_short = c.c_short;
    input.context = c.context;
    input.line_numbers = c.numbers;
    GrepSearchOutput out = grep(input);
    std::string joined;
    for (std::size_t i = 0; i < c.lines.size(); ++i) joined += (i ? "\n" : "") + c.lines[i];
    EXPECT_EQ(out.content, joined);
    // Repeated lines are counted each time they are shown, so the row with a context of 2 expects
    // 8 and not 5.
    EXPECT_EQ(out.num_lines, c.lines.size());
    EXPECT_EQ(out.filenames, std::vector<std::string>{p});
    EXPECT_EQ(out.num_matches, std::nullopt);
  }
}

TEST_F(GrepSearchTest, LinesAreTestedAlone) {
  put("crlf.txt", "foo\r\nbar\r\n");
  put("two.txt", "a\nb\n");
  // The carriage return is taken off with the line end: otherwise "foo$" would not match, and the
  // line shown would carry a stray "\r".
  GrepSearchInput content = in("foo$");
  content.output_mode = "content";
  EXPECT_EQ(grep(content).content, at("crlf.txt") + ":1:foo");

  // A line feed is never inside a line, whatever "multiline" says.
  GrepSearchInput across = in("a.b");
  across.multiline = true;
  EXPECT_TRUE(grep(across).filenames.empty());
  // Counting runs over the file's text as a whole, not line by line. With multiline set, the "."
  // takes the line feed in "a\nb", so there is one match here where the search by lines found
  // none.
  across.output_mode = "count";
  GrepSearchOutput counted = grep(across);
  EXPECT_EQ(counted.filenames, std::vector<std::string>{at("two.txt")});
  EXPECT_EQ(counted.num_matches, 1u);
}

TEST_F(GrepSearchTest, CountMode) {
  put("a.txt", "abc\n");  // "" matches at 5 boundaries, "\n" included
  put("b.txt", "é");      // 2
  // Boundaries are counted between characters, not bytes: "é" is two bytes in UTF-8 but has only 2
  // boundaries. The total is 5 + 2 = 7, though the offset of 1 drops one of the two file names.
  GrepSearchInput input = in("");
  input.output_mode = "count";
  input.offset = 1;
  GrepSearchOutput out = grep(input);
  EXPECT_EQ(out.num_matches, 7u);  // over every file, before the offset
  EXPECT_EQ(out.filenames.size(), 1u);
  EXPECT_EQ(out.applied_offset, 1u);
  EXPECT_EQ(out.content, std::nullopt);
  EXPECT_EQ(out.num_lines, std::nullopt);

  // An empty pattern matches at several places in "abc", yet content mode lists a matching line
  // once.
  GrepSearchInput lines = in("");
  lines.output_mode = "content";
  lines.path = "a.txt";
  EXPECT_EQ(grep(lines).content, at("a.txt") + ":1:abc");
}

TEST_F(GrepSearchTest, LimitAndOffset) {
  // One file more than the default limit of 250, so that the default has something to cut.
  for (int i = 0; i < 251; ++i) put("f" + std::to_string(i) + ".txt", "hit\n");
  GrepSearchOutput out = grep(in("hit"));
  EXPECT_EQ(out.filenames.size(), 250u);
  // The applied limit is reported only when results were left out because of it; the cases below
  // show it unset when nothing was cut.
  EXPECT_EQ(out.applied_limit, 250u);

  GrepSearchInput all = in("hit");
  all.head_limit = 0;
  out = grep(all);
  EXPECT_EQ(out.filenames.size(), 251u);
  EXPECT_EQ(out.applied_limit, std::nullopt);

  GrepSearchInput skip_one = in("hit");
  skip_one.offset = 1;
  out = grep(skip_one);
  EXPECT_EQ(out.filenames.size(), 250u);  // exactly the limit is left: not cut
  EXPECT_EQ(out.applied_limit, std::nullopt);
  EXPECT_EQ(out.applied_offset, 1u);

  // An offset past the last result is no error: the list is empty and the offset is still reported
  // as given.
  GrepSearchInput past = in("hit");
  past.offset = 300;
  out = grep(past);
  EXPECT_TRUE(out.filenames.empty());
  EXPECT_EQ(out.applied_offset, 300u);
  EXPECT_EQ(out.applied_limit, std::nullopt);
}

TEST_F(GrepSearchTest, ContentWindowAppliesToLinesAndFiles) {
  put("a.txt", "x1\nx2\nx3\n");
  GrepSearchInput input = in("x");
  input.output_mode = "content";
  input.path = "a.txt";
  // The same window is applied twice, to the lines and to the files. Of x1, x2 and x3 it keeps x2,
  // and the limit counts as applied because x3 is left over; of the single file it keeps none.
  input.offset = 1;
  input.head_limit = 1;
  GrepSearchOutput out = grep(input);
  EXPECT_EQ(out.content, at("a.txt") + ":2:x2");
  EXPECT_EQ(out.num_lines, 1u);
  EXPECT_EQ(out.applied_limit, 1u);
  EXPECT_EQ(out.applied_offset, 1u);
  EXPECT_TRUE(out.filenames.empty());  // the one file was skipped by the offset
}

// Results are gathered by several workers, and reading stops early once the
// window is full: the output must still be the walk's order and the same as
// a search without a limit cut down afterwards.
TEST_F(GrepSearchTest, OrderFollowsTheWalkWhateverTheLimit) {
  // 12 folders of 40 files, of which every fourth has no match: 360 files match, with two matching
  // lines each, 720 in all. The widest window below ends at 7 + 60 = 67, so it lies inside both
  // lists.
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 40; ++f) {
      const std::string name = "d" + std::to_string(d) + "/s" + std::to_string(f % 3) + "/f" + std::to_string(f);
      put(name, f % 4 == 0 ? "no\n" : "match " + std::to_string(f) + "\nagain\nmatch\n");
    }
  }
  // The expected order comes from an independent walk of the same tree, which is not changed in
  // between, and is left unsorted on purpose. The number after the leading "f" of a name tells
  // whether the file was written with a match.
  std::vector<std::string> walk_order;
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && std::stoi(it->path().filename().string().substr(1)) % 4 != 0) {
      walk_order.push_back(it->path().string());
    }
  }
  GrepSearchInput all = in("match");
  all.head_limit = 0;
  EXPECT_EQ(grep(all).filenames, walk_order);

  all.output_mode = "content";
  // The unlimited answer, since head_limit is still 0 here; every limited search below must equal
  // a slice of it.
  const GrepSearchOutput full = grep(all);
  for (const std::string mode : {"files_with_matches", "content"}) {
    for (std::size_t offset : {0, 7}) {
      for (std::size_t limit : {1, 5, 60}) {
        SCOPED_TRACE(mode + " offset " + std::to_string(offset) + " limit " + std::to_string(limit));
        GrepSearchInput input = in("match");
        input.output_mode = mode;
        input.offset = offset;
        input.head_limit = limit;
        const GrepSearchOutput out = grep(input);
        std::vector<std::string> files(walk_order.begin() + offset, walk_order.begin() + offset + limit);
        EXPECT_EQ(out.filenames, files);
        if (mode == "content") {
          std::vector<std::string> lines;
          std::size_t pos = 0;
          // The last line has no line feed after it: find then gives npos, the line runs to the
          // end, and pos becomes size + 1, which ends the loop.
          while (pos <= full.content->size()) {
            std::size_t nl = full.content->find('\n', pos);
            if (nl == std::string::npos) nl = full.content->size();
            lines.push_back(full.content->substr(pos, nl - pos));
            pos = nl + 1;
          }
          std::string want;
          for (std::size_t i = offset; i < offset + limit; ++i) want += (i > offset ? "\n" : "") + lines[i];
          EXPECT_EQ(out.content, want);
        }
      }
    }
  }
}

TEST_F(GrepSearchTest, FiltersByGlobAndType) {
  for (const char* f : {"src/a.rs", "src/b.RS", "src/c.txt", "top.rs", ".rs", "noext"}) put(f, "needle\n");
  struct Case {
    const char* name;
    std::optional<std::string> glob, type;
    std::vector<std::string> files;
  };
  // A file named just ".rs" passes the glob "*.rs" but not the type "rs", as a name that is only a
  // dot and letters has no extension. When both filters are given a file must pass both: the glob
  // keeps the three files under src, and the type "RS" leaves b.RS.
  const Case cases[] = {
      {"glob by ending", "*.rs", {}, {at("src/a.rs"), at("top.rs"), at(".rs")}},
      {"glob needs the whole path", "src/*.rs", {}, {}},
      {"glob with a leading **", "**/src/*.rs", {}, {at("src/a.rs")}},
      {"type is exact and case-sensitive", {}, "rs", {at("src/a.rs"), at("top.rs")}},
      {"type with its dot keeps nothing", {}, ".rs", {}},
      {"both", "**/src/*", "RS", {at("src/b.RS")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrepSearchInput input = in("needle");
    input.glob = c.glob;
    input.file_type = c.type;
    EXPECT_EQ(sorted(grep(input).filenames), sorted(c.files));
  }
}

TEST_F(GrepSearchTest, GlobFilterFindsNamesThatAreNotUtf8) {
  put("bad\xff.rs", "needle\n");
  put("good.txt", "needle\n");
  for (const char* filter : {"*.rs", "**/bad?.rs"}) {
    SCOPED_TRACE(filter);
    GrepSearchInput input = in("needle");
    input.glob = filter;
    // The byte that is not UTF-8 comes back as U+FFFD (EF BF BD), so the reported path is a
    // readable form and differs from the name on disk.
    EXPECT_EQ(grep(input).filenames, std::vector<std::string>{at("bad\xEF\xBF\xBD.rs")});
  }
}

TEST_F(GrepSearchTest, PathNamingAFile) {
  put("one.rs", "needle\n");
  put("two.rs", "needle\n");
  GrepSearchInput input = in("needle");
  input.path = "one.rs";
  EXPECT_EQ(grep(input).filenames, std::vector<std::string>{at("one.rs")});
  input.file_type = "txt";
  EXPECT_TRUE(grep(input).filenames.empty());
  // The type is cleared before the glob is set, so the second empty result is the glob's doing
  // alone.
  input.file_type.reset();
  input.glob = "*.txt";
  EXPECT_TRUE(grep(input).filenames.empty());
}

TEST_F(GrepSearchTest, SkipsWhatIsNotTextAndDoesNotFollowLinks) {
  // The byte 0xff cannot occur in UTF-8, so the whole file is passed over although its line holds
  // the word.
  put("bin.dat", "needle\xff\n");
  put("real/t.txt", "needle\n");
  // If links were followed, the same text would also turn up as link.txt and under dirlink.
  fs::create_symlink(root_ / "real/t.txt", root_ / "link.txt");
  fs::create_directory_symlink(root_ / "real", root_ / "dirlink");
  EXPECT_EQ(grep(in("needle")).filenames, std::vector<std::string>{at("real/t.txt")});
}

TEST_F(GrepSearchTest, Failures) {
  struct Case {
    const char* name;
    GrepSearchInput input;
    const char* message;
  };
  GrepSearchInput missing = in("x");
  missing.path = "nowhere";
  GrepSearchInput bad_glob = in("x");
  bad_glob.glob = "[x";
  const Case cases[] = {
      {"missing path", missing, "No such file or directory (os error 2)"},
      {"bad expression", in("(x"), "missing ): (x"},
      {"bad glob", bad_glob, "Pattern syntax error near position 0: invalid range pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly because the fixture's grep would record the expected error as a test
    // failure.
    auto r = grep_search(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(GrepSearchTest, UnreadableDirectoryFailsTheCall) {
  // A readable file with a match stands beside the closed folder, so the test shows that the
  // search fails as a whole and does not give a partial answer.
  put("open/a.txt", "x\n");
  put("closed/b.txt", "x\n");
  ::chmod(root_.c_str(), 0755);
  ::chmod((root_ / "closed").c_str(), 0);
  // Root is not held back by permission bits, so the search must run without privileges to be
  // refused. The workspace root is opened to others first, so that the refusal comes from the
  // closed folder and not from the way to it.
  const auto message = testing_support::run_unprivileged([&]() -> std::string {
    auto r = grep_search(in("x"));
    return r ? "no error" : r.error().message;
  });
  ::chmod((root_ / "closed").c_str(), 0755);
  // The folder's mode is restored before this point because a failed ASSERT leaves the test at
  // once, and cleanup would then meet a folder it may be unable to enter.
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "IO error for operation on " + at("closed") + ": Permission denied (os error 13)");
}

// The engine saves each conversation as one line under a workspace's
// `.tarvik/sessions` (and exports under `.tarvik/exports`): a walk leaves
// both out wherever it meets them (the root's own, a root that is the
// engine folder itself, a workspace below the root), or each search would
// answer with the earlier ones. Every other hidden folder is searched, and
// a search rooted at or beneath one of the two reads it.
TEST_F(GrepSearchTest, TheEngineSavedConversationsAreLeftOutWhereverTheWalkMeetsThem) {
  for (const char* f : {"top.txt", ".tarvik/sessions/s.jsonl", ".tarvik/sessions/inner/i.jsonl",
                        ".tarvik/exports/e.json", ".tarvik/other/o.txt", ".tarvik/settings.json", ".git/h.txt",
                        ".hidden/x.txt", "sub/.tarvik/sessions/deep.txt", "sub/.tarvik/exports/deep.txt",
                        "sub/plain.txt"}) {
    put(f, "needle\n");
  }
  const std::vector<std::string> of_the_root = {"top.txt",    ".tarvik/other/o.txt", ".tarvik/settings.json",
                                                ".git/h.txt", ".hidden/x.txt",       "sub/plain.txt"};
  const std::vector<std::string> of_the_engine_folder = {".tarvik/other/o.txt", ".tarvik/settings.json"};
  // Several spellings of one folder, with a trailing slash or "/.", must give the same answer as
  // the plain name. Under "sub/.tarvik" the two left-out folders hold all there is, so nothing is
  // found and the search still succeeds.
  const struct {
    std::optional<std::string> path;
    std::vector<std::string> found;
  } rows[] = {
      {std::nullopt, of_the_root},
      {".", of_the_root},
      {root_.string(), of_the_root},
      {"sub", {"sub/plain.txt"}},
      {".tarvik", of_the_engine_folder},
      {".tarvik/", of_the_engine_folder},
      {".tarvik/.", of_the_engine_folder},
      {"sub/.tarvik", {}},
      {".tarvik/sessions", {".tarvik/sessions/s.jsonl", ".tarvik/sessions/inner/i.jsonl"}},
      {".tarvik/sessions/inner", {".tarvik/sessions/inner/i.jsonl"}},
      {".tarvik/exports", {".tarvik/exports/e.json"}},
      {".tarvik/sessions/s.jsonl", {".tarvik/sessions/s.jsonl"}},
      {"sub/.tarvik/sessions", {"sub/.tarvik/sessions/deep.txt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.value_or("(no path)"));
    for (const std::string mode : {"files_with_matches", "content", "count"}) {
      GrepSearchInput input = in("needle");
      input.path = row.path;
      input.output_mode = mode;
      std::vector<std::string> want;
      for (const auto& name : row.found) want.push_back(at(name));
      EXPECT_EQ(sorted(grep(input).filenames), sorted(want)) << mode;
    }
  }
}

// A walk holds a bounded number of descriptors, however deep the tree: a
// tree deeper than the process may open descriptors is searched whole,
// under a limit of a few hundred, with names whose paths pass what the
// kernel takes in one path, and from a root given by path.
TEST_F(GrepSearchTest, ATreeDeeperThanTheDescriptorLimitIsSearchedWhole) {
  // The first row goes far deeper than the 256 descriptors allowed. The second passes the path
  // limit instead: 40 names of 200 bytes with their separators come to 8040 bytes, over Linux's
  // 4096, while each name stays under the 255 a single one may have.
  const struct {
    const char* what;
    int depth;
    std::string name;
  } rows[] = {{"1,100 folders deep", 1100, "d"}, {"paths past the kernel's limit", 40, std::string(200, 'n')}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path top = root_ / "deep";
    fs::create_directories(top);
    put("deep/shallow.txt", "needle at the top\n");
    const fs::path bottom = testing_support::make_deep_tree(top, row.depth, row.name, "bottom.txt", "needle below\n");
    ASSERT_FALSE(HasFailure());
    // Declared outside the scope of the limit so that the results outlive it: the checks and the
    // removal of the tree then run with the usual number of descriptors.
    std::optional<tl::expected<GrepSearchOutput, support::IoError>> counted, content;
    {
      testing_support::DescriptorLimit limit(256);
      ASSERT_TRUE(limit.ok());
      GrepSearchInput input = in("needle");
      input.output_mode = "count";
      counted = grep_search(input);
      input.output_mode = "content";
      input.path = "deep";
      content = grep_search(input);
    }
    ASSERT_TRUE(*counted) << counted->error().message;
    ASSERT_TRUE(*content) << content->error().message;
    EXPECT_EQ((*counted)->num_matches, std::optional<std::size_t>(2));
    EXPECT_EQ(sorted((*content)->filenames), sorted({bottom.string(), at("deep/shallow.txt")}));
    EXPECT_NE((*content)->content->find(bottom.string() + ":1:needle below"), std::string::npos);
    testing_support::cut_deep_tree(top, row.name, 10);
    // Both rows build under the same folder, so it must be gone before the next one starts.
    fs::remove_all(top);
  }
}

// The tool's answer is written straight from the search's parts; it must
// be the to_json document of grep_search's output, byte for byte, in every
// mode and wherever the window cuts the lines.
TEST_F(GrepSearchTest, AnswerTextIsThePrettyDocument) {
  // The quotes, tab and backslash must be escaped in JSON, and the "é" is a character of two
  // bytes: places where a hand-written answer could differ from the library's.
  put("a.txt", "m1 \"quoted\"\tx\nno\nm2 back\\slash\n");
  put("b/c.txt", "m3\nm4\nm5 caf\xC3\xA9\n");
  put("b/d.txt", "none\n");
  put("e.txt", "m6\n");
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::optional<std::size_t> offset, limit, context;
    std::string pattern = "m[0-9]";
  };
  // Six lines match, at most three in one file. The window of four lines therefore crosses from
  // one file to another in whatever order the folder is walked, and the window of one line stays
  // inside a file.
  const Case cases[] = {
      {"files", {}, {}, {}, {}},
      {"count", "count", {}, {}, {}},
      {"content, all", "content", {}, 0, {}},
      {"content, window inside one file", "content", 3, 1, {}},
      {"content, window across files", "content", 1, 4, {}},
      {"content, window past the end", "content", 50, {}, {}},
      {"content with context", "content", {}, {}, 1},
      {"content, no match", "content", {}, {}, {}, "absent"},
      {"files, no match", {}, {}, {}, {}, "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrepSearchInput input = in(c.pattern);
    input.output_mode = c.mode;
    input.offset = c.offset;
    input.head_limit = c.limit;
    input.context = c.context;
    auto whole = grep_search(input);
    auto found = grep_search_found(input);
    ASSERT_TRUE(whole && found);
    // The ordered JSON type keeps keys in the order they were added, which is what makes a
    // comparison byte for byte meaningful.
    EXPECT_EQ(grep_search_json(*found), support::to_pretty(nlohmann::ordered_json(*whole)));
  }
}

TEST_F(GrepSearchTest, WritesEveryKey) {
  put("a.txt", "x\n");
  GrepSearchInput input = in("x");
  input.output_mode = "content";
  input.offset = 0;
  // Unset fields are written as null and not left out, and an offset of 0 counts as unset. The
  // path goes into the expected text as it is, which holds while it has no character that JSON
  // must escape.
  EXPECT_EQ(support::to_compact(nlohmann::ordered_json(grep(input))),
            R"({"mode":"content","numFiles":1,"filenames":[")" + at("a.txt") + R"("],"content":")" + at("a.txt") +
                R"(:1:x","numLines":1,"numMatches":null,"appliedLimit":null,"appliedOffset":null})");
}

}  // namespace
}  // namespace runtime
