#include "discovery/definition_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

// A link that leads round to itself (directly or through others) is no
// link out, and is said as what it is.
constexpr std::string_view kLinkLoop = "a link loop (its links lead back round without end)";

std::string shown(const fs::path& path) { return support::strip_terminal_controls(support::utf8_lossy(path.string())); }

// `rel` beneath `base`, as a skip line names it.
fs::path under(const fs::path& base, const fs::path& rel) { return rel.empty() ? base : base / rel; }

// Why a door refused `path`: a link out is said as such, anything else by
// the error without the path the skip line names already.
std::string reason(const support::IoError& error, const fs::path& root, const fs::path& path) {
  if (error.code == support::kLeavesFolder) return fmt::format("a link out of {}", shown(root));
  if (error.code == ELOOP) return std::string(kLinkLoop);
  return support::skip_reason(error, path);
}

// Missing is an answer; anything else that stops a folder or file being
// read (no permission, an I/O error) is said, so that a definition left out
// is never a mystery.
bool missing(int code) { return code == ENOENT || code == ENOTDIR; }

// Why a definition's text is not taken, when what was read is not UTF-8:
// the words the instruction files' skip lines use.
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

std::string_view link_loop_reason() { return kLinkLoop; }

std::optional<DefinitionFolder> DefinitionFolder::anywhere(const fs::path& dir, std::string area) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (ec && !missing(ec.value())) report_skipped(area, dir, ec.message());
    return std::nullopt;
  }
  return DefinitionFolder(dir, std::move(area));
}

std::optional<DefinitionFolder> DefinitionFolder::in_workspace(const fs::path& workspace, const fs::path& dir,
                                                               std::string area, bool own_folder_only) {
  auto root = support::Beneath::open(workspace);
  if (!root) return std::nullopt;
  const fs::path path = dir.is_absolute() ? dir : dir.empty() ? workspace : workspace / dir;
  const auto rel = root->relative(dir);
  // Opened once, now, to find it missing or leading out before any listing.
  auto folder = rel ? root->folder(*rel)
                    : tl::expected<support::Beneath, support::IoError>(tl::make_unexpected(
                          support::IoError{"leads out", support::kLeavesFolder}));
  if (!folder) {
    const int code = folder.error().code;
    if (!missing(code)) report_skipped(area, path, reason(folder.error(), workspace, path));
    return std::nullopt;
  }
  DefinitionFolder out(path, std::move(area));
  if (own_folder_only) {
    out.door_ = std::make_shared<const support::Beneath>(std::move(*folder));
  } else {
    out.door_ = std::make_shared<const support::Beneath>(std::move(*root));
    out.prefix_ = *rel;
  }
  return out;
}

void DefinitionFolder::skipped(const fs::path& rel, std::string_view why) const {
  report_skipped(area_, under(path_, rel), why);
}

std::vector<DefinitionEntry> DefinitionFolder::list(const fs::path& rel) const {
  std::vector<DefinitionEntry> out;
  if (!door_) {
    std::error_code ec;
    fs::directory_iterator it(path_ / rel, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      out.push_back({it->path().filename().string(), fs::is_directory(it->path(), type_ec), std::nullopt});
    }
    if (ec && !missing(ec.value())) skipped(rel, ec.message());
  } else {
    auto entries = door_->list(inside(rel));
    if (!entries) {
      if (!missing(entries.error().code)) skipped(rel, reason(entries.error(), door_->root(), under(path_, rel)));
      return out;
    }
    if (!*entries) return out;
    for (auto& entry : **entries) {
      bool directory = entry.directory;
      std::optional<support::FileIdentity> target;
      if (entry.link) {
        // What the link names, beneath the folder: one out is skipped here,
        // once, rather than each time something below it is asked for.
        auto kind = door_->kind(inside(rel / entry.name));
        if (!kind) {
          // Out of the workspace, a loop, no permission: each is said.
          skipped(rel / entry.name, reason(kind.error(), door_->root(), under(path_, rel / entry.name)));
          continue;
        }
        if (!*kind) continue;  // dangling
        directory = (*kind)->directory;
        target = (*kind)->identity;
      }
      out.push_back({std::move(entry.name), directory, target});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::optional<support::FileIdentity> DefinitionFolder::identity(const fs::path& rel) const {
  if (door_) {
    auto id = door_->identity(inside(rel));
    if (!id) {
      // A folder swapped for a link out since it was listed.
      if (id.error().code == support::kLeavesFolder) skipped(rel, reason(id.error(), door_->root(), under(path_, rel)));
      return std::nullopt;
    }
    if (!*id) return std::nullopt;
    return **id;
  }
  struct stat st {};
  if (::stat((path_ / rel).c_str(), &st) != 0) return std::nullopt;
  return support::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool DefinitionFolder::is_file(const fs::path& rel) const {
  if (!door_) {
    std::error_code ec;
    return fs::is_regular_file(path_ / rel, ec);
  }
  auto kind = door_->kind(inside(rel));
  if (!kind) {
    skipped(rel, reason(kind.error(), door_->root(), under(path_, rel)));
    return false;
  }
  if (!*kind || (*kind)->directory) return false;
  auto fd = door_->open_file(inside(rel), O_PATH);
  struct stat st {};
  return fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> DefinitionFolder::read_text(const fs::path& rel) const {
  if (!door_) {
    auto text = support::read_regular_file(path_ / rel);
    // A name a definition is looked for at that is there but gives no text
    // (a folder, a pipe, a device, not UTF-8) is said, never passed over
    // without a word: the user would look for why it does not show.
    if (!text) {
      if (!missing(text.error().code)) skipped(rel, reason(text.error(), path_, under(path_, rel)));
      return std::nullopt;
    }
    if (!*text) return std::nullopt;
    if (!support::is_valid_utf8(**text)) {
      skipped(rel, kNotUtf8);
      return std::nullopt;
    }
    return std::move(**text);
  }
  if (*bytes_read_ >= kMaxWorkspaceFolderBytes) {
    skipped(rel, fmt::format("the folder's files passed {} bytes", kMaxWorkspaceFolderBytes));
    return std::nullopt;
  }
  const std::size_t room = std::min(kMaxWorkspaceFileBytes, kMaxWorkspaceFolderBytes - *bytes_read_);
  // A few bytes past the bound show whether the cut splits a character.
  auto read = door_->read_prefix(inside(rel), room + 3);
  if (!read) {
    if (!missing(read.error().code)) skipped(rel, reason(read.error(), door_->root(), under(path_, rel)));
    return std::nullopt;
  }
  if (!*read) return std::nullopt;
  std::string text = std::move((*read)->bytes);
  if (text.size() > room) {
    // Cut where the bound fell, on a character boundary: a character the
    // cut split is dropped whole.
    text.resize(support::utf8_prefix(text, room).size());
    // Said once a start, as the skip lines are, however many times the
    // start reads the folder.
    support::report_once(area_, fmt::format("{}: cut after its first {} bytes", shown(path_ / rel), text.size()));
  }
  if (!support::is_valid_utf8(text)) {
    skipped(rel, kNotUtf8);
    return std::nullopt;
  }
  *bytes_read_ += text.size();
  return text;
}

std::optional<std::string> read_workspace_text(const fs::path& workspace, const fs::path& file, std::string area) {
  auto folder = DefinitionFolder::in_workspace(workspace, fs::path(), std::move(area));
  if (!folder) return std::nullopt;
  return folder->read_text(file);
}

void walk_definition_files(const DefinitionFolder& folder, std::size_t max_depth,
                           const std::function<void(const fs::path& rel)>& visit) {
  std::set<support::FileIdentity> seen;
  const std::function<void(const fs::path&, std::size_t)> walk = [&](const fs::path& rel, std::size_t depth) {
    const auto id = folder.identity(rel);
    if (!id || !seen.insert(*id).second) return;
    for (const auto& entry : folder.list(rel)) {
      const fs::path child = rel / entry.name;
      if (entry.directory) {
        // A link to a folder seen already costs no second look.
        if (entry.target && seen.count(*entry.target)) continue;
        if (depth < max_depth) walk(child, depth + 1);
      } else {
        visit(child);
      }
    }
  };
  walk(fs::path(), 0);
}

}  // namespace runtime
