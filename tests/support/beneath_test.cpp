#include "support/beneath.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using support::Beneath;
using support::BeneathResolve;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A workspace beside a folder outside it that holds a secret; each test
// plants links from one to the other.
class BeneathTest : public ::testing::TestWithParam<BeneathResolve> {
 protected:
  void SetUp() override {
    auto dir = support::make_private_temp_dir("beneath");
    ASSERT_TRUE(dir) << dir.error().message;
    base_ = *dir;
    root_ = base_ / "ws";
    outside_ = base_ / "outside";
    put(root_ / "inside.txt", "inside");
    put(root_ / "sub" / "deep.txt", "deep");
    put(outside_ / "secret.txt", "secret");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  Beneath folder() {
    auto opened = Beneath::open(root_, GetParam());
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
  }

  fs::path base_, root_, outside_;
};

TEST_P(BeneathTest, ReadsWhatStaysInsideAndRefusesWhatLeads) {
  fs::create_symlink("inside.txt", root_ / "link_in");
  fs::create_symlink("../sub/deep.txt", root_ / "sub" / "up_and_in");
  fs::create_symlink("../outside/secret.txt", root_ / "link_out");
  fs::create_symlink(outside_ / "secret.txt", root_ / "link_abs");
  fs::create_symlink("../outside", root_ / "dir_out");
  fs::create_symlink(root_ / "inside.txt", root_ / "abs_to_inside");
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");

  struct Case {
    std::string path;
    std::optional<std::string> text;  // nullopt: refused
    int code = 0;
  } const cases[] = {
      {"inside.txt", "inside"},
      {"sub/deep.txt", "deep"},
      {"sub/../inside.txt", "inside"},
      {"link_in", "inside"},
      {"sub/up_and_in", "deep"},
      {(root_ / "sub" / "deep.txt").string(), "deep"},
      {"link_out", std::nullopt, support::kLeavesFolder},
      {"link_abs", std::nullopt, support::kLeavesFolder},
      {"dir_out/secret.txt", std::nullopt, support::kLeavesFolder},
      {"../outside/secret.txt", std::nullopt, support::kLeavesFolder},
      {"sub/../../outside/secret.txt", std::nullopt, support::kLeavesFolder},
      {(outside_ / "secret.txt").string(), std::nullopt, support::kLeavesFolder},
      // An absolute link is refused even where it names a file inside: the
      // kernel resolves none beneath a folder.
      {"abs_to_inside", std::nullopt, support::kLeavesFolder},
      {"loop_a", std::nullopt, ELOOP},
  };
  const Beneath ws = folder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = ws.read(c.path);
    if (c.text) {
      ASSERT_TRUE(read) << read.error().message;
      ASSERT_TRUE(*read);
      EXPECT_EQ(**read, *c.text);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, c.code) << read.error().message;
      EXPECT_EQ(read.error().message.find("secret\n"), std::string::npos);
    }
  }
  auto missing = ws.read("nothing/here.txt");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_P(BeneathTest, AFolderSwappedForALinkAfterOpeningLeadsNowhere) {
  const Beneath ws = folder();
  ASSERT_TRUE(ws.read("sub/deep.txt"));
  // What a model's shell can do between a check and a use.
  fs::remove_all(root_ / "sub");
  fs::create_symlink("../outside", root_ / "sub");
  put(outside_ / "deep.txt", "outside text");

  auto read = ws.read("sub/deep.txt");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, support::kLeavesFolder);

  auto wrote = ws.write_atomic("sub/deep.txt", "model text");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().code, support::kLeavesFolder);
  EXPECT_EQ(slurp(outside_ / "deep.txt"), "outside text");
}

TEST_P(BeneathTest, WritesReplaceALinkAtTheNameAndCreateFoldersInside) {
  fs::create_symlink("../outside/secret.txt", root_ / "memo.md");
  const Beneath ws = folder();
  auto wrote = ws.write_atomic("memo.md", "new");
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_FALSE(fs::is_symlink(root_ / "memo.md"));
  EXPECT_EQ(slurp(root_ / "memo.md"), "new");
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");

  ASSERT_TRUE(ws.write_atomic("a/b/c.txt", "abc", {.mode = 0600}));
  EXPECT_EQ(slurp(root_ / "a" / "b" / "c.txt"), "abc");
  EXPECT_EQ(fs::status(root_ / "a" / "b" / "c.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  fs::create_symlink("../outside", root_ / "out");
  auto through = ws.write_atomic("out/new/file.txt", "x");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, support::kLeavesFolder);
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  // Nothing staged is left behind.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

TEST_P(BeneathTest, RemovesLinksNotWhatTheyNameAndNeverLeavesTheFolder) {
  fs::create_directories(root_ / "tree" / "inner");
  put(root_ / "tree" / "inner" / "f.txt", "f");
  fs::create_symlink("../../outside", root_ / "tree" / "to_outside");
  fs::create_symlink("../outside/secret.txt", root_ / "tree" / "to_secret");
  const Beneath ws = folder();

  auto removed = ws.remove("tree");
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");

  fs::create_symlink("../outside", root_ / "gone_link");
  ASSERT_TRUE(ws.remove("gone_link"));
  EXPECT_TRUE(fs::exists(outside_ / "secret.txt"));

  for (const std::string& path :
       std::vector<std::string>{"../outside", "../outside/secret.txt", (outside_ / "secret.txt").string()}) {
    auto refused = ws.remove(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().code, support::kLeavesFolder);
  }
  fs::create_symlink("../outside", root_ / "via");
  auto via = ws.remove("via/secret.txt");
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error().code, support::kLeavesFolder);
  EXPECT_TRUE(fs::exists(outside_ / "secret.txt"));

  auto nothing = ws.remove("not_there");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST_P(BeneathTest, ListsAndIdentifiesEntriesWithoutWaitingOnAPipe) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink("sub", root_ / "sub_again");
  const Beneath ws = folder();

  auto pipe = ws.read("pipe");
  ASSERT_FALSE(pipe);
  EXPECT_NE(pipe.error().message.find("not a regular file"), std::string::npos);

  auto listed = ws.list("");
  ASSERT_TRUE(listed && *listed);
  bool saw_sub = false, saw_link = false;
  for (const auto& entry : **listed) {
    if (entry.name == "sub") saw_sub = entry.directory && !entry.link;
    if (entry.name == "sub_again") saw_link = entry.link && !entry.directory;
  }
  EXPECT_TRUE(saw_sub);
  EXPECT_TRUE(saw_link);

  auto a = ws.identity("sub");
  auto b = ws.identity("sub_again");
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**a, **b);

  auto prefix = ws.read_prefix("inside.txt", 3);
  ASSERT_TRUE(prefix && *prefix);
  EXPECT_EQ((*prefix)->bytes, "ins");
  EXPECT_TRUE((*prefix)->truncated);
  auto whole = ws.read("inside.txt", 3);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().code, EFBIG);
}

TEST_P(BeneathTest, InPlaceAndExclusiveWritesFollowOnlyLinksThatStayInside) {
  fs::create_symlink("inside.txt", root_ / "link_in");
  fs::create_symlink("../outside/secret.txt", root_ / "link_out");
  const Beneath ws = folder();

  // In place: through a link that stays inside, keeping the link.
  ASSERT_TRUE(ws.write_in_place("link_in", "rewritten"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link_in"));
  EXPECT_EQ(slurp(root_ / "inside.txt"), "rewritten");
  ASSERT_TRUE(ws.write_in_place("fresh.txt", "new"));
  EXPECT_EQ(slurp(root_ / "fresh.txt"), "new");

  // Exclusive: anything at the name, a link out included, is left alone.
  auto taken = ws.create_exclusive("link_out", "model text");
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_FALSE(*taken);
  auto made = ws.create_exclusive("sub/made.txt", "made", 0640);
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(slurp(root_ / "sub" / "made.txt"), "made");
  EXPECT_EQ(fs::status(root_ / "sub" / "made.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::create_symlink("../outside", root_ / "dir_out");
  for (const auto& write : std::vector<std::function<bool()>>{
           [&] { return !ws.write_in_place("link_out", "model text"); },
           [&] { return !ws.write_in_place("dir_out/new.txt", "model text"); },
           [&] {
             auto created = ws.create_exclusive("dir_out/new.txt", "model text");
             return !created && created.error().code == support::kLeavesFolder;
           },
       }) {
    EXPECT_TRUE(write());
  }
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

TEST_P(BeneathTest, TargetFollowsLinksInsideAndRefusesTheWayOut) {
  fs::create_symlink("sub/deep.txt", root_ / "to_deep");
  fs::create_symlink("to_deep", root_ / "to_to_deep");
  fs::create_symlink("../outside/secret.txt", root_ / "link_out");
  fs::create_symlink("sub/not_yet.txt", root_ / "dangling");
  const Beneath ws = folder();
  struct Case {
    const char* path;
    std::optional<fs::path> target;  // nullopt: refused
  } const cases[] = {
      {"inside.txt", fs::path("inside.txt")},
      {"to_deep", fs::path("sub/deep.txt")},
      {"to_to_deep", fs::path("sub/deep.txt")},
      {"new.txt", fs::path("new.txt")},
      // Nothing there to follow: the name itself, which a write replaces.
      {"dangling", fs::path("dangling")},
      {"link_out", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto target = ws.target(c.path);
    if (c.target) {
      ASSERT_TRUE(target) << target.error().message;
      EXPECT_EQ(*target, *c.target);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().code, support::kLeavesFolder);
    }
  }
}

// A folder opened beneath the root holds on to what it opened: a swap of the
// way to it afterwards moves nothing done through it outside.
TEST_P(BeneathTest, AFolderOpenedBeneathStaysWhereItWasOpened) {
  fs::create_symlink("../outside", root_ / "dir_out");
  const Beneath ws = folder();
  auto refused = ws.folder("dir_out");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, support::kLeavesFolder);

  auto sub = ws.folder("sub");
  ASSERT_TRUE(sub) << sub.error().message;
  EXPECT_EQ(sub->root(), root_ / "sub");
  fs::rename(root_ / "sub", root_ / "moved");
  fs::create_symlink("../outside", root_ / "sub");
  ASSERT_TRUE(sub->write_atomic("note.txt", "kept inside"));
  EXPECT_EQ(slurp(root_ / "moved" / "note.txt"), "kept inside");
  EXPECT_FALSE(fs::exists(outside_ / "note.txt"));
  auto up = sub->read("../inside.txt");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().code, support::kLeavesFolder);
}

// A write killed while it stages leaves nothing beside the file: the staged
// bytes have no name until they are whole. The writer here is stopped by the
// file-size limit's signal part-way through, at a point a kill could come.
TEST_P(BeneathTest, AnAtomicWriteKilledWhileItStagesLeavesNoFileBehind) {
  Beneath ws = folder();
  put(root_ / "MEMORY.md", "old memory");
  const std::string big(1 << 20, 'm');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{64 << 10, 64 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)ws.write_atomic("MEMORY.md", big);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not stopped part-way";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(slurp(root_ / "MEMORY.md"), "old memory");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".MEMORY.md.tmp.")) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
}

// A child is one name in the folder, never reached through a link at that
// name, even one that stays inside; made on request, and the folder it
// opened stays where it was opened.
TEST_P(BeneathTest, AChildIsAFolderOfItsOwnNeverALink) {
  fs::create_symlink("sub", root_ / "link_in");
  fs::create_symlink("../outside", root_ / "link_out");
  const Beneath ws = folder();
  const struct {
    const char* name;
    int code;  // 0: opened
  } rows[] = {
      {"sub", 0},           {"link_in", ENOTDIR}, {"link_out", ENOTDIR}, {"inside.txt", ENOTDIR},
      {"missing", ENOENT},  {"..", EINVAL},       {"sub/deeper", EINVAL}, {"", EINVAL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = ws.child(row.name);
    if (row.code == 0) {
      ASSERT_TRUE(child) << child.error().message;
      EXPECT_EQ(child->root(), root_ / row.name);
    } else {
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error().code, row.code) << child.error().message;
    }
  }
  auto made = ws.child("new", 0700);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(fs::status(root_ / "new").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(ws.child("link_out", 0700));
  fs::rename(root_ / "new", root_ / "moved");
  fs::create_symlink("../outside", root_ / "new");
  ASSERT_TRUE(made->write_atomic("note.txt", "kept"));
  EXPECT_EQ(slurp(root_ / "moved" / "note.txt"), "kept");
  EXPECT_FALSE(fs::exists(outside_ / "note.txt"));
}

INSTANTIATE_TEST_SUITE_P(BothWays, BeneathTest, ::testing::Values(BeneathResolve::Kernel, BeneathResolve::Walk),
                         [](const auto& info) { return info.param == BeneathResolve::Kernel ? "Kernel" : "Walk"; });

TEST(BeneathRelative, NamesWhatLiesLexicallyBeneathTheRoot) {
  auto opened = Beneath::open("/");
  ASSERT_TRUE(opened);
  auto tmp = Beneath::open(fs::temp_directory_path());
  ASSERT_TRUE(tmp);
  const fs::path root = tmp->root();
  EXPECT_EQ(tmp->relative(root / "a" / "b"), fs::path("a/b"));
  EXPECT_EQ(tmp->relative(root), fs::path());
  EXPECT_EQ(tmp->relative("a/./b/../c"), fs::path("a/c"));
  EXPECT_EQ(tmp->relative("../x"), std::nullopt);
  EXPECT_EQ(tmp->relative(root / ".." / "x"), std::nullopt);
  EXPECT_EQ(tmp->relative(fs::path(root.string() + "-sibling") / "x"), std::nullopt);

  // The empty path is the current directory, as for every other file call.
  auto here = Beneath::open("");
  ASSERT_TRUE(here) << here.error().message;
  EXPECT_EQ(here->root(), fs::current_path());
}

// The process's working directory, held as the folder it is and named by a
// name that leads to it; every case runs in a folder of its own, and the
// test goes back where it was.
TEST(BeneathWorkingDirectory, HoldsTheFolderItIsInAndNamesItByANameThatLeadsThere) {
  auto dir = support::make_private_temp_dir("working");
  ASSERT_TRUE(dir) << dir.error().message;
  const fs::path base = fs::canonical(*dir);
  const fs::path ws = base / "ws";
  put(ws / "mark", "own");
  put(base / "other" / "mark", "other");
  fs::create_directory_symlink(ws, base / "alias");
  const int back = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(back, 0);

  const struct {
    const char* name;
    std::optional<fs::path> preferred;
    fs::path shown;
  } cases[] = {
      {"no name given", std::nullopt, ws},
      {"its own name", ws, ws},
      {"its own name, not normal", base / "other" / ".." / "ws" / "", ws},
      // A name through a link leads there too, but is not the folder's.
      {"a link to it", base / "alias", ws},
      // A name the process was given elsewhere (a stale PWD).
      {"another folder's name", base / "other", ws},
      {"a relative name", fs::path("ws"), ws},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chdir(ws.c_str()), 0);
    auto held = Beneath::open_working_directory(c.preferred);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->root(), c.shown);
    EXPECT_EQ(held->read("mark").value(), std::optional<std::string>("own"));
  }

  // Moved away and its name made a link elsewhere after the process went
  // there: the folder is still the one held, by the name it has now.
  ASSERT_EQ(::chdir(ws.c_str()), 0);
  fs::rename(ws, base / "moved");
  fs::create_directory_symlink(base / "other", ws);
  auto moved = Beneath::open_working_directory(ws);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->root(), base / "moved");
  EXPECT_EQ(moved->read("mark").value(), std::optional<std::string>("own"));

  fs::remove_all(base / "moved");
  auto gone = Beneath::open_working_directory(ws);
  ASSERT_EQ(::fchdir(back), 0);
  ::close(back);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "the working directory is gone: it was deleted");
  std::error_code ec;
  fs::remove_all(base, ec);
}

// Why a folder that is there cannot be named, read from what the looks at
// its name saw; and a look is never repeated where it tells nothing new.
TEST(BeneathWorkingDirectory, SaysWhyNoNameWillDoAndLooksNoMoreThanItMust) {
  auto dir = support::make_private_temp_dir("working-names");
  ASSERT_TRUE(dir) << dir.error().message;
  const fs::path base = fs::canonical(*dir);
  const fs::path ws = base / "ws";
  put(ws / "mark", "own");
  put(base / "other" / "mark", "other");
  put(base / "third" / "mark", "third");
  fs::create_directory_symlink(ws, base / "alias");
  const int back = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(back, 0);
  ASSERT_EQ(::chdir(ws.c_str()), 0);

  int looks = 0;
  const auto names = [&looks](std::vector<tl::expected<fs::path, int>> seen) {
    return [&looks, seen] {
      return seen[static_cast<std::size_t>(looks++) % seen.size()];
    };
  };
  using Name = tl::expected<fs::path, int>;
  const struct {
    const char* name;
    std::optional<fs::path> preferred;
    std::vector<Name> seen;
    std::string refusal;  // empty: held, named `shown`
    fs::path shown;
    int most_looks;
  } cases[] = {
      // The user's own link to the folder: decided at the first look.
      {"through the user's link", base / "alias", {Name(ws)}, "", ws, 1},
      {"its own name", ws, {Name(ws)}, "", ws, 1},
      {"a name that cannot be opened",
       std::nullopt,
       {Name(base / "missing" / "ws")},
       "the working directory cannot be reached by its name " + (base / "missing" / "ws").string() +
           ": No such file or directory",
       {},
       16},
      {"a name that leads to another folder every time",
       std::nullopt,
       {Name(base / "other")},
       "the working directory cannot be reached by its name " + (base / "other").string() +
           ": it leads to another folder",
       {},
       16},
      {"no name at all", std::nullopt, {Name(tl::unexpect, ENOENT)},
       "the working directory cannot be reached by any name: No such file or directory", {}, 16},
      {"names that keep changing",
       std::nullopt,
       {Name(base / "other"), Name(base / "third")},
       "the working directory's name keeps leading to another folder (it is being moved)",
       {},
       16},
      // The kernel's name swapped for a link each time it is opened, while
      // the shell's name is the folder's own: named so at once.
      {"names swapped each time, the shell's own", ws, {Name(base / "other"), Name(base / "third")}, "", ws, 1},
      // A stale name of the shell's, while the folder is moved under it:
      // looked at again, then named by its own name.
      {"a stale name of the shell's", base / "other", {Name(ws)}, "", ws, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    looks = 0;
    auto held = Beneath::open_working_directory(c.preferred, names(c.seen));
    EXPECT_LE(looks, c.most_looks);
    if (c.refusal.empty()) {
      ASSERT_TRUE(held) << held.error().message;
      EXPECT_EQ(held->root(), c.shown);
      EXPECT_EQ(held->read("mark").value(), std::optional<std::string>("own"));
    } else {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message, c.refusal);
    }
  }
  ASSERT_EQ(::fchdir(back), 0);
  ::close(back);
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
