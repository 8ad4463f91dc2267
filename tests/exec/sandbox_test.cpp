/*
 * Checks how a sandbox request becomes a status, how that status becomes a wrapper command with
 * its environment, and how container markers and the JSON forms come out. The wrapper tests chain
 * two steps: resolve_sandbox_status_for_request, then build_linux_sandbox_command with its status.
 * Both depend on PATH, so a test calls use_programs before resolving. The commands are compared as
 * argument lists and not run, which is why empty files can stand for the programs. The container
 * and JSON tests pass their inputs in directly and need no fixture.
 */
#include "exec/sandbox.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "support/files.hpp"
#include "support/json_write.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;
using Strings = std::vector<std::string>;

// A PATH made of directories that hold exactly the named (empty) programs, so
// each test decides which wrappers this "machine" has.
struct SandboxTest : ::testing::Test {
  void SetUp() override {
    auto d = support::TempDir::create("tarvik-sandbox-test");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    // This variable can switch network isolation on by itself, so a value inherited from the shell
    // would change the arguments the tests expect.
    env.unset("TARVIK_SANDBOX_ISOLATE_NET");
  }
  void use_programs(const Strings& names) {
    // Each call makes a new numbered folder, bin-0, then bin-1 and so on, so programs from an
    // earlier row of a table are not seen by a later one.
    const fs::path bin = dir->path() / ("bin-" + std::to_string(bins++));
    fs::create_directories(bin);
    for (const auto& name : names) std::ofstream(bin / name).put('\n');
    // PATH is replaced, not extended; otherwise a wrapper installed on the real machine would be
    // found too.
    env.set("PATH", bin.string());
  }
  fs::path cwd() const { return dir->path(); }

  std::optional<support::TempDir> dir;
  EnvScope env;
  int bins = 0;
};

// Leaves the request as it is by default: enabled, namespaces restricted, network shared,
// workspace-only and no extra mounts.
const SandboxRequest kDefaults{};

SandboxRequest with_network() {
  SandboxRequest r;
  r.network_isolation = true;
  return r;
}

TEST_F(SandboxTest, StatusTable) {
  SandboxRequest disabled;
  disabled.enabled = false;
  SandboxRequest allow_list_only;
  allow_list_only.namespace_restrictions = false;
  allow_list_only.filesystem_mode = FilesystemIsolationMode::AllowList;

  struct Case {
    const char* name;
    Strings programs;
    SandboxRequest request;
    bool supported, active, namespace_active, network_active, filesystem_active;
    std::optional<std::string> reason;
  };
  // `supported` follows `unshare` alone, even for a disabled request. `active` asks whether the
  // isolation that was requested can be had: the allow-list row requests neither namespaces nor
  // network, so it is active with no program at all, and still carries a reason for its empty
  // mount list. When both kinds are missing, the reasons are joined with "; ", namespaces first.
  const Case cases[] = {
      {"defaults with unshare", {"unshare"}, kDefaults, true, true, true, false, true, std::nullopt},
      {"network asked with unshare", {"unshare"}, with_network(), true, true, true, true, true, std::nullopt},
      {"defaults without any wrapper", {}, kDefaults, false, false, false, false, true,
       "namespace isolation unavailable (requires Linux with `unshare`)"},
      {"network asked without any wrapper", {}, with_network(), false, false, false, false, true,
       "namespace isolation unavailable (requires Linux with `unshare`); "
       "network isolation unavailable (requires Linux with `unshare`)"},
      {"bwrap alone does not count", {"bwrap"}, kDefaults, false, false, false, false, true,
       "namespace isolation unavailable (requires Linux with `unshare`)"},
      {"disabled reports no reason", {}, disabled, false, false, false, false, false, std::nullopt},
      {"disabled still reports unshare", {"unshare"}, disabled, true, false, false, false, false, std::nullopt},
      {"allow-list without mounts", {}, allow_list_only, false, true, false, false, true,
       "filesystem allow-list requested without configured mounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_programs(c.programs);
    const SandboxStatus s = resolve_sandbox_status_for_request(c.request, cwd());
    EXPECT_EQ(s.enabled, c.request.enabled);
    EXPECT_EQ(s.requested, c.request);
    EXPECT_EQ(s.supported, c.supported);
    // One column serves three flags, because namespace and network support both come from the same
    // program.
    EXPECT_EQ(s.namespace_supported, c.supported);
    EXPECT_EQ(s.network_supported, c.supported);
    EXPECT_EQ(s.active, c.active);
    EXPECT_EQ(s.namespace_active, c.namespace_active);
    EXPECT_EQ(s.network_active, c.network_active);
    EXPECT_EQ(s.filesystem_active, c.filesystem_active);
    EXPECT_EQ(s.fallback_reason, c.reason);
  }
}

TEST_F(SandboxTest, AllowedMountsBecomeAbsolute) {
  use_programs({"unshare"});
  SandboxRequest r;
  r.allowed_mounts = {"data", "/srv/shared"};
  // Relative mounts are resolved against the working folder passed in, here "/w", so "data"
  // becomes "/w/data"; an absolute one stays as it is.
  const auto s = resolve_sandbox_status_for_request(r, "/w");
  EXPECT_EQ(s.allowed_mounts, (Strings{"/w/data", "/srv/shared"}));
  const auto wrapper = build_linux_sandbox_command("true", "/w", s);
  ASSERT_TRUE(wrapper);
  // The environment is an ordered list of pairs, so the index is part of the expectation. The
  // mounts are joined with a colon.
  EXPECT_EQ(wrapper->env[4], (std::pair<std::string, std::string>{"TARVIK_SANDBOX_ALLOWED_MOUNTS", "/w/data:/srv/shared"}));
}

TEST_F(SandboxTest, UnshareWrapper) {
  use_programs({"unshare"});
  // Read after use_programs has changed it: the wrapper must pass on the PATH in force when it is
  // built.
  const std::string path = *support::env_text("PATH");
  const fs::path w = cwd();
  const auto wrapper = build_linux_sandbox_command("echo hi", w, resolve_sandbox_status_for_request(kDefaults, w));
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->program, "unshare");
  EXPECT_EQ(wrapper->args,
            (Strings{"--user", "--map-root-user", "--mount", "--ipc", "--pid", "--uts", "--fork", "sh", "-c", "echo hi"}));
  // HOME and TMPDIR both point inside the workspace. The list is compared in order, and the mounts
  // variable is present even when it is empty.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", (w / ".sandbox-home").string()},
      {"TMPDIR", (w / ".sandbox-tmp").string()},
      {"TARVIK_SANDBOX_FILESYSTEM_MODE", "workspace-only"},
      {"TARVIK_SANDBOX_ENGINE", "unshare-fallback"},
      {"TARVIK_SANDBOX_ALLOWED_MOUNTS", ""},
      {"PATH", path},
  };
  EXPECT_EQ(wrapper->env, env);

  const auto isolated = build_linux_sandbox_command("x", w, resolve_sandbox_status_for_request(with_network(), w));
  ASSERT_TRUE(isolated);
  // `--net` has to come before `sh`, since unshare takes what follows the program name as that
  // program's own arguments.
  EXPECT_EQ(isolated->args,
            (Strings{"--user", "--map-root-user", "--mount", "--ipc", "--pid", "--uts", "--fork", "--net", "sh", "-c", "x"}));
}

// Builds the read-only binds expected at the front of the bwrap arguments. Only paths present on
// this machine are included, three words for each: `--ro-bind /usr /usr`. A machine without /lib64
// therefore has a shorter list. The order matters, because the callers compare the whole argument
// list.
Strings bwrap_system_binds() {
  Strings binds;
  for (const char* p : {"/usr", "/bin", "/lib", "/lib64", "/etc/resolv.conf", "/etc/ssl", "/etc/ca-certificates",
                        "/etc/alternatives", "/opt/tarvik-server/managed", "/opt/tarvik-server/.venv",
                        "/opt/tarvik-server/.tarvik/server-skills"}) {
    if (fs::exists(p)) binds.insert(binds.end(), {"--ro-bind", p, p});
  }
  return binds;
}

TEST_F(SandboxTest, BwrapWrapper) {
  // Both programs are needed: bwrap is preferred as the wrapper, but the status counts as
  // supported only when `unshare` is there too.
  use_programs({"unshare", "bwrap"});
  SandboxRequest request;
  request.allowed_mounts = {"/proc", "missing"};  // only existing mounts are bound
  const auto status = resolve_sandbox_status_for_request(request, "/w");
  const auto wrapper = build_linux_sandbox_command("make test", "/w", status);
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->program, "bwrap");
  Strings expected = bwrap_system_binds();
  // With the workspace outside /tmp, the fresh /tmp comes after the workspace bind. The extra
  // mounts follow the sharing options and are read-only; `--` then ends bwrap's own options.
  expected.insert(expected.end(), {"--bind", "/w", "/w", "--chdir", "/w", "--proc", "/proc", "--dev", "/dev", "--tmpfs",
                                   "/tmp", "--unshare-all", "--share-net", "--die-with-parent", "--ro-bind", "/proc",
                                   "/proc", "--", "sh", "-c", "make test"});
  EXPECT_EQ(wrapper->args, expected);
  EXPECT_EQ(wrapper->env[3], (std::pair<std::string, std::string>{"TARVIK_SANDBOX_ENGINE", "bwrap"}));
  // The variable lists the requested mounts after resolving, so "/w/missing" appears here although
  // no bind was made for it.
  EXPECT_EQ(wrapper->env[4].second, "/proc:/w/missing");
}

TEST_F(SandboxTest, BwrapMountsTheFreshTmpBeforeAWorkspaceInsideIt) {
  use_programs({"unshare", "bwrap"});
  // bwrap applies mounts in the order given, so a tmpfs placed on /tmp after the bind would hide a
  // workspace at /tmp/ws. The second value is the edge where the workspace is /tmp itself and its
  // bind covers the tmpfs.
  for (const char* ws : {"/tmp/ws", "/tmp"}) {
    SCOPED_TRACE(ws);
    const auto wrapper = build_linux_sandbox_command("x", ws, resolve_sandbox_status_for_request(kDefaults, ws));
    ASSERT_TRUE(wrapper);
    Strings expected = bwrap_system_binds();
    expected.insert(expected.end(), {"--tmpfs", "/tmp", "--bind", ws, ws, "--chdir", ws, "--proc", "/proc", "--dev",
                                     "/dev", "--unshare-all", "--share-net", "--die-with-parent", "--", "sh", "-c", "x"});
    EXPECT_EQ(wrapper->args, expected);
  }
  // Only a whole path component counts.
  const auto wrapper =
      build_linux_sandbox_command("x", "/tmpfoo", resolve_sandbox_status_for_request(kDefaults, "/tmpfoo"));
  ASSERT_TRUE(wrapper);
  // "/tmpfoo" starts with the same letters but is not inside /tmp, so the usual order holds:
  // `--dev`, `/dev`, `--tmpfs`, which puts `--tmpfs` two places after `--dev`.
  EXPECT_EQ(std::find(wrapper->args.begin(), wrapper->args.end(), "--tmpfs") - wrapper->args.begin(),
            std::find(wrapper->args.begin(), wrapper->args.end(), "--dev") - wrapper->args.begin() + 2);
}

TEST_F(SandboxTest, BwrapSharesNetworkUnlessIsolated) {
  use_programs({"unshare", "bwrap"});
  struct Case {
    const char* name;
    bool network_isolation;
    std::optional<std::string> isolate_env;
    bool shared;
  };
  // Either the request or the variable is enough to isolate the network. The value "TRUE" counts
  // and so does "1", while "yes" is ignored and leaves the network shared.
  const Case cases[] = {
      {"defaults", false, std::nullopt, true},
      {"network isolation asked", true, std::nullopt, false},
      {"variable TRUE", false, "TRUE", false},
      {"variable 1", false, "1", false},
      {"variable yes does not count", false, "yes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that it lasts for one row only.
    EnvScope scope;
    if (c.isolate_env) scope.set("TARVIK_SANDBOX_ISOLATE_NET", *c.isolate_env);
    SandboxRequest r;
    r.network_isolation = c.network_isolation;
    const auto wrapper = build_linux_sandbox_command("x", cwd(), resolve_sandbox_status_for_request(r, cwd()));
    ASSERT_TRUE(wrapper);
    const auto& a = wrapper->args;
    const auto share = std::find(a.begin(), a.end(), "--share-net");
    EXPECT_EQ(share != a.end(), c.shared);
    // `--unshare-all` also cuts the network off and `--share-net` gives it back, so the pair must
    // stay together. Only the neighbours are checked, because the binds before them vary between
    // machines.
    if (share != a.end()) {
      EXPECT_EQ(*(share - 1), "--unshare-all");
      EXPECT_EQ(*(share + 1), "--die-with-parent");
    }
  }
}

TEST_F(SandboxTest, NoWrapperCases) {
  SandboxRequest disabled;
  disabled.enabled = false;
  // The same request is reported as active in StatusTable, yet it gets no wrapper even with both
  // programs present: a filesystem mode alone does not call for one.
  SandboxRequest nothing_isolated;
  nothing_isolated.namespace_restrictions = false;
  nothing_isolated.filesystem_mode = FilesystemIsolationMode::AllowList;
  struct Case {
    const char* name;
    Strings programs;
    SandboxRequest request;
  };
  const Case cases[] = {
      {"bwrap without unshare", {"bwrap"}, kDefaults},
      {"no wrapper installed", {}, kDefaults},
      {"sandbox disabled", {"unshare", "bwrap"}, disabled},
      {"neither namespaces nor network", {"unshare", "bwrap"}, nothing_isolated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_programs(c.programs);
    EXPECT_FALSE(build_linux_sandbox_command("x", cwd(), resolve_sandbox_status_for_request(c.request, cwd())));
  }
}

TEST_F(SandboxTest, CommandExists) {
  use_programs({"tool"});
  // The first use_programs call in a test makes bin-0, so the folder can be named here directly.
  fs::create_directories(dir->path() / "bin-0" / "subdir");
  EXPECT_TRUE(command_exists("tool"));
  EXPECT_TRUE(command_exists("subdir"));  // anything at the path counts
  EXPECT_FALSE(command_exists("other"));
  // A missing folder does not end the search; the entries after it are still tried.
  env.set("PATH", "/nonexistent:" + (dir->path() / "bin-0").string());
  EXPECT_TRUE(command_exists("tool"));
  // Without PATH there is no built-in list of folders to fall back on.
  env.unset("PATH");
  EXPECT_FALSE(command_exists("tool"));
  // A relative entry names a folder of wherever the engine runs, a
  // workspace's own `bwrap` say: never looked in.
  const auto cwd = fs::current_path();
  // Moving here makes the relative entries real: bin-0/tool would be found if they were followed.
  // An empty entry, as in ":", conventionally means the current folder, which is why bin-0 itself
  // is looked up as well.
  fs::current_path(dir->path());
  for (const char* path : {"bin-0", "./bin-0:/nonexistent", ":", "/nonexistent::"}) {
    SCOPED_TRACE(path);
    env.set("PATH", path);
    EXPECT_FALSE(command_exists("tool"));
    EXPECT_FALSE(command_exists("bin-0"));
  }
  // The current folder belongs to the whole process, so it must be put back for later tests. The
  // checks above are EXPECT, which do not return early, so this line is reached when one fails.
  fs::current_path(cwd);
}

TEST(ContainerDetection, Markers) {
  struct Case {
    const char* name;
    ContainerDetectionInputs inputs;
    Strings markers;
  };
  // The inputs are the environment, the cgroup text, then whether /.dockerenv and
  // /run/.containerenv exist. Markers come out sorted by bytes, so "/.dockerenv" precedes "/proc"
  // and both precede "env:". One cgroup text can yield several: "libpod-podman-x" gives libpod and
  // podman.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"dockerenv and docker cgroup", {{}, "0::/docker/abc", true, false}, {"/.dockerenv", "/proc/1/cgroup:docker"}},
      {"env value sorts after paths",
       {{{"Container", "podman"}}, "0::/docker/abc", true, false},
       {"/.dockerenv", "/proc/1/cgroup:docker", "env:Container=podman"}},
      {"empty env value ignored", {{{"container", ""}, {"HOME", "/root"}}, std::nullopt, false, false}, {}},
      {"libpod and podman", {{}, "1:name=systemd:/machine.slice/libpod-podman-x", false, true},
       {"/proc/1/cgroup:libpod", "/proc/1/cgroup:podman", "/run/.containerenv"}},
      {"kubernetes variable", {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}, "0::/kubepods/x", false, false},
       {"/proc/1/cgroup:kubepods", "env:KUBERNETES_SERVICE_HOST=10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = detect_container_environment_from(c.inputs);
    EXPECT_EQ(found.markers, c.markers);
    EXPECT_EQ(found.in_container, !c.markers.empty());
  }
}

TEST(SandboxJson, StatusKeysInOrder) {
  // Filled by hand with values a resolved status would not combine, such as `supported` without
  // `namespace_supported`, to show that each field is written as it stands. The two filesystem
  // modes and mount lists differ, so mixing up the request and the status would show.
  SandboxStatus s;
  s.enabled = true;
  s.requested.allowed_mounts = {"data"};
  s.supported = true;
  s.filesystem_mode = FilesystemIsolationMode::AllowList;
  s.allowed_mounts = {"/w/data"};
  s.container_markers = {"/.dockerenv"};
  s.in_container = true;
  nlohmann::ordered_json json = s;
  EXPECT_EQ(support::to_pretty(json), R"({
  "enabled": true,
  "requested": {
    "enabled": true,
    "namespace_restrictions": true,
    "network_isolation": false,
    "filesystem_mode": "workspace-only",
    "allowed_mounts": [
      "data"
    ]
  },
  "supported": true,
  "active": false,
  "namespace_supported": false,
  "namespace_active": false,
  "network_supported": false,
  "network_active": false,
  "filesystem_mode": "allow-list",
  "filesystem_active": false,
  "allowed_mounts": [
    "/w/data"
  ],
  "in_container": true,
  "container_markers": [
    "/.dockerenv"
  ],
  "fallback_reason": null
})");
}

TEST(SandboxJson, FilesystemModeReader) {
  struct Case {
    const char* text;
    // Empty means that the text must be refused with `error`.
    std::optional<FilesystemIsolationMode> mode;
    std::string error;
  };
  // A mode may be a string or an object whose single key is the mode with a null value. Matching
  // is case-sensitive. The column counts the quotes: `"Off"` is five characters long, so its error
  // is at column 5.
  const Case cases[] = {
      {R"("off")", FilesystemIsolationMode::Off, ""},
      {R"({"allow-list": null})", FilesystemIsolationMode::AllowList, ""},
      {R"("Off")", std::nullopt,
       "unknown variant `Off`, expected one of `off`, `workspace-only`, `allow-list` at line 1 column 5"},
      {"5", std::nullopt, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = support::decode_text<FilesystemIsolationMode>(c.text);
    if (c.mode) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.mode);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace runtime
