#pragma once

// Runs a program under `strace -f` and reads back every path its processes
// touched: the path arguments of the file and process system calls,
// resolved against the folder the call named (its descriptor or the working
// directory, which `-y` prints), the real paths `-y` prints for every
// descriptor an argument or a result names, and the links on a path as they
// lie on the disk, so a call on a workspace path that a link leads out of
// counts where the link leads. A test then holds each path to the roots the
// program may touch: a reader added later that looks anywhere else is
// caught without anyone naming its file.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace syscall_trace {

namespace fs = std::filesystem;

/// What the tracer needs in front of the traced program's own arguments,
/// writing its log to `log`: every process and thread, the file and process
/// calls plus directory listings and the sockets connected or bound by
/// path, descriptors shown as the paths they name, and strings whole.
/// With ROOTS_TRACE_STACKS set, each call is followed by the stack that
/// made it, for whoever looks for the reader behind a fault.
inline std::vector<std::string> strace_prefix(const fs::path& strace, const fs::path& log) {
  std::vector<std::string> out = {strace.string(), "-f", "-qq", "-y", "-s", "65536", "-e",
                                  "trace=%file,%process,getdents64,getdents,fchdir,unshare,setns,connect,bind,prctl", "-o", log.string()};
  if (std::getenv("ROOTS_TRACE_STACKS") != nullptr) out.insert(out.begin() + 1, "-k");
  return out;
}

/// The tracer when it is installed and can trace a child here: containers
/// often forbid ptrace. Otherwise the reason it cannot.
struct Tracer {
  std::optional<fs::path> strace;
  std::string unavailable;
};

inline Tracer find_tracer(const fs::path& scratch) {
  Tracer out;
  fs::path found;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::error_code ec;
    if (fs::exists(fs::path(dir) / "strace", ec)) {
      found = fs::path(dir) / "strace";
      break;
    }
  }
  if (found.empty()) {
    out.unavailable = "strace is not installed (scripts/install-deps.sh installs it)";
    return out;
  }
  const fs::path log = scratch / "probe.trace";
  support::Command probe;
  probe.argv = strace_prefix(found, log);
  probe.argv.push_back("/bin/true");
  auto ran = support::run_process(probe, {.deadline = std::chrono::seconds(60)});
  auto text = support::read_file(log);
  if (!ran || ran->exit_code != std::optional<int>(0) || !text || !*text ||
      (*text)->find("execve(") == std::string::npos) {
    out.unavailable = "strace cannot trace a child here: " + (ran ? ran->err : ran.error().message);
    return out;
  }
  out.strace = found;
  return out;
}

/// One path a call touched.
struct Touch {
  int pid = 0;
  std::size_t line = 0;  // 1-based, in the log
  std::string call;
  fs::path path;
  // How the path was found: "argument", "through links" (where the
  // argument's links lead), "descriptor" (a real path `-y` printed), or
  // "argv" (an argument a started program was given).
  std::string how;
  bool listing = false;  // the directory's entries were read
  bool sandboxed = false;  // the process had changed its root (bwrap)
  std::string text;  // the log line
  std::string stack;  // the program's own frames, with ROOTS_TRACE_STACKS
};

namespace detail {

inline std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'x': {
        int v = 0;
        std::size_t n = 0;
        while (n < 2 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
          v = v * 16 + std::stoi(std::string(1, s[++i]), nullptr, 16);
          ++n;
        }
        out += static_cast<char>(v);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          for (int n = 0; n < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++n) v = v * 8 + (s[++i] - '0');
          out += static_cast<char>(v);
        } else {
          out += c;
        }
    }
  }
  return out;
}

// A piece of a call's text: a quoted string, or a descriptor's path.
struct Piece {
  enum Kind { kString, kDescriptor } kind;
  std::string value;
  std::size_t at = 0;  // where it starts in the text
  int argument = 0;  // which top-level argument it lies in (0-based)
  bool in_brackets = false;  // inside [...] (an argv or a list)
};

// The strings and `<path>` descriptor annotations of `text` (a call's
// arguments, or its result), in order.
inline std::vector<Piece> pieces_of(std::string_view text) {
  std::vector<Piece> out;
  int depth = 0;  // of (), {}, []
  int brackets = 0;
  int argument = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      std::string raw;
      while (j < text.size() && text[j] != '"') {
        if (text[j] == '\\' && j + 1 < text.size()) raw += text[j++];
        raw += text[j++];
      }
      out.push_back({Piece::kString, unescape(raw), i, argument, brackets > 0});
      i = j;
      continue;
    }
    if (c == '<' && i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) != 0) && i + 1 < text.size() &&
        text[i + 1] == '/') {
      // A descriptor's path runs to the '>' that ends it; strace escapes a
      // '>' inside a name.
      std::size_t j = i + 1;
      std::string raw;
      while (j < text.size() && text[j] != '>') {
        if (text[j] == '\\' && j + 1 < text.size()) raw += text[j++];
        raw += text[j++];
      }
      std::string path = unescape(raw);
      if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
      out.push_back({Piece::kDescriptor, path, i, argument, brackets > 0});
      i = j;
      continue;
    }
    if (c == '(' || c == '{' || c == '[') {
      ++depth;
      if (c == '[') ++brackets;
    } else if (c == ')' || c == '}' || c == ']') {
      --depth;
      if (c == ']') --brackets;
    } else if (c == ',' && depth == 0) {
      ++argument;
    }
  }
  return out;
}

// Calls whose string arguments are all paths, with which of them are
// paths (-1: every string argument).
inline const std::map<std::string, std::vector<int>, std::less<>>& path_calls() {
  static const std::map<std::string, std::vector<int>, std::less<>> calls = {
      {"open", {0}}, {"openat", {1}}, {"openat2", {1}}, {"creat", {0}}, {"stat", {0}}, {"lstat", {0}},
      {"newfstatat", {1}}, {"fstatat64", {1}}, {"statx", {1}}, {"access", {0}}, {"faccessat", {1}},
      {"faccessat2", {1}}, {"readlink", {0}}, {"readlinkat", {1}}, {"chdir", {0}}, {"chroot", {0}},
      {"pivot_root", {0, 1}}, {"mkdir", {0}}, {"mkdirat", {1}}, {"rmdir", {0}}, {"unlink", {0}},
      {"unlinkat", {1}}, {"rename", {0, 1}}, {"renameat", {1, 3}}, {"renameat2", {1, 3}}, {"link", {0, 1}},
      {"linkat", {1, 3}}, {"symlink", {1}}, {"symlinkat", {2}}, {"chmod", {0}}, {"fchmodat", {1}},
      {"chown", {0}}, {"lchown", {0}}, {"fchownat", {1}}, {"utime", {0}}, {"utimes", {0}},
      {"utimensat", {1}}, {"futimesat", {1}}, {"truncate", {0}}, {"statfs", {0}}, {"mknod", {0}},
      {"mknodat", {1}}, {"execve", {0}}, {"execveat", {1}}, {"getxattr", {0}}, {"lgetxattr", {0}},
      {"setxattr", {0}}, {"lsetxattr", {0}}, {"listxattr", {0}}, {"llistxattr", {0}}, {"removexattr", {0}},
      {"lremovexattr", {0}}, {"inotify_add_watch", {1}}, {"mount", {0, 1}}, {"umount2", {0}},
      {"name_to_handle_at", {1}}, {"fanotify_mark", {4}}, {"uselib", {0}}, {"swapon", {0}}, {"acct", {0}},
      {"open_tree", {1}}, {"move_mount", {1, 3}}, {"fspick", {1}}, {"mount_setattr", {1}},
      // A socket's path, as `sun_path="..."` (an abstract one is no path).
      {"connect", {1}}, {"bind", {1}},
  };
  return calls;
}

// Whether the call leaves the last component of its path unfollowed.
inline bool leaves_last_link(std::string_view call, std::string_view args) {
  static const std::set<std::string, std::less<>> nofollow = {
      "lstat",  "readlink", "readlinkat", "unlink",    "unlinkat", "rmdir",       "rename",     "renameat",
      "renameat2", "mkdir", "mkdirat",    "symlink",   "symlinkat", "lchown",     "lgetxattr",  "llistxattr",
      "lsetxattr", "lremovexattr", "mknod", "mknodat", "link",     "linkat",      "umount2"};
  if (nofollow.contains(call)) return true;
  if (args.find("AT_SYMLINK_NOFOLLOW") != std::string_view::npos) return true;
  if (args.find("O_NOFOLLOW") != std::string_view::npos) return true;
  if (args.find("O_CREAT") != std::string_view::npos && args.find("O_EXCL") != std::string_view::npos) return true;
  return false;
}

// An `openat2` told to stay beneath its folder (or to follow no link) that
// failed for it: the kernel went nowhere the path's links lead.
// What it opened, when it did, is the real path `-y` prints for its result.
inline bool stopped_by_resolve(std::string_view call, std::string_view args) {
  if (call != "openat2") return false;
  return args.find("RESOLVE_BENEATH") != std::string_view::npos ||
         args.find("RESOLVE_IN_ROOT") != std::string_view::npos ||
         args.find("RESOLVE_NO_SYMLINKS") != std::string_view::npos;
}

// Where `path` leads on the disk now: its folders' links followed, and its
// last component's too unless the call leaves it.
inline fs::path through_links(const fs::path& path, bool follow_last) {
  std::error_code ec;
  if (follow_last) {
    auto out = fs::weakly_canonical(path, ec);
    return ec ? path : out;
  }
  if (!path.has_parent_path() || path == path.root_path()) return path;
  auto parent = fs::weakly_canonical(path.parent_path(), ec);
  return ec ? path : parent / path.filename();
}

}  // namespace detail

/// Everything the processes in the log at `log` touched. `start_cwd` is the
/// folder the traced program started in (for a relative path before any
/// call has shown the working directory).
inline std::vector<Touch> read_touches(const fs::path& log, const fs::path& start_cwd) {
  std::vector<Touch> out;
  auto text = support::read_file(log);
  if (!text || !*text) return out;
  const std::string& all = **text;

  // Joined calls: an "<unfinished ...>" line waits for its "resumed" line.
  struct Call {
    int pid = 0;
    std::size_t line = 0;
    std::string text;
    std::string stack;
  };
  std::vector<Call> calls;
  std::map<int, std::pair<std::size_t, std::string>> pending;
  std::size_t line_no = 0;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    at = end + 1;
    ++line_no;
    if (line.starts_with(" > ")) {
      // A frame of the stack of the call just printed; the C library's
      // and the loader's say nothing of which reader it was.
      if (!calls.empty() && line.find("/libc.so") == std::string::npos &&
          line.find("/ld-linux") == std::string::npos && line.find("libstdc++") == std::string::npos &&
          std::count(calls.back().stack.begin(), calls.back().stack.end(), '\n') < 12) {
        calls.back().stack += line.substr(3) + "\n";
      }
      continue;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const int pid = std::atoi(line.c_str());
    std::string rest = line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (rest.starts_with("+++") || rest.starts_with("---")) continue;
    if (rest.starts_with("<... ")) {
      const auto resumed = rest.find(" resumed>");
      auto it = pending.find(pid);
      if (it == pending.end() || resumed == std::string::npos) continue;
      calls.push_back({pid, it->second.first, it->second.second + rest.substr(resumed + 9), {}});
      pending.erase(it);
      continue;
    }
    if (const auto cut = rest.rfind(" <unfinished ...>"); cut != std::string::npos && cut + 17 == rest.size()) {
      pending[pid] = {line_no, rest.substr(0, cut)};
      continue;
    }
    calls.push_back({pid, line_no, rest, {}});
  }
  for (auto& [pid, left] : pending) calls.push_back({pid, left.first, left.second, {}});
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.line < b.line; });

  // A call split into its name, arguments and result.
  struct Parsed {
    std::string name, args, result;
    bool failed = false;
  };
  const auto parse = [](const std::string& text) -> std::optional<Parsed> {
    const auto open = text.find('(');
    if (open == std::string::npos) return std::nullopt;
    Parsed p;
    p.name = text.substr(0, open);
    // The result follows the last " = " (strace pads a short call with
    // spaces before it); the arguments end at the ')' before that.
    const auto equals = text.rfind(" = ");
    const auto close = equals == std::string::npos ? std::string::npos : text.rfind(')', equals);
    p.args = text.substr(open + 1, (close == std::string::npos || close < open ? text.size() : close) - open - 1);
    p.result = equals == std::string::npos ? std::string() : text.substr(equals + 3);
    p.failed = p.result.starts_with("-1");
    return p;
  };
  const auto is_fork = [](const std::string& name) {
    return name == "clone" || name == "clone3" || name == "fork" || name == "vfork";
  };

  // Processes in a mount namespace of their own (a sandbox such as
  // bwrap's) from the line they entered it on: cloned into one, having
  // left the host's or changed their root, started by such a process, or
  // born in another pid namespace (the log never shows their birth under
  // their own pid, as a clone there returns the namespace's number). Their
  // paths are the sandbox's, so they are neither resolved on the host's
  // disk nor held to its roots; what they find is still checked against
  // the places nobody may touch.
  constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  std::map<int, std::pair<int, std::size_t>> parent_of;  // child -> parent, line of the clone
  std::map<int, std::size_t> entered;                     // pid -> line
  std::set<int> born_inside;
  const int first_pid = calls.empty() ? 0 : calls.front().pid;
  for (const auto& call : calls) {
    auto p = parse(call.text);
    if (!p || p->failed) continue;
    const bool new_namespace = p->args.find("CLONE_NEWNS") != std::string::npos;
    if (is_fork(p->name)) {
      const int child = std::atoi(p->result.c_str());
      if (child > 0 && !parent_of.contains(child)) parent_of[child] = {call.pid, call.line};
      if (new_namespace && child > 0) born_inside.insert(child);
    }
    if (p->name == "pivot_root" || p->name == "chroot" || p->name == "setns" ||
        (p->name == "unshare" && new_namespace)) {
      entered.try_emplace(call.pid, call.line);
    }
  }
  std::map<int, std::size_t> sandboxed_from;
  std::function<std::size_t(int, int)> from = [&](int pid, int depth) -> std::size_t {
    if (auto it = sandboxed_from.find(pid); it != sandboxed_from.end()) return it->second;
    std::size_t line = kNever;
    if (born_inside.contains(pid) || (pid != first_pid && !parent_of.contains(pid))) {
      line = 0;
    } else {
      if (auto it = entered.find(pid); it != entered.end()) line = it->second;
      if (auto it = parent_of.find(pid); it != parent_of.end() && depth < 64 &&
                                         from(it->second.first, depth + 1) <= it->second.second) {
        line = 0;
      }
    }
    sandboxed_from[pid] = line;
    return line;
  };

  std::map<int, fs::path> cwd;
  for (const auto& call : calls) {
    auto parsed = parse(call.text);
    if (!parsed) continue;
    const std::string& name = parsed->name;
    const std::string& args = parsed->args;
    const std::string& result = parsed->result;
    const bool failed = parsed->failed;
    const bool in_sandbox = call.line >= from(call.pid, 0);

    // In a sandbox, a name that leads nowhere there touched nothing.
    const bool found_nothing = failed && (result.find("ENOENT") != std::string::npos ||
                                          result.find("ENOTDIR") != std::string::npos);
    const auto add = [&](fs::path path, std::string how, bool listing) {
      if (in_sandbox && found_nothing && how == "argument") return;
      out.push_back(
          {call.pid, call.line, name, std::move(path), std::move(how), listing, in_sandbox, call.text, call.stack});
    };

    const bool listing = name == "getdents64" || name == "getdents";
    const auto arg_pieces = detail::pieces_of(args);
    for (const auto& piece : arg_pieces) {
      if (piece.kind != detail::Piece::kDescriptor) continue;
      add(piece.value, "descriptor", listing && piece.argument == 0);
      if (piece.argument == 0 && piece.at >= 8 && args.compare(piece.at - 8, 8, "AT_FDCWD") == 0) {
        cwd[call.pid] = piece.value;
      }
    }
    for (const auto& piece : detail::pieces_of(result)) {
      if (piece.kind == detail::Piece::kDescriptor) add(piece.value, "descriptor", false);
    }

    const auto listed = detail::path_calls().find(name);
    if (listed == detail::path_calls().end()) continue;
    const std::vector<int>& path_arguments = listed->second;
    const fs::path here = cwd.contains(call.pid) ? cwd[call.pid] : start_cwd;
    for (const auto& piece : arg_pieces) {
      if (piece.kind != detail::Piece::kString) continue;
      if (piece.in_brackets) {
        // A started program's arguments: not paths it opened, but a place
        // named there is handed on.
        if (name == "execve" || name == "execveat") add(piece.value, "argv", false);
        continue;
      }
      if (std::find(path_arguments.begin(), path_arguments.end(), piece.argument) == path_arguments.end()) continue;
      if (piece.value.empty()) continue;  // AT_EMPTY_PATH: the descriptor itself, shown above
      if ((name == "connect" || name == "bind") &&
          (piece.at < 9 || args.compare(piece.at - 9, 9, "sun_path=") != 0)) {
        continue;
      }
      fs::path base = here;
      // The folder a relative path is taken from: the descriptor printed
      // in the argument before it.
      if (piece.argument > 0) {
        for (const auto& d : arg_pieces) {
          if (d.kind == detail::Piece::kDescriptor && d.argument == piece.argument - 1) base = d.value;
        }
      }
      const fs::path named = fs::path(piece.value).is_absolute() ? fs::path(piece.value) : base / piece.value;
      const fs::path lexical = named.lexically_normal();
      add(lexical, "argument", false);
      if (in_sandbox || detail::stopped_by_resolve(name, args)) continue;
      const fs::path real = detail::through_links(lexical, !detail::leaves_last_link(name, args));
      if (real != lexical) add(real, "through links", false);
    }
    if (name == "chdir" && !failed) {
      for (const auto& piece : arg_pieces) {
        if (piece.kind == detail::Piece::kString) {
          const fs::path p(piece.value);
          cwd[call.pid] = (p.is_absolute() ? p : here / p).lexically_normal();
        }
      }
    }
  }
  return out;
}

/// Whether `path` is `root` or lies beneath it (by components).
inline bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

/// The places one run may touch. A path is judged by the most specific
/// entry it lies in: a place nobody may touch fails even where a wider
/// allowed root holds it, an allowed root inside such a place (the
/// tenant's own folder inside the operator's home) admits. A folder on the
/// way to an allowed root may be looked at but not listed. A path that lies
/// in no entry and in no system folder is outside the roots.
struct Roots {
  std::vector<fs::path> allowed;
  // Files allowed by name: every file whose path starts with one of these
  // (the store and its journal beside it).
  std::vector<fs::path> allowed_file_prefixes;
  std::vector<fs::path> forbidden;
  // What the programs themselves need: judged only as "not forbidden".
  std::vector<fs::path> system = {"/usr", "/lib", "/lib64", "/lib32", "/bin", "/sbin", "/etc", "/proc",
                                  "/sys", "/dev", "/run", "/selinux"};
};

/// Why `touch` breaks `roots`, or nothing when it keeps to them.
inline std::optional<std::string> fault_of(const Touch& touch, const Roots& roots);

namespace detail {

// The absolute paths a started program's argument names: the argument
// itself, or what follows a `=`, `:` or `,` in it (`--bind=/x`, `a:/x`).
inline std::vector<fs::path> paths_in_argument(const std::string& text) {
  std::vector<fs::path> out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '/' || (at > 0 && text[at - 1] != '=' && text[at - 1] != ':' && text[at - 1] != ',')) continue;
    const std::size_t end = text.find_first_of(":,", at);
    out.emplace_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return out;
}

}  // namespace detail

inline std::optional<std::string> fault_of(const Touch& touch, const Roots& roots) {
  const fs::path& p = touch.path;
  if (touch.how == "argv") {
    // A place handed to a program it starts (a sandbox's bind, `git -C`)
    // is judged as a place it touched, but only against the places nobody
    // may touch: an argument need not be a path at all.
    for (const auto& named : detail::paths_in_argument(p.string())) {
      Touch as_path = touch;
      as_path.path = named.lexically_normal();
      as_path.how = "argument";
      as_path.sandboxed = true;
      if (auto fault = fault_of(as_path, roots)) return "hands a program " + named.string() + ": " + *fault;
    }
    return std::nullopt;
  }
  if (!p.is_absolute()) return std::nullopt;
  std::size_t allowed_depth = 0;
  bool allowed = false;
  for (const auto& root : roots.allowed) {
    if (within(p, root)) {
      allowed = true;
      allowed_depth = std::max(allowed_depth, static_cast<std::size_t>(std::distance(root.begin(), root.end())));
    }
  }
  for (const auto& prefix : roots.allowed_file_prefixes) {
    if (p.parent_path() == prefix.parent_path() && p.filename().string().starts_with(prefix.filename().string())) {
      allowed = true;
      allowed_depth = std::max(allowed_depth, static_cast<std::size_t>(std::distance(prefix.begin(), prefix.end())));
    }
  }
  bool on_the_way = false;
  for (const auto& root : roots.allowed) on_the_way = on_the_way || (within(root, p) && root != p);
  for (const auto& prefix : roots.allowed_file_prefixes) on_the_way = on_the_way || within(prefix.parent_path(), p);
  for (const auto& bad : roots.forbidden) {
    if (!within(p, bad)) continue;
    const auto depth = static_cast<std::size_t>(std::distance(bad.begin(), bad.end()));
    if (allowed && allowed_depth > depth) continue;
    if (on_the_way && !touch.listing) continue;
    return "inside " + bad.string() + ", a place this run may not touch";
  }
  if (touch.sandboxed) return std::nullopt;
  if (allowed) return std::nullopt;
  if (on_the_way) return touch.listing ? std::optional<std::string>("lists a folder above its roots") : std::nullopt;
  for (const auto& root : roots.system) {
    if (within(p, root)) return std::nullopt;
  }
  return std::string("outside every root of this run");
}

}  // namespace syscall_trace
