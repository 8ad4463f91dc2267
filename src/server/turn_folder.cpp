#include "server/turn_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "server/file_room.hpp"
#include "server/limits.hpp"
#include "server/workspace_sizes.hpp"
#include "server/writing_routes.hpp"
#include "store/server_store.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

#include <unicode/uchar.h>

namespace server {

namespace fs = std::filesystem;

namespace {

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

tl::unexpected<std::string> invalid(std::string_view why) { return tl::make_unexpected(fmt::format("invalid cwd: {}", why)); }

// What `names` finds beneath the workspace: how many of them are not there
// yet (the first missing and every one below it), or that the way leads
// out of the workspace (a link) or through something that is no folder, or
// that it could not be looked at (never taken for the workspace itself).
struct Missing {
  std::size_t folders = 0;
  bool leads_out = false;
  std::optional<fs::path> not_a_folder;
  std::optional<std::string> unseen;
  std::size_t there = 0;  // the names found as folders, from the outermost
};

Missing missing_of(const support::Beneath& door, const std::vector<std::string>& names) {
  Missing out;
  fs::path at;
  for (std::size_t i = 0; i < names.size(); ++i) {
    at /= names[i];
    auto kind = door.kind(at);
    if (!kind) {
      if (kind.error().code == support::kLeavesFolder) {
        out.leads_out = true;
      } else {
        out.unseen = kind.error().message;
      }
      return out;
    }
    if (!*kind) {
      out.folders = names.size() - i;
      return out;
    }
    if (!(*kind)->directory) {
      out.not_a_folder = at;
      return out;
    }
    ++out.there;
  }
  return out;
}

// A character that shows nothing where it stands: a blank, a control, a
// format character (zero-width spaces and joiners, the byte-order mark, the
// direction marks and overrides) or one the text's shaping ignores.
bool is_invisible(char32_t cp) {
  if (support::is_unicode_whitespace(cp)) return true;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      break;
  }
  // The blank Braille pattern is a symbol that draws nothing.
  if (cp == U'\u2800') return true;
  return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
}

bool is_variation_selector(char32_t cp) {
  return (cp >= U'\uFE00' && cp <= U'\uFE0F') || (cp >= U'\U000E0100' && cp <= U'\U000E01EF');
}

// Whether the name begins or ends with what shows nothing (so `\u200bname`
// looks like `name`, as ` name` would), or shows nothing at all. A
// variation selector after a character is part of how that character
// shows (an emoji's), not a blank of its own.
bool shows_blank(std::string_view name) {
  std::size_t at = 0;
  if (name.empty() || is_invisible(support::decode_utf8_at(name, at))) return true;
  char32_t last = 0;
  while (at < name.size()) {
    const char32_t cp = support::decode_utf8_at(name, at);
    if (!is_variation_selector(cp)) last = cp;
  }
  return last != 0 && is_invisible(last);
}

bool holds_control(std::string_view name) {
  if (std::any_of(name.begin(), name.end(), is_control)) return true;
  // The C1 controls, two bytes each in UTF-8.
  for (std::size_t at = 0; at < name.size();) {
    if (u_charType(static_cast<UChar32>(support::decode_utf8_at(name, at))) == U_CONTROL_CHAR) return true;
  }
  return false;
}

// The longest path the kernel takes, its closing NUL left out.
constexpr std::size_t kLongestPath = PATH_MAX - 1;

fs::path canonical_or(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path : real;
}

// The names of the server's own folder, as the system named it: a blank at
// the end of a name or a depth no tenant may ask for is the operator's own
// choice of folder. Only a climb is refused, since the mirror is made
// beneath the tenant's workspace.
tl::expected<std::vector<std::string>, std::string> own_folder_names(std::string_view path) {
  std::vector<std::string> names;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto cut = rest.find('/');
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return invalid("a folder named `..` would climb out of the workspace");
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

tl::expected<std::vector<std::string>, std::string> turn_folder_names(std::string_view cwd,
                                                                      std::string_view own_folder) {
  if (!own_folder.empty() && cwd == own_folder) return own_folder_names(cwd);
  if (!support::is_valid_utf8(cwd)) return invalid("it is not UTF-8");
  std::string_view rest = support::trim_unicode(cwd);
  std::vector<std::string> names;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of("/\\");
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return invalid("a folder named `..` would climb out of the workspace");
    if (holds_control(name)) return invalid("a folder name holds a control character");
    // A blank name, or one that only a blank tells from another, is no
    // folder a client means: `/ / /` would make a chain of blank folders.
    if (support::trim_unicode(name) != name || shows_blank(name)) {
      return invalid("a folder name is blank or begins or ends with a blank");
    }
    if (name.size() > NAME_MAX) return invalid(fmt::format("a folder name is longer than {} bytes", NAME_MAX));
    if (names.size() == kMaxTurnFolderDepth) {
      return invalid(fmt::format("it names more than {} folders", kMaxTurnFolderDepth));
    }
    names.emplace_back(name);
  }
  return names;
}

namespace {

// Whose the folder `fd` holds is, when not the server's own user's: a
// folder put in place by another user is that user's to change (swap a
// tenant's folder for a link, read what turns write), so it is not held.
std::optional<std::string> not_the_servers(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fmt::format("an owner that cannot be read ({})", std::strerror(errno));
  const uid_t self = ::geteuid();
  if (st.st_uid == self) return std::nullopt;
  return fmt::format("uid {}, not the server's user (uid {})", st.st_uid, self);
}

// Sets the folder `fd` holds (O_PATH will do) to 0700 when it is not, as
// the server's start sets `workspaces`; false with errno when it can't.
bool make_private(int fd) {
  const support::UniqueFd opened(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!opened || ::fstat(opened.get(), &st) != 0) return false;
  return (st.st_mode & 07777) == 0700 || ::fchmod(opened.get(), 0700) == 0;
}

// `workspaces` put back while the server ran, made private as the start
// makes it: the folder and each tenant's folder in it (a link is passed
// over, never followed). What cannot be set is said, as at the start.
void make_private_again(const support::Beneath& folder) {
  const auto warn = [](const fs::path& path) {
    const int code = errno;
    std::fprintf(stderr, "[server] warning: could not make %s private: %s\n",
                 support::utf8_lossy(path.string()).c_str(), std::strerror(code));
  };
  if (!make_private(folder.fd())) warn(folder.root());
  const int listing = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const support::UniqueFd child(
        ::openat(folder.fd(), entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child && !make_private(child.get())) warn(folder.root() / entry->d_name);
  }
  ::closedir(stream);
}

}  // namespace

std::shared_ptr<const support::Beneath> HeldWorkspaces::now() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

tl::expected<std::shared_ptr<const support::Beneath>, support::IoError> HeldWorkspaces::reopen(
    const std::shared_ptr<const support::Beneath>& stale, const fs::path& given, const fs::path& real) const {
  std::lock_guard lock(mutex_);
  if (folder_ != stale && folder_ && !support::folder_deleted(folder_->fd())) return folder_;
  // The operator is told where and why on standard error; what the caller
  // gets reaches a tenant, and names no folder of the server's (its real
  // path, or another tenant's folder the name may lead to now).
  const auto refuse = [](const std::string& detail, std::string told) {
    std::fprintf(stderr, "[server] %s\n", support::utf8_lossy(detail).c_str());
    return tl::make_unexpected(support::IoError{std::move(told), ESTALE});
  };
  // A folder removed while the server ran, or one never held since the
  // start (missing then, or not the server's own).
  const bool removed = stale != nullptr;
  const std::string gone = removed ? "was removed while the server ran" : "could not be held when the server started";
  // Where the name leads now must be where it led at the start: the turns'
  // paths, and what was judged of their length, are named by that.
  const fs::path now_real = canonical_or(given);
  if (now_real != real) {
    return refuse(fmt::format("the tenants' folder {} {}, and its name now leads to {}, not {} as at the start; "
                              "restart the server to serve it there",
                              given.string(), gone, now_real.string(), real.string()),
                  fmt::format("the server's tenants' folder {} and is not where it was; the operator must restart "
                              "the server",
                              gone));
  }
  auto opened = support::Beneath::open(real);
  if (!opened) {
    // Not ENOENT: a missing `workspaces` is no tenant's missing folder.
    return refuse(fmt::format("{} (the tenants' folder {} and is not there)", opened.error().message, gone),
                  fmt::format("the server's tenants' folder {} and is not {}", gone, removed ? "back" : "there"));
  }
  if (auto owner = not_the_servers(opened->fd())) {
    return refuse(fmt::format("the tenants' folder {} belongs to {}: it is not served until it is given to the "
                              "server's user (chown)",
                              real.string(), *owner),
                  "the server's tenants' folder is not the server's own; the operator must give it to the server's "
                  "user");
  }
  make_private_again(*opened);
  std::fprintf(stderr, "[server] the tenants' folder %s %s; it is %s\n", support::utf8_lossy(real.string()).c_str(),
               gone.c_str(), removed ? "back and held again" : "held now");
  folder_ = std::make_shared<const support::Beneath>(std::move(*opened));
  return folder_;
}

WorkspacesRoot workspaces_root(const fs::path& config_home) {
  const fs::path named = config_home / "workspaces";
  std::error_code ec;
  fs::path given = fs::absolute(named, ec);
  if (ec) given = named;
  // A server's start made it already; made here for a home nobody
  // prepared, so that it can be held from now on.
  if (!config_home.empty()) {
    if (auto made = support::create_private_directories(given); !made) {
      std::fprintf(stderr, "[server] the tenants' folder cannot be made: %s\n", made.error().message.c_str());
    }
  }
  WorkspacesRoot root{given, canonical_or(given), nullptr};
  // The folder is opened where its name leads as the server starts (the
  // operator may link it to where the data lives), and kept.
  std::shared_ptr<const support::Beneath> folder;
  if (auto opened = support::Beneath::open(root.real); !opened) {
    std::fprintf(stderr, "[server] the tenants' folder cannot be opened: %s\n", opened.error().message.c_str());
  } else if (auto owner = not_the_servers(opened->fd())) {
    // Not held: each turn looks for it again, so once the operator gives it
    // to the server's user it is served with no restart.
    std::fprintf(stderr,
                 "[server] the tenants' folder %s belongs to %s: it is not served until it is given to the server's "
                 "user (chown)\n",
                 support::utf8_lossy(root.real.string()).c_str(), owner->c_str());
  } else {
    folder = std::make_shared<const support::Beneath>(std::move(*opened));
  }
  root.held = std::make_shared<const HeldWorkspaces>(std::move(folder));
  return root;
}

tl::expected<support::Beneath, support::IoError> open_tenant_folder(const WorkspacesRoot& workspaces,
                                                                     std::string_view user, bool make) {
  if (!workspaces.held) {
    return tl::make_unexpected(
        support::IoError{"the server's tenants' folder is not open", EBADF});
  }
  const std::optional<mode_t> mode = make ? std::optional<mode_t>(0700) : std::nullopt;
  // A tenant's folder put back in another user's hands is that user's to
  // change under the turns: refused as `workspaces` is, until it is given
  // to the server's user.
  const auto owned = [&](tl::expected<support::Beneath, support::IoError> opened)
      -> tl::expected<support::Beneath, support::IoError> {
    if (!opened) return opened;
    if (auto owner = not_the_servers(opened->fd())) {
      std::fprintf(stderr, "[server] the tenant's folder %s belongs to %s: it is not served until it is given to the "
                           "server's user (chown)\n",
                   support::utf8_lossy(opened->root().string()).c_str(), owner->c_str());
      return tl::make_unexpected(support::IoError{
          "the workspace is not the server's own; the operator must give it to the server's user", EPERM});
    }
    return opened;
  };
  auto held = workspaces.held->now();
  if (held) {
    auto opened = held->child(user, mode);
    // A failure in a folder still there is the tenant's folder's own (none
    // yet, a link): only a removed one is looked for again.
    if (opened || !support::folder_deleted(held->fd())) return owned(std::move(opened));
  }
  auto again = workspaces.held->reopen(held, workspaces.given, workspaces.real);
  if (!again) return tl::make_unexpected(std::move(again.error()));
  return owned((*again)->child(user, mode));
}

namespace {

// Every mention of `folder` in `text` told as `shown`, its names below it
// kept ("<folder>/a" as "<shown>/a"); a longer name that merely begins
// alike is left.
std::string replace_named(std::string text, const std::string& folder, std::string_view shown) {
  if (folder.empty() || folder == "/") return text;
  for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
    const std::size_t end = at + folder.size();
    const char next = end < text.size() ? text[end] : '\0';
    if (next != '\0' && next != '/' && next != ':' && next != ' ' && next != '`' && next != '\'' &&
        next != ')' && next != ',') {
      at = end;
      continue;
    }
    const std::string_view put = next == '/' && shown == "/" ? std::string_view() : shown;
    text.replace(at, folder.size(), put);
    at += put.size();
  }
  return text;
}

}  // namespace

std::string in_tenant_words(std::string_view text, const WorkspacesRoot& workspaces, std::string_view user) {
  std::vector<std::pair<std::string, std::string_view>> names{
      {workspaces.real_tenant(user).string(), "/"},
      {workspaces.tenant(user).string(), "/"},
      {workspaces.real.string(), "the tenants' folder"},
      {workspaces.given.string(), "the tenants' folder"},
  };
  // The longer first: the tenant's folder lies inside the tenants'.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string out(text);
  for (const auto& [folder, shown] : names) out = replace_named(std::move(out), folder, shown);
  return out;
}

tl::expected<std::vector<std::string>, std::string> turn_folder_names_in(std::string_view cwd,
                                                                        const WorkspacesRoot& workspaces,
                                                                        std::string_view user,
                                                                        std::string_view own_folder) {
  auto names = turn_folder_names(cwd, own_folder);
  if (!names) return names;
  // The longer of the names the turn's tools reach the tenant's folder by:
  // the one given and the one its links lead to.
  const std::size_t root =
      std::max(workspaces.given.native().size(), workspaces.real.native().size()) + 1 + user.size();
  std::size_t length = root;
  for (const auto& name : *names) length += 1 + name.size();
  if (length > kLongestPath) {
    return invalid(fmt::format("its folders' names take {} bytes, more than the {} a path in the workspace may take",
                               length - root, kLongestPath > root ? kLongestPath - root : 0));
  }
  return names;
}

tl::expected<fs::path, TurnFolderRefusal> make_turn_folder(const server_store::ServerStore* store,
                                                           const WorkspacesRoot& workspaces, std::string_view user,
                                                           std::string_view cwd, std::string_view own_folder) {
  auto names = turn_folder_names_in(cwd, workspaces, user, own_folder);
  if (!names) return tl::make_unexpected(TurnFolderRefusal{400, std::move(names.error())});
  fs::path relative;
  for (const auto& name : *names) relative /= name;

  // The tenant's folder, opened once for the look and what follows (beneath
  // the held workspaces, never through a link at its name): none while it
  // is not made yet.
  std::optional<support::Beneath> door;
  const auto open_tenant = [&]() -> tl::expected<void, TurnFolderRefusal> {
    auto opened = open_tenant_folder(workspaces, user);
    if (opened) {
      door.emplace(std::move(*opened));
    } else if (opened.error().code == ENOENT) {
      door.reset();
    } else {
      std::fprintf(stderr, "[server] the turn folder of `%s` cannot be opened: %s\n", std::string(user).c_str(),
                   support::utf8_lossy(opened.error().message).c_str());
      const std::string told = in_tenant_words(opened.error().message, workspaces, user);
      return tl::make_unexpected(TurnFolderRefusal{500, fmt::format("the workspace cannot be opened: {}", told)});
    }
    return {};
  };
  // What is looked at, asked for and made holds still: every create of the
  // tenant's takes the tenant's lock. A folder that is all there already
  // asks for nothing and makes nothing, so it is looked at without it: one
  // tenant's turns don't queue on each other's checks.
  const auto look = [&]() -> tl::expected<Missing, TurnFolderRefusal> {
    if (auto opened = open_tenant(); !opened) return tl::make_unexpected(std::move(opened.error()));
    if (!door) {
      Missing all;
      all.folders = names->size();
      return all;
    }
    return missing_of(*door, *names);
  };
  std::unique_lock<std::mutex> hold;
  auto looked = look();
  if (!looked) return tl::make_unexpected(std::move(looked.error()));
  if (!door || looked->folders > 0) {
    hold = std::unique_lock(tenant_write_lock(user));
    looked = look();
    if (!looked) return tl::make_unexpected(std::move(looked.error()));
  }
  const bool tenant_missing = !door;
  const Missing& missing = *looked;
  const fs::path root = workspaces.real_tenant(user);
  if (missing.unseen) {
    std::fprintf(stderr, "[server] the turn folder of `%s` cannot be looked at: %s\n", std::string(user).c_str(),
                 missing.unseen->c_str());
    return tl::make_unexpected(TurnFolderRefusal{
        500,
        fmt::format("the turn's folder cannot be looked at: {}", in_tenant_words(*missing.unseen, workspaces, user))});
  }
  if (missing.leads_out) return root;
  if (missing.not_a_folder) {
    return tl::make_unexpected(TurnFolderRefusal{
        400, fmt::format("invalid cwd: `{}` in the workspace is not a folder", missing.not_a_folder->string())});
  }
  const std::uint64_t folders = missing.folders + (tenant_missing ? 1 : 0);
  server_store::DiskUse use;
  // The room stays counted against the disk until the folders are made.
  server_store::RoomGrant granted;
  if (store != nullptr && folders > 0) {
    const server_store::DiskUse one = new_folder_use(store->disk_space().value_or(server_store::DiskSpace{}));
    use = server_store::DiskUse{one.bytes * folders, one.inodes * folders};
    if (auto room = ask_writer_room(*store, "turn folder", user, use); !room) {
      const bool no_room = room.error().kind == server_store::ErrorKind::kNoRoom;
      return tl::make_unexpected(
          TurnFolderRefusal{no_room ? 507 : 500, in_tenant_words(room.error().message, workspaces, user)});
    } else {
      granted = std::move(*room);
    }
  }

  tl::expected<void, support::IoError> made;
  if (tenant_missing) {
    auto opened = open_tenant_folder(workspaces, user, true);
    if (opened) {
      door.emplace(std::move(*opened));
    } else {
      made = tl::make_unexpected(opened.error());
    }
  }
  if (made && missing.folders > 0) {
    // Made beneath the tenant's folder: a link planted on the way is
    // refused, so no folder is ever made outside it.
    made = door->create_directories(relative, 0700);
  }
  if (!made) {
    if (store != nullptr && folders > 0) {
      // What was made before the failure stays counted; the rest goes back.
      std::uint64_t unmade = folders;
      if (!door) {
        // The tenant's folder made but not opened: none of the names is.
        struct stat st {};
        const auto held = workspaces.held ? workspaces.held->now() : nullptr;
        if (held && ::fstatat(held->fd(), std::string(user).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          unmade = missing.folders;
        }
      } else {
        const Missing left = missing_of(*door, *names);
        // A name that can't be looked at was not made either.
        unmade = left.unseen ? names->size() - left.there : left.folders;
      }
      const std::uint64_t per_bytes = use.bytes / folders;
      const std::uint64_t per_inodes = use.inodes / folders;
      granted.give_back(server_store::DiskUse{per_bytes * unmade, per_inodes * unmade});
    }
    if (made.error().code == support::kLeavesFolder) return root;
    std::fprintf(stderr, "[server] failed to make the turn folder of `%s`: %s\n", std::string(user).c_str(),
                 made.error().message.c_str());
    return tl::make_unexpected(TurnFolderRefusal{
        500,
        fmt::format("the turn's folder cannot be made: {}", in_tenant_words(made.error().message, workspaces, user))});
  }
  if (names->empty()) return root;
  // Where the names lead beneath the tenant's folder, its links inside
  // followed: a link must not lead the turn elsewhere.
  auto led = door->target(relative);
  if (!led) return led.error().code == support::kLeavesFolder ? root : root / relative;
  if (led->empty()) return root;
  return root / *led;
}

}  // namespace server
