#include "exec/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "exec/dir_listing.hpp"
#include "exec/glob_pattern.hpp"
#include "support/beneath.hpp"
#include "support/fd.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

constexpr std::size_t kMaxGlobResults = 100;

struct Component {
  GlobPattern pattern;
  std::optional<std::string> literal;
};

// Folders this close to the start stay open while the expansion is below
// them; deeper ones are opened from the deepest of those by their way down
// and closed once used. The expansion so holds a bounded number of
// descriptors however deep the tree, and reaches paths longer than the
// kernel takes at once.
constexpr std::size_t kHeldLevels = 16;

// A folder the expansion has reached: its path as shown, and how to open it
// again by descriptor.
struct Place {
  std::string path;
  // Its own descriptor, while its level is held...
  std::shared_ptr<const support::UniqueFd> held;
  // ...else the deepest held folder above it and the way down from there.
  std::shared_ptr<const support::UniqueFd> anchor;
  std::string way;
  std::size_t held_levels = 0;  // held folders from the start down to it
  // Opened beneath the door (its root or a folder below it): what lies
  // below is too, by descriptor.
  bool beneath_door = false;
  // An engine folder, whose saved conversations listings leave out.
  bool engine = false;
};

// Expands the components of a pattern below a directory, one component per
// level, reading a directory only where a component has wildcards. Folders
// are opened from their parent's descriptor by name, never following a
// link, so that what is found lies where the walk went; only a link (which a
// literal component or a star, unlike "**", goes through) or ".." is
// resolved by its path: beneath the door where the path lies in its root,
// else by name.
class Expander {
 public:
  // `left_out`: the folders a listing passes over wherever it meets them.
  Expander(std::vector<Component> components, const support::Beneath* door, std::vector<support::FileIdentity> left_out)
      : components_(std::move(components)), door_(door), left_out_(std::move(left_out)) {}

  void expand(const Place& dir, std::size_t index) {
    const Component& component = components_[index];
    if (component.pattern.is_recursive) {
      std::size_t last = index;
      while (last + 1 < components_.size() && components_[last + 1].pattern.is_recursive) ++last;
      // A trailing "**" stands for everything below, as in the grep filter.
      if (last + 1 == components_.size()) {
        descend(dir, std::nullopt);
      } else {
        descend(dir, last + 1);
      }
      return;
    }
    if (component.literal) {
      add(dir, *component.literal, index, std::nullopt);
      return;
    }
    auto entries = list(dir);
    if (!entries) return;  // unreadable or not a directory: nothing here
    // A name that is not UTF-8 is matched with U+FFFD for each bad sequence.
    for (const DirEntry& entry : *entries) {
      if (!glob_matches(component.pattern, entry.name)) continue;
      if (!left_out(dir, entry)) add(dir, entry.name, index, entry.type);
    }
    // "." and ".." never appear in a listing; a pattern starting with a
    // literal dot may still name them.
    const auto& tokens = component.pattern.tokens;
    if (!tokens.empty() && tokens[0].kind == GlobToken::Kind::literal && tokens[0].ch == U'.') {
      for (const char* special : {".", ".."}) {
        if (glob_matches(component.pattern, special)) add(dir, special, index, std::nullopt);
      }
    }
  }

  std::vector<std::string> take_found() { return std::move(found_); }

 private:
  // Matches `components_[*target]` against everything below `dir`, at any
  // depth; without a target every file below is found. Linked directories
  // are not entered: a link back to an ancestor would repeat the tree until
  // the path grew too long.
  void descend(const Place& dir, std::optional<std::size_t> target) {
    auto entries = list(dir);
    if (!entries) return;
    for (const DirEntry& entry : *entries) {
      if (left_out(dir, entry)) continue;
      if (entry.type == EntryType::directory) {
        if (auto sub = child(dir, entry.name, false)) descend(*sub, target);
      }
      if (!target) {
        add(dir, entry.name, components_.size() - 1, entry.type);
      } else if (glob_matches(components_[*target].pattern, entry.name)) {
        add(dir, entry.name, *target, entry.type);
      }
    }
  }

  // `name` in `dir` matched component `index`: the rest of the pattern is
  // expanded below it, or, at the last component, it is found if it is a
  // regular file (a link to one counts).
  void add(const Place& dir, const std::string& name, std::size_t index, std::optional<EntryType> type) {
    if (index + 1 < components_.size()) {
      if (auto sub = child(dir, name, true)) expand(*sub, index + 1);
      return;
    }
    if (regular(dir, name, type)) found_.push_back(join_path(dir.path, name));
  }

  // A descriptor of `dir`: its own, or `scratch` opened by its way down.
  int descriptor(const Place& dir, support::UniqueFd& scratch) const {
    if (dir.held) return dir.held->get();
    scratch.reset(open_beneath_no_links(dir.anchor->get(), dir.way, O_PATH | O_DIRECTORY | O_CLOEXEC));
    return scratch.get();
  }

  // The folder `name` in `dir`, or none when it is none (or, unless
  // `through_links`, a link).
  std::optional<Place> child(const Place& dir, const std::string& name, bool through_links) const {
    std::string path = join_path(dir.path, name);
    if (name == ".") {
      Place same = dir;
      same.path = std::move(path);
      return same;
    }
    if (name != ".." && (dir.beneath_door || !door_ || !door_->relative(path))) {
      constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      Place sub{std::move(path), nullptr, nullptr, {}, dir.held_levels, dir.beneath_door, name == kEngineFolder};
      if (dir.held && dir.held_levels < kHeldLevels) {
        support::UniqueFd fd(::openat(dir.held->get(), name.c_str(), kFlags));
        if (fd) {
          sub.held = std::make_shared<const support::UniqueFd>(std::move(fd));
          ++sub.held_levels;
          return sub;
        }
      } else {
        sub.anchor = dir.held ? dir.held : dir.anchor;
        sub.way = dir.held ? name : dir.way + "/" + name;
        if (support::UniqueFd(open_beneath_no_links(sub.anchor->get(), sub.way, kFlags))) return sub;
      }
      // Not a folder of its own here: a link is gone through by its path.
      if (!through_links) return std::nullopt;
      support::UniqueFd scratch;
      const int at = descriptor(dir, scratch);
      struct stat st {};
      if (at < 0 || ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return std::nullopt;
      }
      path = std::move(sub.path);
    }
    return by_path(dir, std::move(path));
  }

  // The folder `path` opened by its path: beneath the door where it lies in
  // the door's root (a link there that leads out is no folder), else by name.
  std::optional<Place> by_path(const Place& dir, std::string path) const {
    support::UniqueFd fd;
    bool beneath = false;
    if (door_ != nullptr) {
      if (auto relative = door_->relative(path)) {
        auto opened = door_->open_file(*relative, O_PATH | O_DIRECTORY);
        if (!opened) return std::nullopt;
        fd = std::move(*opened);
        beneath = true;
      }
    }
    if (!beneath) fd.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    const bool engine = is_engine_folder(std::filesystem::path(path).lexically_normal().string());
    return Place{std::move(path), std::make_shared<const support::UniqueFd>(std::move(fd)), nullptr, {},
                 dir.held_levels + 1, beneath, engine};
  }

  tl::expected<std::vector<DirEntry>, int> list(const Place& dir) const {
    support::UniqueFd scratch;
    const int fd = descriptor(dir, scratch);
    if (fd < 0) return tl::make_unexpected(errno);
    return list_directory(fd);
  }

  // Whether `name` in `dir` is a regular file, a link followed: beneath the
  // door where it lies in the door's root, so one leading out is none.
  bool regular(const Place& dir, const std::string& name, std::optional<EntryType> type) const {
    if (type == EntryType::regular) return true;
    if (type && type != EntryType::symlink) return false;
    support::UniqueFd scratch;
    const int at = descriptor(dir, scratch);
    struct stat st {};
    if (at < 0 || ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode);
    if (door_ != nullptr) {
      if (auto relative = door_->relative(join_path(dir.path, name))) {
        auto fd = door_->open_file(*relative, O_PATH);
        return fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
      }
    }
    return ::fstatat(at, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
  }

  // A folder of the engine's the search leaves out, met in a listing: one
  // the listed folder holds as an engine folder, or (by what it is) one of
  // the root's own, however the pattern spelled its way there. A pattern
  // that names the way to it, letter by letter, still reaches it.
  bool left_out(const Place& dir, const DirEntry& entry) const {
    if (entry.type != EntryType::directory || !left_out_of_searches(entry.name)) return false;
    if (dir.engine) return true;
    if (left_out_.empty()) return false;
    support::UniqueFd scratch;
    const int at = descriptor(dir, scratch);
    struct stat st {};
    if (at < 0 || ::fstatat(at, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const support::FileIdentity seen{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return std::find(left_out_.begin(), left_out_.end(), seen) != left_out_.end();
  }

  std::vector<Component> components_;
  const support::Beneath* door_;
  std::vector<support::FileIdentity> left_out_;
  std::vector<std::string> found_;
};

// Walks the components of a path: the root first, then each name;
// repeated separators and "." after the first component do not count.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path) : path_(path) {}

  std::optional<std::string_view> next() {
    if (pos_ == 0 && !path_.empty() && path_.front() == '/') {
      pos_ = 1;
      started_ = true;
      return std::string_view("/");
    }
    for (;;) {
      while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
      if (pos_ >= path_.size()) return std::nullopt;
      std::size_t end = path_.find('/', pos_);
      if (end == std::string_view::npos) end = path_.size();
      const std::string_view part = path_.substr(pos_, end - pos_);
      pos_ = end;
      const bool first = !started_;
      started_ = true;
      if (part != "." || first) return part;
    }
  }

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool started_ = false;
};

// The engine's folders in the search's root that its listings pass over,
// by what they are: the pattern may reach them by another spelling ("./",
// an absolute pattern) than the root's. Folders only, as the walk meets
// them: a link there is not followed to see what it names.
std::vector<support::FileIdentity> engine_folders_in(int root) {
  std::vector<support::FileIdentity> out;
  support::UniqueFd engine(::openat(root, std::string(kEngineFolder).c_str(),
                                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!engine) return out;
  for (const std::string_view name : kLeftOutOfSearches) {
    struct stat st {};
    if (::fstatat(engine.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
  }
  return out;
}

// Component by component, each compared byte by byte, so that "a/b" sorts
// before "a-b".
bool path_less(const std::string& a, const std::string& b) {
  ComponentCursor ca(a), cb(b);
  for (;;) {
    const auto x = ca.next();
    const auto y = cb.next();
    if (!x || !y) return !x && y.has_value();
    if (*x != *y) return *x < *y;
  }
}

}  // namespace

tl::expected<GlobSearchOutput, support::IoError> glob_search(std::string_view pattern,
                                                             const std::optional<std::string>& path,
                                                             const support::Beneath* door) {
  const auto started = std::chrono::steady_clock::now();
  auto base = open_search_start(path, door, O_PATH);
  if (!base) return tl::make_unexpected(base.error());

  // The base is taken as it is, never as a pattern, so a directory named
  // "[draft]" is searched like any other; positions in syntax errors still
  // count from the start of the joined path.
  const bool absolute = !pattern.empty() && pattern.front() == '/';
  std::string start = absolute ? "/" : base->shown.string();
  std::size_t position_shift = 0;
  if (!absolute) {
    const std::string joined = join_path(start, pattern);
    position_shift = support::utf8_char_count(joined) - support::utf8_char_count(pattern);
  }
  if (auto whole = compile_glob(pattern); !whole) {
    return tl::make_unexpected(
        support::IoError{glob_error_text(whole.error().position + position_shift, whole.error().reason), 0});
  }

  std::vector<Component> components;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    std::size_t end = pattern.find('/', pos);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view part = pattern.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    auto compiled = compile_glob(part);
    if (!compiled) return tl::make_unexpected(support::IoError{compiled.error().message, 0});
    auto literal = glob_literal(*compiled);
    components.push_back({std::move(*compiled), std::move(literal)});
  }

  std::vector<std::string> found;
  // A pattern ending in "/" asks for directories, which are never listed.
  const bool wants_directories = !pattern.empty() && pattern.back() == '/';
  if (!components.empty() && !wants_directories) {
    const int base_fd = base->place.get();
    Expander expander(std::move(components), door, engine_folders_in(base_fd));
    // The walk starts from the place the search opened (beneath the door,
    // with one), or from the file system's root for an absolute pattern.
    support::UniqueFd top(absolute ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
    if (top) {
      const bool beneath_door = door != nullptr && (!absolute || door->relative("/").has_value());
      expander.expand(Place{start, std::make_shared<const support::UniqueFd>(std::move(top)), nullptr, {}, 1,
                            beneath_door, !absolute && is_engine_folder(start)},
                      0);
    }
    found = expander.take_found();
  }
  std::sort(found.begin(), found.end(), path_less);
  found.erase(std::unique(found.begin(), found.end()), found.end());

  GlobSearchOutput out;
  out.truncated = found.size() > kMaxGlobResults;
  if (out.truncated) found.resize(kMaxGlobResults);
  out.filenames.reserve(found.size());
  for (const auto& f : found) out.filenames.push_back(support::utf8_lossy(f));
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return out;
}

void to_json(nlohmann::ordered_json& out, const GlobSearchOutput& value) {
  out = nlohmann::ordered_json::object();
  out["durationMs"] = value.duration_ms;
  out["numFiles"] = value.filenames.size();
  out["filenames"] = value.filenames;
  out["truncated"] = value.truncated;
}

}  // namespace runtime
