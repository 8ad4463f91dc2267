#include "exec/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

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

// What `path` leads to beneath the door's root, opened there with `flags`
// without reading it; none when the way leads out of the root or nothing is
// there. A path not beneath the root, by its letters, is not the door's to
// judge: it is looked at by its name, and the caller judges what is found.
enum class Seen { not_the_doors, leads_out, found };
Seen beneath_door(const support::Beneath* door, const std::string& path, int flags, struct stat* st) {
  if (door == nullptr) return Seen::not_the_doors;
  auto relative = door->relative(path);
  if (!relative) return Seen::not_the_doors;
  auto fd = door->open_file(*relative, O_PATH | flags);
  if (!fd || ::fstat(fd->get(), st) != 0) return Seen::leads_out;
  return Seen::found;
}

// Expands the components of a pattern below a directory, one component per
// level, reading a directory only where a component has wildcards.
class Expander {
 public:
  // `left_out`: the folders a listing passes over wherever it meets them.
  Expander(std::vector<Component> components, const support::Beneath* door, std::vector<support::FileIdentity> left_out)
      : components_(std::move(components)), door_(door), left_out_(std::move(left_out)) {}

  void expand(const std::string& dir, std::size_t index) {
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
      const std::string child = join_path(dir, *component.literal);
      const bool special = *component.literal == "." || *component.literal == "..";
      if (special ? is_directory(dir) : exists(child)) add(child, index, std::nullopt);
      return;
    }
    auto entries = list(dir);
    if (!entries) return;  // unreadable or not a directory: nothing here
    // A name that is not UTF-8 is matched with U+FFFD for each bad sequence.
    for (const DirEntry& entry : *entries) {
      if (!glob_matches(component.pattern, entry.name)) continue;
      std::string child = join_path(dir, entry.name);
      if (!left_out(child, entry)) add(child, index, entry.type);
    }
    // "." and ".." never appear in a listing; a pattern starting with a
    // literal dot may still name them.
    const auto& tokens = component.pattern.tokens;
    if (!tokens.empty() && tokens[0].kind == GlobToken::Kind::literal && tokens[0].ch == U'.') {
      for (const char* special : {".", ".."}) {
        if (glob_matches(component.pattern, special)) add(join_path(dir, special), index, std::nullopt);
      }
    }
  }

  std::vector<std::string> take_found() { return std::move(found_); }

 private:
  // Matches `components_[*target]` against everything below `dir`, at any
  // depth; without a target every file below is found. Linked directories
  // are not entered: a link back to an ancestor would repeat the tree until
  // the path grew too long.
  void descend(const std::string& dir, std::optional<std::size_t> target) {
    auto entries = list(dir);
    if (!entries) return;
    for (const DirEntry& entry : *entries) {
      const std::string child = join_path(dir, entry.name);
      if (left_out(child, entry)) continue;
      if (entry.type == EntryType::directory) descend(child, target);
      if (!target) {
        add(child, components_.size() - 1, entry.type);
      } else if (glob_matches(components_[*target].pattern, entry.name)) {
        add(child, *target, entry.type);
      }
    }
  }

  void add(const std::string& path, std::size_t index, std::optional<EntryType> type) {
    if (index + 1 < components_.size()) {
      expand(path, index + 1);
      return;
    }
    const bool file = type == EntryType::regular || ((!type || type == EntryType::symlink) && regular(path));
    if (file) found_.push_back(path);
  }

  // The folder `dir` listed: opened beneath the door where it lies there,
  // so a folder reached through a link out of the door's root (or swapped
  // for one) is not listed.
  tl::expected<std::vector<DirEntry>, int> list(const std::string& dir) const {
    if (door_ != nullptr) {
      if (auto relative = door_->relative(dir)) {
        auto fd = door_->open_file(*relative, O_PATH | O_DIRECTORY);
        if (!fd) return tl::make_unexpected(fd.error().code);
        return list_directory(fd->get());
      }
    }
    return list_directory(dir);
  }

  // Stat of `path` (the last link followed with `flags` 0, not with
  // O_NOFOLLOW), beneath the door where it lies there.
  std::optional<struct stat> look(const std::string& path, int flags) const {
    struct stat st {};
    switch (beneath_door(door_, path, flags, &st)) {
      case Seen::found: return st;
      case Seen::leads_out: return std::nullopt;
      case Seen::not_the_doors: break;
    }
    const int got = (flags & O_NOFOLLOW) != 0 ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (got != 0) return std::nullopt;
    return st;
  }

  // A folder of the engine's the search leaves out, met in a listing: by
  // name first, so that only a folder so named is looked at again. A
  // pattern that names the way to it, letter by letter, still reaches it.
  bool left_out(const std::string& path, const DirEntry& entry) const {
    if (left_out_.empty() || !left_out_of_searches(entry.name) || entry.type != EntryType::directory) return false;
    const auto st = look(path, O_NOFOLLOW);
    if (!st) return false;
    const support::FileIdentity seen{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
    return std::find(left_out_.begin(), left_out_.end(), seen) != left_out_.end();
  }

  bool exists(const std::string& path) const { return look(path, O_NOFOLLOW).has_value(); }
  bool is_directory(const std::string& path) const {
    const auto st = look(path, 0);
    return st && S_ISDIR(st->st_mode);
  }
  bool regular(const std::string& path) const {
    const auto st = look(path, 0);
    return st && S_ISREG(st->st_mode);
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
    Expander expander(std::move(components), door, engine_folders_in(base->place.get()));
    expander.expand(start, 0);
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
