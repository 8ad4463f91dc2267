#include "exec/process_limit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/sandbox.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "poll.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A group of this machine's, or the reason the test cannot have one.
tl::expected<ConfinedGroup, std::string> real_group() {
  if (::geteuid() != 0) return tl::make_unexpected(std::string("cgroups are made only as root"));
  return ConfinedGroup::make(kConfinedMaxProcesses, kConfinedMaxMemory, CgroupPaths{});
}

struct FakeTree : ::testing::Test {
  void SetUp() override {
    auto d = support::TempDir::create("tarvik-cgroup-test");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    paths.root = dir->path() / "cgroup";
    paths.self = dir->path() / "self-cgroup";
  }
  void membership(const std::string& text) const { std::ofstream(paths.self) << text; }
  void folder(const fs::path& relative) const { fs::create_directories(paths.root / relative); }
  void file(const fs::path& relative, const std::string& text) const {
    fs::create_directories((paths.root / relative).parent_path());
    std::ofstream(paths.root / relative) << text;
  }
  std::optional<support::TempDir> dir;
  CgroupPaths paths;
};

// Where a controller is missing, a stranger's code is refused with a reason
// that names it, and nothing is left made.
TEST_F(FakeTree, AMissingControllerRefusesWithItsName) {
  struct Case {
    const char* name;
    std::string self;
    std::function<void(const FakeTree&)> lay_out;
    std::string expected;
  };
  const Case cases[] = {
      {"v1 with pids but no memory hierarchy", "4:memory:/srv\n3:pids:/srv\n0::/\n",
       [](const FakeTree& t) { t.folder("pids/srv"); }, "the memory controller is not available"},
      {"v1 memory not listed for this process", "3:pids:/srv\n0::/srv\n",
       [](const FakeTree& t) { t.folder("pids/srv"); t.folder("memory/srv"); }, "the memory controller is not available"},
      {"v2 handing down pids alone", "0::/srv\n",
       [](const FakeTree& t) {
         t.file("cgroup.controllers", "cpu memory pids\n");
         t.file("srv/cgroup.subtree_control", "pids\n");
       },
       "the memory controller is not available"},
      {"v2 beside v1, handing down pids alone", "1:name=systemd:/\n0::/srv\n",
       [](const FakeTree& t) {
         t.file("unified/cgroup.controllers", "memory pids\n");
         t.file("unified/srv/cgroup.subtree_control", "pids\n");
       },
       "the memory controller is not available"},
      {"no pids either", "0::/\n", [](const FakeTree&) {}, "needs a pids cgroup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.root);
    membership(c.self);
    c.lay_out(*this);
    auto group = ConfinedGroup::make(kConfinedMaxProcesses, kConfinedMaxMemory, paths);
    ASSERT_FALSE(group);
    EXPECT_NE(group.error().find(c.expected), std::string::npos) << group.error();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(paths.root, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      EXPECT_EQ(entry.path().filename().string().rfind("tarvik-confined-", 0), std::string::npos) << entry.path();
    }
  }
}

// What a server that is gone left is removed at the next start; what a live
// process owns, or a process of another pid namespace, and whatever is not
// named as a confined call's, stays.
TEST_F(FakeTree, LeftoversOfAGoneOwnerAreRemovedAndNothingElse) {
  membership("4:memory:/srv\n3:pids:/srv\n0::/\n");
  folder("pids/srv");
  folder("memory/srv");
  const fs::path scratch = dir->path() / "tmp";
  fs::create_directories(scratch);

  // This process's own tag, and the same pid with another start time: the
  // pid of a server that is gone, since taken by a later process.
  const std::string own = confined_owner_tag();
  const std::string ns = own.substr(0, own.find('-'));
  const std::string gone = fmt::format("{}-{}-1", ns, ::getpid());
  const std::string elsewhere = fmt::format("1-{}-1", ::getpid());
  struct Case {
    fs::path place;
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {paths.root / "memory/srv", "tarvik-confined-" + gone + "-aaaaaa", true},
      {paths.root / "pids/srv", "tarvik-confined-" + gone + "-bbbbbb", true},
      {scratch, "tarvik-confined-" + gone + "-server-shell-cccccc", true},
      {scratch, "tarvik-confined-" + gone + "-execute-code-s-1-dddddd", true},
      {paths.root / "memory/srv", "tarvik-confined-" + own + "-eeeeee", false},
      {scratch, "tarvik-confined-" + own + "-server-shell-ffffff", false},
      {scratch, "tarvik-confined-" + elsewhere + "-server-shell-gggggg", false},
      {paths.root / "pids/srv", "tarvik-confined-" + elsewhere + "-hhhhhh", false},
      {scratch, "tarvik-confined-x-1-1-iiiiii", false},
      {scratch, "tarvik-hosted-shell-jjjjjj", false},
  };
  for (const auto& c : cases) fs::create_directories(c.place / c.name);
  // A scratch folder keeps what the call wrote in it.
  std::ofstream(scratch / cases[2].name / "snippet.sh") << "echo hi\n";
  fs::create_directories(scratch / cases[3].name / "workspace" / "deep");
  // A link under a leftover's name is not followed, nor removed.
  const fs::path target = dir->path() / "not-a-leftover";
  fs::create_directories(target);
  std::ofstream(target / "keep") << "keep";
  fs::create_directory_symlink(target, scratch / ("tarvik-confined-" + gone + "-server-shell-kkkkkk"));

  EXPECT_EQ(remove_confined_leftovers(scratch, paths), 4u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.place / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(target / "keep"));
  EXPECT_TRUE(fs::is_symlink(scratch / ("tarvik-confined-" + gone + "-server-shell-kkkkkk")));
}

// On this machine's own cgroups: the call's group bounds its memory with no
// swap, the command is in it (in both hierarchies where pids and memory are
// apart), and the group is gone once the call is.
TEST(ConfinedGroupTest, TheCommandRunsInAGroupThatBoundsItsMemory) {
  auto group = real_group();
  if (!group) GTEST_SKIP() << "no cgroup to make here: " << group.error();
  std::vector<fs::path> dirs = group->dirs();
  ASSERT_FALSE(dirs.empty());
  const fs::path memory = dirs.front();
  if (fs::exists(memory / "memory.max")) {
    EXPECT_EQ(read_all(memory / "memory.max"), fmt::format("{}\n", kConfinedMaxMemory));
    if (fs::exists(memory / "memory.swap.max")) {
      EXPECT_EQ(read_all(memory / "memory.swap.max"), "0\n");
    }
  } else {
    EXPECT_EQ(read_all(memory / "memory.limit_in_bytes"), fmt::format("{}\n", kConfinedMaxMemory));
    if (fs::exists(memory / "memory.memsw.limit_in_bytes")) {
      EXPECT_EQ(read_all(memory / "memory.memsw.limit_in_bytes"), fmt::format("{}\n", kConfinedMaxMemory));
    }
  }
  const fs::path pids = dirs.back();
  EXPECT_EQ(read_all(pids / "pids.max"), fmt::format("{}\n", kConfinedMaxProcesses));

  support::Command command;
  command.argv = {"/bin/cat", "/proc/self/cgroup"};
  support::RunOptions options;
  options.limits = confined_limits();
  // The limit on a sandbox's processes is handed to bwrap, and cat is none.
  options.limits.sandbox_processes.reset();
  group->enter(options.limits);
  auto result = support::run_process(command, options);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_code, 0) << result->err;
  for (const auto& dir : dirs) {
    EXPECT_NE(result->out.find("/" + dir.filename().string() + "\n"), std::string::npos) << result->out;
  }

  { ConfinedGroup ended = std::move(*group); }
  for (const auto& dir : dirs) EXPECT_FALSE(fs::exists(dir)) << dir;
}

// A server killed during a call leaves the call's groups, with whatever
// still ran in them; the next start ends those processes and removes the
// groups. Groups of this machine, renamed as a gone server's.
TEST(ConfinedGroupTest, TheNextStartEndsAndRemovesAGoneServersGroups) {
  auto group = real_group();
  if (!group) GTEST_SKIP() << "no cgroup to make here: " << group.error();
  const std::vector<fs::path> dirs = group->dirs();

  std::vector<std::string> procs_files;
  for (const auto& dir : dirs) procs_files.push_back((dir / "cgroup.procs").string());
  // Between fork and exec only what a signal handler may do: "0" moves the
  // process that writes it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const auto& file : procs_files) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(3);
      ::close(fd);
    }
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  // The child is in its groups (or has failed to get there) before they
  // are renamed: the last procs file lists it, or it has exited.
  int entering = 0;
  bool exited = false;
  ASSERT_TRUE(testing_support::poll_until([&] {
    exited = ::waitpid(child, &entering, WNOHANG) == child;
    return exited || read_all(dirs.back() / "cgroup.procs").find(std::to_string(child)) != std::string::npos;
  }));
  ASSERT_FALSE(exited) << "the child could not enter its groups: " << entering;
  const std::string own = confined_owner_tag();
  const std::string gone = fmt::format("{}-{}-1", own.substr(0, own.find('-')), ::getpid());
  std::vector<fs::path> renamed;
  for (const auto& dir : dirs) {
    std::string name = dir.filename().string();
    name.replace(0, ("tarvik-confined-" + own).size(), "tarvik-confined-" + gone);
    renamed.push_back(dir.parent_path() / name);
    fs::rename(dir, renamed.back());
  }

  auto scratch = support::TempDir::create("tarvik-leftover-test");
  ASSERT_TRUE(scratch);
  EXPECT_GE(remove_confined_leftovers(scratch->path()), renamed.size());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (const auto& dir : renamed) EXPECT_FALSE(fs::exists(dir)) << dir;
}

}  // namespace
}  // namespace runtime
