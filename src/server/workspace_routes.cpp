#include "server/workspace_routes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/server_settings.hpp"
#include "server/auth.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"
#include "tools/workspace_jail.hpp"

namespace server {

namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

constexpr std::size_t kContentCap = 524288;

struct Failure {
  int status;
  std::string message;
};

// The engine's own writer: a file of control characters escapes each to six
// bytes, which nlohmann's dump formats one call at a time, at many times the
// cost of the plain text it would be.
Response json_ok(const ordered& body) { return json_response(200, support::to_compact(body)); }
Response failed(const Failure& f) { return error_response(f.status, f.message); }

tl::expected<fs::path, Failure> workspace_root() {
  const auto& jail = tools::WorkspaceJail::global();
  if (jail.enabled && !jail.roots.empty()) return jail.roots.front();
  auto cwd = runtime::server_working_dir();
  if (!cwd) return tl::make_unexpected(Failure{500, "cannot resolve workspace root: the working directory can't be read"});
  return *cwd;
}

// The path with every link of the part that exists followed and every "."
// and ".." taken away: what a comparison of places must look at.
fs::path real_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) real = fs::absolute(path, ec).lexically_normal();
  if (!real.empty() && real.filename().empty()) real = real.parent_path();
  return real;
}

bool is_within(const fs::path& path, const fs::path& base) {
  if (base.empty()) return false;
  auto mismatch = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return mismatch.first == base.end();
}

// Where one request browses. A hosted caller's world is its own workspace:
// paths are judged against it alone, and what it is told names places
// relative to it, never the server's own folders.
struct BrowseRoot {
  fs::path path;
  bool tenant = false;
  fs::path config_home;  // real path; empty when unknown
  // The tenant's folder, opened beneath the held tenants' folder: what the
  // tenant browses is opened beneath it. None while no turn has made it.
  std::shared_ptr<const support::Beneath> door;
};

tl::expected<BrowseRoot, Response> browse_root(const AppState& state, const WorkspaceBrowserOptions& options,
                                               const Request& request) {
  BrowseRoot root;
  if (!options.config_home.empty()) root.config_home = real_path(options.config_home);
  if (!options.hosted && !runtime::hosted_auth_enabled()) {
    auto path = workspace_root();
    if (!path) return tl::make_unexpected(failed(path.error()));
    root.path = std::move(*path);
    return root;
  }
  auto user = authenticate(state, request);
  if (!user) return tl::make_unexpected(std::move(user.error()));
  if (!is_safe_path_component(user->id)) {
    return tl::make_unexpected(error_response(400, "invalid tenant id: " + support::utf8_lossy(user->id)));
  }
  // Browsing changes nothing: a tenant whose workspace no turn made yet
  // browses an empty one, and only a writer of the writers' table makes it.
  root.tenant = true;
  auto door = open_tenant_folder(options.workspaces, user->id);
  if (door) {
    root.path = door->root();
    root.door = std::make_shared<const support::Beneath>(std::move(*door));
  } else if (door.error().code == ENOENT) {
    root.path = options.workspaces.real_tenant(user->id);
  } else {
    std::fprintf(stderr, "[server] the workspace of `%s` cannot be opened to browse: %s\n", user->id.c_str(),
                 support::utf8_lossy(door.error().message).c_str());
    return tl::make_unexpected(error_response(
        500, "the workspace cannot be opened: " + in_tenant_words(door.error().message, options.workspaces, user->id)));
  }
  return root;
}

// A place as the caller may be told of it.
std::string shown_path(const BrowseRoot& root, const fs::path& real, const fs::path& candidate) {
  if (!root.tenant) return candidate.string();
  const fs::path rest = real.lexically_relative(root.path);
  return rest.empty() || rest == "." ? std::string("/") : rest.string();
}

struct Resolved {
  fs::path real;   // what is opened
  std::string shown;
  fs::path inside;  // a tenant's: `real` relative to its folder, opened beneath it
};

tl::expected<Resolved, Failure> resolve_within_workspace(const BrowseRoot& root, const std::optional<std::string>& path) {
  fs::path candidate;
  if (!path || path->empty() || *path == "." || *path == "/") {
    candidate = root.path;
  } else {
    const fs::path given = *path;
    candidate = given.is_absolute() ? given : root.path / given;
  }
  if (root.tenant) {
    // Judged beneath the tenant's open folder, not by where the names lead
    // now: a link swapped in after this look is met again by the open.
    const Failure outside{403, "access denied: the path is outside your workspace"};
    fs::path inside;
    if (root.door) {
      auto rel = root.door->relative(candidate);
      if (!rel) return tl::make_unexpected(outside);
      auto target = root.door->target(*rel);
      if (!target && target.error().code == support::kLeavesFolder) return tl::make_unexpected(outside);
      inside = target ? std::move(*target) : std::move(*rel);
    } else if (candidate.lexically_normal() != root.path.lexically_normal()) {
      return tl::make_unexpected(Failure{404, fmt::format("stat failed: {}", std::strerror(ENOENT))});
    }
    const fs::path real = inside.empty() ? root.path : root.path / inside;
    return Resolved{real, shown_path(root, real, candidate), std::move(inside)};
  }
  const fs::path real = real_path(candidate);
  // The folder the server was started in (and the paths the user's jail
  // allows), not the engine's agent store two folders above it.
  tools::WorkspaceJail browsed = tools::WorkspaceJail::global();
  browsed.agent_store.reset();
  if (auto checked = browsed.check(candidate.string()); !checked) {
    return tl::make_unexpected(Failure{403, checked.error().message});
  }
  // Started in a folder that holds its configuration home, the server
  // would otherwise hand out its store and its key file.
  if (is_within(real, root.config_home)) {
    return tl::make_unexpected(Failure{403, "access denied: the server's configuration folder is not served"});
  }
  return Resolved{real, candidate.string()};
}

bool opened_within(int fd, const BrowseRoot& root) {
  return opened_file_within(fd, root.tenant ? std::optional<fs::path>(root.path) : std::nullopt, root.config_home);
}

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return support::utf8_lossy(text);
}

std::string relative_to(const fs::path& path, const fs::path& root) {
  auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (mismatch.first != root.end()) return path.string();
  fs::path rest;
  for (auto it = mismatch.second; it != path.end(); ++it) rest /= *it;
  return rest.string();
}

// The query's one "path"; a key given twice is refused as the query decoder
// of every route refuses it, in plain text. A NUL byte would cut the name
// the system calls see short of the one that was checked.
tl::expected<std::optional<std::string>, Response> path_query(const Request& request) {
  if (request.query.count("path") > 1) {
    return tl::make_unexpected(text_response(400, "Failed to deserialize query string: duplicate field `path`"));
  }
  auto path = request.query_value("path");
  if (path && path->find('\0') != std::string::npos) {
    return tl::make_unexpected(error_response(400, "invalid path: it holds a NUL byte"));
  }
  return path;
}

// A regular file opened for reading without waiting: a pipe or device named
// by the path is refused rather than read, so no request can hang a thread
// or read without end.
struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// A tenant's file, opened beneath its folder.
tl::expected<std::unique_ptr<OpenFile>, Failure> open_tenant_regular(const BrowseRoot& root, const Resolved& resolved) {
  if (!root.door) return tl::make_unexpected(Failure{404, fmt::format("stat failed: {}", std::strerror(ENOENT))});
  // Without waiting: a pipe opens at once and is refused below; a tenant
  // makes no device.
  auto fd = root.door->open_file(resolved.inside, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().code == support::kLeavesFolder) {
      return tl::make_unexpected(Failure{403, "access denied: the path is outside your workspace"});
    }
    return tl::make_unexpected(Failure{404, fmt::format("stat failed: {}", std::strerror(fd.error().code))});
  }
  auto file = std::make_unique<OpenFile>();
  file->fd = fd->release();
  struct stat info {};
  if (::fstat(file->fd, &info) != 0) return tl::make_unexpected(Failure{500, fmt::format("stat failed: {}", std::strerror(errno))});
  if (S_ISDIR(info.st_mode)) {
    return tl::make_unexpected(Failure{400, fmt::format("`{}` is a directory, not a file", resolved.shown)});
  }
  if (!S_ISREG(info.st_mode)) {
    return tl::make_unexpected(Failure{400, fmt::format("`{}` is not a regular file", resolved.shown)});
  }
  file->size = static_cast<std::uint64_t>(info.st_size);
  return file;
}

tl::expected<std::unique_ptr<OpenFile>, Failure> open_regular(const BrowseRoot& root, const Resolved& resolved) {
  if (root.tenant) return open_tenant_regular(root, resolved);
  struct stat info {};
  if (::stat(resolved.real.c_str(), &info) != 0) {
    return tl::make_unexpected(Failure{404, fmt::format("stat failed: {}", std::strerror(errno))});
  }
  if (S_ISDIR(info.st_mode)) {
    return tl::make_unexpected(Failure{400, fmt::format("`{}` is a directory, not a file", resolved.shown)});
  }
  if (!S_ISREG(info.st_mode)) {
    return tl::make_unexpected(Failure{400, fmt::format("`{}` is not a regular file", resolved.shown)});
  }
  auto file = std::make_unique<OpenFile>();
  file->fd = ::open(resolved.real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file->fd < 0) return tl::make_unexpected(Failure{500, fmt::format("open failed: {}", std::strerror(errno))});
  // The name may have been swapped for something else between the two looks.
  if (::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return tl::make_unexpected(Failure{400, fmt::format("`{}` is not a regular file", resolved.shown)});
  }
  if (!opened_within(file->fd, root)) {
    return tl::make_unexpected(Failure{403, "access denied: the path is outside the workspace"});
  }
  file->size = static_cast<std::uint64_t>(info.st_size);
  return file;
}

// The folder to list, open: a tenant's beneath its folder, a local one by
// its name and looked at once open, since the name may have been swapped
// for a link into the configuration home after the path was checked. None
// for a tenant's workspace that no turn has made yet: it lists empty.
tl::expected<std::optional<support::UniqueFd>, Failure> open_listed(const BrowseRoot& root, const Resolved& resolved) {
  const auto unreadable = [](int code) { return Failure{404, fmt::format("read_dir failed: {}", std::strerror(code))}; };
  if (root.tenant) {
    if (!root.door) return std::optional<support::UniqueFd>{};
    auto fd = root.door->open_file(resolved.inside, O_RDONLY | O_DIRECTORY);
    if (!fd && fd.error().code == support::kLeavesFolder) {
      return tl::make_unexpected(Failure{403, "access denied: the path is outside your workspace"});
    }
    if (!fd) return tl::make_unexpected(unreadable(fd.error().code));
    return std::optional<support::UniqueFd>(std::move(*fd));
  }
  support::UniqueFd fd(::open(resolved.real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return tl::make_unexpected(unreadable(errno));
  if (!opened_within(fd.get(), root)) {
    return tl::make_unexpected(Failure{403, "access denied: the server's configuration folder is not served"});
  }
  return std::optional<support::UniqueFd>(std::move(fd));
}

struct Listed {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
};

// The entries of the open folder `dir` (taken), each looked at beside it,
// never by a path from the top again.
std::vector<Listed> list_open_folder(support::UniqueFd dir) {
  std::vector<Listed> out;
  const int fd = dir.get();
  DIR* stream = ::fdopendir(dir.release());
  if (stream == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(Listed{std::string(name), S_ISDIR(st.st_mode),
                         S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0});
  }
  ::closedir(stream);
  return out;
}

// The regular file a request's "path" names inside the workspace, with the
// path as asked and as resolved.
struct RequestedFile {
  std::optional<std::string> asked;
  Resolved resolved;
  std::unique_ptr<OpenFile> file;
};

tl::expected<RequestedFile, Response> open_requested_file(const BrowseRoot& root, const Request& request) {
  auto path = path_query(request);
  if (!path) return tl::make_unexpected(std::move(path.error()));
  auto resolved = resolve_within_workspace(root, *path);
  if (!resolved) return tl::make_unexpected(failed(resolved.error()));
  auto file = open_regular(root, *resolved);
  if (!file) return tl::make_unexpected(failed(file.error()));
  return RequestedFile{std::move(*path), std::move(*resolved), std::move(*file)};
}


// A download's body, read from the open file as the socket drains. A
// regular file's read does not wait on anyone, so the I/O threads may call
// it; a failed read ends the body where it stands.
class FileSource final : public BodySource {
 public:
  explicit FileSource(std::unique_ptr<OpenFile> file) : file_(std::move(file)) {}

  Pull pull(std::size_t max_bytes) override {
    Pull out;
    if (!file_) {
      out.ended = true;
      return out;
    }
    auto piece = std::make_shared<std::string>(std::max<std::size_t>(max_bytes, 1), '\0');
    const auto n = ::read(file_->fd, piece->data(), piece->size());
    if (n <= 0) {
      file_.reset();
      out.ended = true;
      return out;
    }
    piece->resize(static_cast<std::size_t>(n));
    out.pieces.push_back(std::move(piece));
    return out;
  }
  // Never needed: a pull always gives bytes or the end.
  void set_waker(std::function<void()>) override {}
  bool paced() const override { return false; }

 private:
  std::unique_ptr<OpenFile> file_;
};

std::string read_up_to(int fd, std::size_t cap) {
  std::string out(cap, '\0');
  std::size_t got = 0;
  while (got < cap) {
    const auto n = ::read(fd, out.data() + got, cap - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

bool opened_file_within(int fd, const std::optional<fs::path>& tenant_root, const fs::path& config_home,
                        const fs::path& fd_links) {
  std::error_code ec;
  const fs::path opened = fs::read_symlink(fd_links / std::to_string(fd), ec);
  // Without the link there is no telling where the descriptor leads, and a
  // link swapped in after the path's check may lead anywhere: refuse.
  if (ec || opened.empty()) return false;
  return tenant_root ? is_within(opened, *tenant_root) : !is_within(opened, config_home);
}

void add_workspace_routes(Router& router, const AppState& state, const WorkspaceBrowserOptions& options) {
  // Every route first finds where the caller browses; in hosted mode that
  // needs a signed-in caller.
  const auto rooted = [state, options](auto body) {
    return [state, options, body](const Request& request) -> Response {
      auto root = browse_root(state, options, request);
      if (!root) return std::move(root.error());
      return body(*root, request);
    };
  };

  router.add("GET", "/workspace/info", rooted([](const BrowseRoot& root, const Request&) {
               ordered body;
               if (root.tenant) {
                 body["root"] = "/";
                 body["jail_enabled"] = true;
                 body["allow_paths"] = ordered::array();
                 return json_ok(body);
               }
               const auto& jail = tools::WorkspaceJail::global();
               std::string shown;
               if (jail.enabled && !jail.roots.empty()) {
                 shown = jail.roots.front().string();
               } else {
                 if (auto cwd = runtime::server_working_dir()) shown = cwd->string();
               }
               body["root"] = support::utf8_lossy(shown);
               body["jail_enabled"] = jail.enabled;
               ordered allow = ordered::array();
               if (jail.enabled) {
                 for (std::size_t i = 1; i < jail.roots.size(); ++i) allow.push_back(support::utf8_lossy(jail.roots[i].string()));
               }
               body["allow_paths"] = std::move(allow);
               return json_ok(body);
             }));

  router.add("GET", "/workspace/files", rooted([](const BrowseRoot& root, const Request& request) {
               auto path = path_query(request);
               if (!path) return std::move(path.error());
               auto resolved = resolve_within_workspace(root, *path);
               if (!resolved) return failed(resolved.error());
               const fs::path& dir = resolved->real;
               auto opened = open_listed(root, *resolved);
               if (!opened) return failed(opened.error());
               struct Entry {
                 std::string name, key, path;
                 bool is_dir;
                 std::uint64_t size;
               };
               std::vector<Entry> entries;
               for (auto& listed : *opened ? list_open_folder(std::move(**opened)) : std::vector<Listed>{}) {
                 const std::string& name = listed.name;
                 if (name.empty() || name.front() == '.' || name == "target" || name == "node_modules" || name == "dist") continue;
                 const fs::path entry = dir / name;
                 // Not even the name of the configuration home is shown.
                 if (!root.tenant && !root.config_home.empty() && entry == root.config_home) continue;
                 entries.push_back(Entry{support::utf8_lossy(name), support::unicode_lower(name),
                                         slashes(relative_to(entry, root.path)), listed.is_dir, listed.size});
               }
               std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
                 if (a.is_dir != b.is_dir) return a.is_dir;
                 return a.key < b.key;
               });
               ordered list = ordered::array();
               for (auto& e : entries) {
                 ordered item;
                 item["name"] = e.name;
                 item["path"] = e.path;
                 item["is_dir"] = e.is_dir;
                 item["size"] = e.size;
                 list.push_back(std::move(item));
               }
               const std::string current = relative_to(dir, root.path);
               ordered body;
               body["root"] = root.tenant ? std::string("/") : slashes(root.path.string());
               body["current"] = current == dir.string() ? std::string() : slashes(current);
               body["entries"] = std::move(list);
               return json_ok(body);
             }));

  router.add("GET", "/workspace/file", rooted([](const BrowseRoot& root, const Request& request) {
               auto requested = open_requested_file(root, request);
               if (!requested) return std::move(requested.error());
               const auto& [path, resolved, file] = *requested;
               const std::string bytes = read_up_to(file->fd, kContentCap);
               ordered body;
               body["path"] = support::utf8_lossy(path && !path->empty() ? *path : resolved.shown);
               body["size"] = file->size;
               body["content"] = support::utf8_lossy(bytes);
               body["truncated"] = file->size > kContentCap;
               return json_ok(body);
             }));

  router.add("GET", "/workspace/download", rooted([](const BrowseRoot& root, const Request& request) {
               auto requested = open_requested_file(root, request);
               if (!requested) return std::move(requested.error());
               std::string name = support::utf8_lossy(requested->resolved.real.filename().string());
               if (name.empty()) name = "download";
               std::replace(name.begin(), name.end(), '"', '_');
               if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
                 return error_response(500, "response build failed: the file name holds a control character");
               }
               Response response;
               response.status = 200;
               response.content_type = "application/octet-stream";
               response.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
               // Sent in pieces as the client takes them, from the I/O
               // threads: a large file never sits whole in memory, and a
               // client that stops reading holds no thread.
               response.source = std::make_shared<FileSource>(std::move(requested->file));
               return response;
             }));
}

}  // namespace server
