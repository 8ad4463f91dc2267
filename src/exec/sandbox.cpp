#include "exec/sandbox.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/process_settings.hpp"
#include "config/tool_settings.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/search_path.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNamespaceUnavailable =
    "namespace isolation unavailable (requires Linux with `unshare`)";
constexpr std::string_view kNetworkUnavailable = "network isolation unavailable (requires Linux with `unshare`)";
constexpr std::string_view kAllowListWithoutMounts = "filesystem allow-list requested without configured mounts";

// Read-only system paths a bwrap sandbox needs to run a shell and reach the
// network, plus the hosted server's managed tree; missing ones are skipped.
constexpr std::string_view kBwrapSystemPaths[] = {
    "/usr",
    "/bin",
    "/lib",
    "/lib64",
    "/etc/resolv.conf",
    "/etc/ssl",
    "/etc/ca-certificates",
    "/etc/alternatives",
    "/opt/tarvik-server/managed",
    "/opt/tarvik-server/.venv",
    "/opt/tarvik-server/.tarvik/server-skills",
};

// What confined code sees of the system: programs and their libraries
// only, not the shell sandbox's whole list, which also shows the hosted
// server's own tree.
constexpr std::string_view kConfinedSystemPaths[] = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/etc/alternatives",
    "/etc/ssl", "/etc/ca-certificates", "/opt/tarvik-server/.venv",
};

constexpr std::string_view kContainerEnvNames[] = {"docker", "podman", "kubernetes_service_host", "container"};
constexpr std::string_view kCgroupWords[] = {"docker", "containerd", "kubepods", "podman", "libpod"};

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string path_text(const fs::path& path) { return support::utf8_lossy(path.native()); }

// Only "1" and "true" count here: a stray "yes" must not cut a command off
// the network behind the user's back.
bool isolate_net_forced() {
  const auto value = runtime::sandbox_isolate_net_setting();
  if (!value) return false;
  const std::string lowered = support::ascii_lower(*value);
  return lowered == "1" || lowered == "true";
}

bool is_within(const fs::path& path, const fs::path& dir) {
  const fs::path normal = path.lexically_normal();
  auto p = normal.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == normal.end() || *p != *d) return false;
  }
  return true;
}

void append_ro_bind(std::vector<std::string>& args, const std::string& path) {
  args.insert(args.end(), {"--ro-bind", path, path});
}

}  // namespace

bool command_exists(std::string_view program) {
  const auto path = runtime::program_search_path(runtime::EnvForm::Raw);
  if (!path) return false;
  const auto dirs = support::program_search_dirs(*path);
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](const fs::path& dir) { return path_exists(dir / std::string(program)); });
}

ContainerEnvironment detect_container_environment_from(const ContainerDetectionInputs& inputs) {
  std::vector<std::string> markers;
  if (inputs.dockerenv_exists) markers.emplace_back("/.dockerenv");
  if (inputs.containerenv_exists) markers.emplace_back("/run/.containerenv");
  for (const auto& [name, value] : inputs.env_vars) {
    if (value.empty()) continue;
    const std::string lowered = support::ascii_lower(name);
    if (std::find(std::begin(kContainerEnvNames), std::end(kContainerEnvNames), lowered) !=
        std::end(kContainerEnvNames)) {
      markers.push_back("env:" + name + "=" + value);
    }
  }
  if (inputs.proc_1_cgroup) {
    for (std::string_view word : kCgroupWords) {
      if (inputs.proc_1_cgroup->find(word) != std::string::npos) {
        markers.push_back("/proc/1/cgroup:" + std::string(word));
      }
    }
  }
  std::sort(markers.begin(), markers.end());
  markers.erase(std::unique(markers.begin(), markers.end()), markers.end());
  return ContainerEnvironment{!markers.empty(), std::move(markers)};
}

ContainerEnvironment detect_container_environment() {
  ContainerDetectionInputs inputs;
  if (auto cgroup = support::read_file("/proc/1/cgroup"); cgroup && *cgroup && support::is_valid_utf8(**cgroup)) {
    inputs.proc_1_cgroup = std::move(**cgroup);
  }
  inputs.env_vars = runtime::inherited_environment();
  inputs.dockerenv_exists = path_exists("/.dockerenv");
  inputs.containerenv_exists = path_exists("/run/.containerenv");
  return detect_container_environment_from(inputs);
}

SandboxStatus resolve_sandbox_status_for_request(const SandboxRequest& request, const fs::path& cwd) {
  const ContainerEnvironment container = detect_container_environment();
  const bool unshare = command_exists("unshare");

  std::vector<std::string> reasons;
  if (request.enabled) {
    if (request.namespace_restrictions && !unshare) reasons.emplace_back(kNamespaceUnavailable);
    if (request.network_isolation && !unshare) reasons.emplace_back(kNetworkUnavailable);
    if (request.filesystem_mode == FilesystemIsolationMode::AllowList && request.allowed_mounts.empty()) {
      reasons.emplace_back(kAllowListWithoutMounts);
    }
  }

  SandboxStatus status;
  status.enabled = request.enabled;
  status.requested = request;
  status.supported = unshare;
  if (request.enabled) {
    status.active = (request.namespace_restrictions || request.network_isolation) ? unshare : true;
  }
  status.namespace_supported = unshare;
  status.namespace_active = request.enabled && unshare && request.namespace_restrictions;
  status.network_supported = unshare;
  status.network_active = request.enabled && unshare && request.network_isolation;
  status.filesystem_mode = request.filesystem_mode;
  status.filesystem_active = request.enabled && request.filesystem_mode != FilesystemIsolationMode::Off;
  for (const auto& mount : request.allowed_mounts) {
    const fs::path p(mount);
    status.allowed_mounts.push_back(p.is_absolute() ? mount : path_text(cwd / p));
  }
  status.in_container = container.in_container;
  status.container_markers = container.markers;
  if (!reasons.empty()) status.fallback_reason = support::join(reasons, "; ");
  return status;
}

std::optional<LinuxSandboxCommand> build_linux_sandbox_command(std::string_view command, const fs::path& cwd,
                                                               const SandboxStatus& status) {
  if (!status.enabled || !(status.namespace_active || status.network_active)) return std::nullopt;
  const std::string cwd_text = path_text(cwd);

  LinuxSandboxCommand out;
  if (command_exists("bwrap")) {
    out.program = "bwrap";
    for (std::string_view path : kBwrapSystemPaths) {
      if (path_exists(fs::path(path))) append_ro_bind(out.args, std::string(path));
    }
    // Mounts apply in order: a fresh /tmp mounted after the workspace would
    // hide a workspace that lies under /tmp, and the shell could not even
    // start there. Such a workspace gets the fresh /tmp first.
    const bool workspace_in_tmp = is_within(cwd, "/tmp");
    if (workspace_in_tmp) out.args.insert(out.args.end(), {"--tmpfs", "/tmp"});
    // A held workspace is bound by the descriptor the command gets (see
    // prepare_bash_command), never found by its name again.
    if (support::held_folder_at(cwd)) {
      out.args.insert(out.args.end(), {"--bind-fd", std::to_string(support::kHeldFolderFd), cwd_text});
    } else {
      out.args.insert(out.args.end(), {"--bind", cwd_text, cwd_text});
    }
    out.args.insert(out.args.end(), {"--chdir", cwd_text, "--proc", "/proc", "--dev", "/dev"});
    if (!workspace_in_tmp) out.args.insert(out.args.end(), {"--tmpfs", "/tmp"});
    out.args.emplace_back("--unshare-all");
    if (!status.network_active && !isolate_net_forced()) out.args.emplace_back("--share-net");
    out.args.emplace_back("--die-with-parent");
    for (const auto& mount : status.allowed_mounts) {
      if (path_exists(fs::path(mount))) append_ro_bind(out.args, mount);
    }
    out.args.emplace_back("--");
  } else {
    out.program = "unshare";
    out.args = {"--user", "--map-root-user", "--mount", "--ipc", "--pid", "--uts", "--fork"};
    if (status.network_active) out.args.emplace_back("--net");
  }
  out.args.insert(out.args.end(), {"sh", "-c", std::string(command)});

  out.env.emplace_back("HOME", path_text(cwd / ".sandbox-home"));
  out.env.emplace_back("TMPDIR", path_text(cwd / ".sandbox-tmp"));
  out.env.emplace_back("TARVIK_SANDBOX_FILESYSTEM_MODE",
                       std::string(filesystem_isolation_mode_label(status.filesystem_mode)));
  out.env.emplace_back("TARVIK_SANDBOX_ENGINE", out.program == "bwrap" ? "bwrap" : "unshare-fallback");
  out.env.emplace_back("TARVIK_SANDBOX_ALLOWED_MOUNTS", support::join(status.allowed_mounts, ":"));
  if (auto path = runtime::program_search_path(runtime::EnvForm::Text)) out.env.emplace_back("PATH", std::move(*path));
  return out;
}

std::optional<LinuxSandboxCommand> build_confined_command(const std::vector<std::string>& argv,
                                                          const ConfinedRun& run) {
  if (!command_exists("bwrap")) return std::nullopt;
  LinuxSandboxCommand out;
  out.program = "bwrap";
  for (std::string_view path : kConfinedSystemPaths) {
    if (path_exists(fs::path(path))) append_ro_bind(out.args, std::string(path));
  }
  const auto sized_tmpfs = [&out](std::uint64_t bytes, const std::string& path) {
    out.args.insert(out.args.end(), {"--size", std::to_string(bytes), "--tmpfs", path});
  };
  // The fresh /tmp first: the writable folder usually lies below it, and a
  // later /tmp would hide it. /dev is a tmpfs of bwrap's without a size,
  // so it is made read-only and its one writable folder, /dev/shm, bounded.
  sized_tmpfs(kConfinedTmpfsBytes, "/tmp");
  out.args.insert(out.args.end(), {"--proc", "/proc", "--dev", "/dev"});
  sized_tmpfs(kConfinedShmBytes, "/dev/shm");
  out.args.insert(out.args.end(), {"--remount-ro", "/dev"});

  // A folder shown inside a hidden one is bound after the cover, and a
  // hidden folder inside a shown one is covered after that one is bound.
  const auto in_hidden = [&run](const fs::path& folder) {
    return std::any_of(run.hidden.begin(), run.hidden.end(),
                       [&folder](const fs::path& hidden) { return is_within(folder, hidden); });
  };
  enum class Kind { scratch, writable, readable };
  std::vector<std::pair<fs::path, Kind>> folders;
  folders.emplace_back(run.writable, Kind::scratch);
  for (const auto& folder : run.also_writable) folders.emplace_back(folder, Kind::writable);
  for (const auto& folder : run.readable) folders.emplace_back(folder, Kind::readable);
  const auto show = [&](const fs::path& folder, Kind kind) {
    const std::string text = path_text(folder);
    if (kind != Kind::scratch && run.held && folder == run.held_path) {
      out.args.insert(out.args.end(), {kind == Kind::writable ? "--bind-fd" : "--ro-bind-fd",
                                       std::to_string(support::kHeldFolderFd), text});
      return;
    }
    if (!path_exists(folder)) return;
    if (kind != Kind::scratch) {
      out.args.insert(out.args.end(), {kind == Kind::writable ? "--bind" : "--ro-bind", text, text});
      return;
    }
    // The scratch folder is the sandbox's own memory, not the host's disk:
    // a tmpfs of a bounded size, private as the folder it covers, with the
    // files it is handed laid in read-only.
    out.args.insert(out.args.end(), {"--perms", "0700"});
    sized_tmpfs(kConfinedScratchBytes, text);
    for (const auto& input : run.inputs) {
      if (path_exists(input)) append_ro_bind(out.args, path_text(input));
    }
  };
  for (const auto& [folder, kind] : folders) {
    if (!in_hidden(folder)) show(folder, kind);
  }
  std::vector<std::string> covers;
  for (const auto& hidden : run.hidden) {
    const bool shown = std::any_of(folders.begin(), folders.end(),
                                   [&hidden](const auto& folder) { return is_within(hidden, folder.first); });
    if (shown && path_exists(hidden)) {
      out.args.insert(out.args.end(), {"--tmpfs", path_text(hidden)});
      covers.push_back(path_text(hidden));
    }
  }
  for (const auto& [folder, kind] : folders) {
    if (in_hidden(folder)) show(folder, kind);
  }
  // Read-only only now: the folders shown inside them needed their mount
  // points made first.
  for (const auto& cover : covers) out.args.insert(out.args.end(), {"--remount-ro", cover});
  // bwrap's root is a tmpfs without a size; nothing may be written there.
  out.args.insert(out.args.end(), {"--remount-ro", "/"});
  out.args.insert(out.args.end(), {"--chdir", path_text(run.working_dir.value_or(run.writable))});
  // As root bwrap would keep its capabilities, and with them a way out
  // (mounts, raw devices); a user namespace of its own and none kept.
  out.args.emplace_back("--unshare-all");
  if (run.network) out.args.emplace_back("--share-net");
  out.args.insert(out.args.end(), {"--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--new-session",
                                   "--die-with-parent", "--"});
  out.args.insert(out.args.end(), argv.begin(), argv.end());
  out.env.emplace_back("TARVIK_SANDBOX_ENGINE", "bwrap");
  return out;
}

bool shown_to_confined_code(const fs::path& path) {
  return std::any_of(std::begin(kConfinedSystemPaths), std::end(kConfinedSystemPaths),
                     [&path](std::string_view folder) { return is_within(path, fs::path(folder)); });
}

support::CommandLimits confined_limits() {
  support::CommandLimits limits;
  limits.address_space = kConfinedMaxAddressSpace;
  limits.file_size = kConfinedMaxFileSize;
  limits.core_size = 0;
  limits.sandbox_processes = kConfinedMaxProcesses;
  limits.sandbox = true;
  return limits;
}

void to_json(nlohmann::ordered_json& out, const SandboxRequest& request) {
  out = nlohmann::ordered_json::object();
  out["enabled"] = request.enabled;
  out["namespace_restrictions"] = request.namespace_restrictions;
  out["network_isolation"] = request.network_isolation;
  out["filesystem_mode"] = std::string(filesystem_isolation_mode_label(request.filesystem_mode));
  out["allowed_mounts"] = request.allowed_mounts;
}

void to_json(nlohmann::ordered_json& out, const SandboxStatus& status) {
  out = nlohmann::ordered_json::object();
  out["enabled"] = status.enabled;
  out["requested"] = status.requested;
  out["supported"] = status.supported;
  out["active"] = status.active;
  out["namespace_supported"] = status.namespace_supported;
  out["namespace_active"] = status.namespace_active;
  out["network_supported"] = status.network_supported;
  out["network_active"] = status.network_active;
  out["filesystem_mode"] = std::string(filesystem_isolation_mode_label(status.filesystem_mode));
  out["filesystem_active"] = status.filesystem_active;
  out["allowed_mounts"] = status.allowed_mounts;
  out["in_container"] = status.in_container;
  out["container_markers"] = status.container_markers;
  out["fallback_reason"] = status.fallback_reason ? nlohmann::ordered_json(*status.fallback_reason) : nullptr;
}

}  // namespace runtime
