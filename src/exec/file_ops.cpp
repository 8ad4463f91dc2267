#include "exec/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/process_settings.hpp"
#include "exec/file_lines.hpp"
#include "exec/text_search.hpp"
#include "support/beneath.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

support::IoError plain_error(std::string message) { return support::IoError{std::move(message), 0}; }

support::IoError leaves_folder() {
  return support::IoError{"the path leads out of the folder it was allowed in", support::kLeavesFolder};
}

// The support writer names the operation and the path; the tools report the
// system's reason alone, and what a failed write left of the file.
support::IoError from_support(const support::IoError& error) {
  if (error.code == support::kLeavesFolder) return leaves_folder();
  if (error.code == 0) return error;
  return support::IoError{support::os_error_text(error), error.code, error.left};
}

tl::expected<fs::path, support::IoError> make_absolute(const fs::path& path) {
  if (path.is_absolute()) return path;
  auto cwd = turn_working_dir();
  if (!cwd) return tl::make_unexpected(os_error(cwd.error().value()));
  return *cwd / path;
}

tl::expected<fs::path, support::IoError> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return tl::make_unexpected(os_error(errno));
  return fs::path(resolved.get());
}

constexpr std::string_view kNotRegular = "not a regular file";

// Opens `path` for reading only when it is a regular file. Opening a named
// pipe waits for a writer that may never come (and a device may block or
// never end), which would hold the tool's worker past any cancel; without
// blocking, the open returns at once and fstat tells what it opened. The
// flag is then cleared so reads behave as usual.
tl::expected<support::UniqueFd, support::IoError> open_regular_for_read(const fs::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return tl::make_unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return tl::make_unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return tl::make_unexpected(plain_error(std::string(kNotRegular)));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return tl::make_unexpected(os_error(errno));
  return fd;
}

// A write target that exists must be a regular file: opening a pipe for
// writing waits for a reader, and writing a device is never a file edit.
tl::expected<void, support::IoError> refuse_non_regular(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return tl::make_unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return tl::make_unexpected(plain_error(std::string(kNotRegular)));
  return {};
}

// mkdir -p with mode 0777 (before the umask); a directory that is already
// there, made by us or by someone racing us, is no error.
tl::expected<void, support::IoError> create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int code = errno;
  if (code == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_dir_all(dir.parent_path());
    if (!parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    code = errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return tl::make_unexpected(os_error(code));
}

// The parent and the last name of an absolute path, reading "a/b/" and
// "a/b/." as "a/b"; none for "/" and for a path ending in "..".
std::optional<std::pair<fs::path, std::string>> parent_and_name(const std::string& path) {
  std::string s = path;
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.pop_back();
    } else if (s.size() > 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
    } else {
      break;
    }
  }
  const std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string name = s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::make_pair(fs::path(slash == 0 ? "/" : s.substr(0, slash)), std::move(name));
}

// Where a write lands: the file itself when it exists (through links),
// else the resolved parent with the new name.
tl::expected<fs::path, support::IoError> resolve_for_write(const fs::path& path) {
  auto absolute = make_absolute(path);
  if (!absolute) return absolute;
  if (auto existing = real_path(*absolute)) return existing;
  auto split = parent_and_name(absolute->string());
  if (!split) return absolute;
  auto parent = real_path(split->first);
  return (parent ? *parent : split->first) / split->second;
}

std::string replace_text(std::string_view text, std::string_view from, std::string_view to, bool all) {
  std::string out;
  out.reserve(text.size() + to.size());
  if (from.empty()) {
    out.append(to);
    if (!all) {
      out.append(text);
      return out;
    }
    // Every character boundary, never inside a multi-byte character.
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      support::decode_utf8_at(text, pos);
      out.append(text.substr(start, pos - start));
      out.append(to);
    }
    return out;
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
    if (!all) break;
  }
  out.append(text.substr(pos));
  return out;
}

std::string path_text(const fs::path& path) { return support::utf8_lossy(path.native()); }

// `resolved` as the door names it: relative to its root. A path the check
// placed inside that now resolves elsewhere is refused, not opened.
tl::expected<fs::path, support::IoError> inside(const support::Beneath& door, const fs::path& resolved) {
  auto relative = door.relative(resolved);
  if (!relative) return tl::make_unexpected(leaves_folder());
  return *relative;
}

// The regular file a tool reads, opened by name or beneath the door; a
// missing file is ENOENT either way.
tl::expected<support::UniqueFd, support::IoError> open_text(const fs::path& resolved, const support::Beneath* door) {
  if (!door) return open_regular_for_read(resolved);
  auto relative = inside(*door, resolved);
  if (!relative) return tl::make_unexpected(relative.error());
  auto fd = door->open_regular(*relative);
  if (!fd) return tl::make_unexpected(from_support(fd.error()));
  if (!*fd) return tl::make_unexpected(os_error(ENOENT));
  return std::move(**fd);
}

std::optional<std::uint64_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

support::IoError not_utf8() { return plain_error("stream did not contain valid UTF-8"); }

// Why write_file or edit_file (`tool`) leaves a file alone: their answers
// carry its whole old text, twice over with the patch, escaped as JSON.
support::IoError too_large_to_hold(std::optional<std::uint64_t> size, std::string_view tool) {
  const std::string what = size ? fmt::format("is {} bytes", *size) : fmt::format("has more than {} bytes", kFileToolMaxBytes);
  return plain_error(fmt::format("the file {}, more than the {} bytes ({} MiB) {} holds of a file it changes; the file "
                                 "was left unchanged",
                                 what, kFileToolMaxBytes, kFileToolMaxBytes >> 20, tool));
}

// The old text write_file and edit_file answer with: the whole file, when
// it is at most the bound. Its size is looked at before a byte is read, and
// the read stops past the bound all the same, for a file that grows
// meanwhile.
struct OldTextFailure {
  support::IoError error;
  bool too_large = false;
};

tl::expected<std::string, OldTextFailure> read_old_text(const fs::path& resolved, const support::Beneath* door,
                                                        std::string_view tool) {
  auto fd = open_text(resolved, door);
  if (!fd) return tl::make_unexpected(OldTextFailure{std::move(fd.error())});
  const auto size = size_of(fd->get());
  if (size && *size > kFileToolMaxBytes) return tl::make_unexpected(OldTextFailure{too_large_to_hold(size, tool), true});
  std::string text;
  if (size) text.reserve(static_cast<std::size_t>(*size));
  char buf[65536];
  for (;;) {
    const std::size_t room = kFileToolMaxBytes - text.size();
    // One byte past the room tells a file grown past the bound.
    const ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, room + 1));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(OldTextFailure{os_error(errno)});
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) {
      const auto now = size_of(fd->get());
      return tl::make_unexpected(
          OldTextFailure{too_large_to_hold(now && *now > kFileToolMaxBytes ? now : std::nullopt, tool), true});
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!support::is_valid_utf8(text)) return tl::make_unexpected(OldTextFailure{not_utf8()});
  return text;
}

tl::expected<void, support::IoError> write_text_at(const fs::path& resolved, std::string_view content,
                                                   const support::Beneath* door) {
  if (!door) {
    auto written = support::write_file_in_place(resolved, content);
    if (!written) return tl::make_unexpected(from_support(written.error()));
    return {};
  }
  auto relative = inside(*door, resolved);
  if (!relative) return tl::make_unexpected(relative.error());
  auto written = door->write_in_place(*relative, content);
  if (!written) return tl::make_unexpected(from_support(written.error()));
  return {};
}

}  // namespace

support::IoError os_error(int code) {
  return support::IoError{support::os_error_text(code), code};
}

tl::expected<fs::path, support::IoError> normalize_path(const fs::path& path) {
  auto absolute = make_absolute(path);
  if (!absolute) return absolute;
  return real_path(*absolute);
}

tl::expected<fs::path, support::IoError> resolve_search_base(const std::optional<std::string>& path) {
  if (path) return normalize_path(*path);
  auto cwd = turn_working_dir();
  if (!cwd) return tl::make_unexpected(os_error(cwd.error().value()));
  return *cwd;
}

tl::expected<SearchStart, support::IoError> open_search_start(const std::optional<std::string>& path,
                                                              const support::Beneath* door, int flags) {
  if (door == nullptr) {
    auto base = resolve_search_base(path);
    if (!base) return tl::make_unexpected(base.error());
    support::UniqueFd place(::open(base->c_str(), flags | O_CLOEXEC));
    if (!place) return tl::make_unexpected(os_error(errno));
    return SearchStart{std::move(*base), std::move(place)};
  }
  auto cwd = turn_working_dir();
  if (!cwd) return tl::make_unexpected(os_error(cwd.error().value()));
  const fs::path absolute = path ? *cwd / *path : *cwd;
  auto relative = door->relative(absolute);
  auto place = relative ? door->open_file(*relative, flags)
                        : tl::expected<support::UniqueFd, support::IoError>(tl::unexpect, leaves_folder());
  if (!place && place.error().code == support::kLeavesFolder) {
    // Named through a link from outside the folder, or through one the
    // folder holds that names its way absolutely: taken where the name
    // leads as read_file takes a path, and opened beneath the folder all
    // the same.
    auto real = real_path(absolute);
    if (!real) return tl::make_unexpected(real.error());
    relative = door->relative(*real);
    if (!relative) return tl::make_unexpected(leaves_folder());
    place = door->open_file(*relative, flags);
  }
  if (!place) return tl::make_unexpected(from_support(place.error()));
  if (!path) return SearchStart{*cwd, std::move(*place)};
  auto led = door->target(*relative);
  if (!led) return tl::make_unexpected(from_support(led.error()));
  return SearchStart{led->empty() ? door->root() : door->root() / *led, std::move(*place)};
}

tl::expected<ReadFileOutput, support::IoError> read_file(const fs::path& path, std::optional<std::size_t> offset,
                                                         std::optional<std::size_t> limit, const support::Beneath* door) {
  auto resolved = normalize_path(path);
  if (!resolved) return tl::make_unexpected(resolved.error());
  auto fd = open_text(*resolved, door);
  if (!fd) return tl::make_unexpected(fd.error());
  // Read as a stream: every line is counted and checked, only the lines
  // returned are kept, so a few lines of a file of gigabytes cost kilobytes.
  auto lines = read_selected_lines(fd->get(), LineWindow{offset.value_or(0), limit, kFileToolMaxBytes});
  if (!lines) {
    switch (lines.error().kind) {
      case LineReadError::Kind::Read:
        return tl::make_unexpected(os_error(lines.error().code));
      case LineReadError::Kind::NotUtf8:
        return tl::make_unexpected(not_utf8());
      case LineReadError::Kind::TooLarge:
        break;
    }
    const auto size = size_of(fd->get());
    return tl::make_unexpected(plain_error(
        fmt::format("the lines asked for come to more than {} bytes ({} MiB), the most read_file returns{}; ask for "
                    "fewer lines with offset and limit",
                    kFileToolMaxBytes, kFileToolMaxBytes >> 20,
                    size ? fmt::format(" (the file is {} bytes)", *size) : std::string())));
  }
  return ReadFileOutput{TextFilePayload{path_text(*resolved), std::move(lines->content), lines->count,
                                        lines->first + 1, lines->total}};
}

tl::expected<WriteFileOutput, support::IoError> write_file(const fs::path& path, std::string_view content,
                                                           const support::Beneath* door) {
  auto resolved = resolve_for_write(path);
  if (!resolved) return tl::make_unexpected(resolved.error());

  std::optional<std::string> original;
  if (door) {
    // A folder, pipe or device there is refused by what the door opens.
    auto relative = inside(*door, *resolved);
    if (!relative) return tl::make_unexpected(relative.error());
    auto kind = door->kind(*relative);
    if (kind && *kind && (*kind)->directory) return tl::make_unexpected(os_error(EISDIR));
    if (auto previous = read_old_text(*resolved, door, "write_file")) {
      original = std::move(*previous);
    } else if (previous.error().too_large) {
      return tl::make_unexpected(std::move(previous.error().error));
    }
    if (relative->has_parent_path()) {
      auto made = door->create_directories(relative->parent_path(), 0777);
      if (!made) return tl::make_unexpected(from_support(made.error()));
    }
  } else {
    if (auto regular = refuse_non_regular(*resolved); !regular) return tl::make_unexpected(regular.error());
    if (auto previous = read_old_text(*resolved, nullptr, "write_file")) {
      original = std::move(*previous);
    } else if (previous.error().too_large) {
      return tl::make_unexpected(std::move(previous.error().error));
    }
    auto made = create_dir_all(resolved->parent_path());
    if (!made) return tl::make_unexpected(made.error());
  }
  if (auto written = write_text_at(*resolved, content, door); !written) return tl::make_unexpected(written.error());

  WriteFileOutput out;
  out.type = original ? "update" : "create";
  out.file_path = path_text(*resolved);
  out.content = std::string(content);
  out.structured_patch = make_patch(original ? std::string_view(*original) : std::string_view(), content);
  out.original_file = std::move(original);
  return out;
}

tl::expected<EditFileOutput, support::IoError> edit_file(const fs::path& path, std::string_view old_string,
                                                         std::string_view new_string, bool replace_all,
                                                         const support::Beneath* door) {
  auto resolved = normalize_path(path);
  if (!resolved) return tl::make_unexpected(resolved.error());
  auto original = read_old_text(*resolved, door, "edit_file");
  if (!original) return tl::make_unexpected(std::move(original.error().error));
  if (old_string == new_string) return tl::make_unexpected(plain_error("old_string and new_string must differ"));
  if (original->find(old_string) == std::string::npos) {
    return tl::make_unexpected(plain_error("old_string not found in file"));
  }

  const std::string updated = replace_text(*original, old_string, new_string, replace_all);
  if (auto written = write_text_at(*resolved, updated, door); !written) return tl::make_unexpected(written.error());

  EditFileOutput out;
  out.file_path = path_text(*resolved);
  out.old_string = std::string(old_string);
  out.new_string = std::string(new_string);
  out.structured_patch = make_patch(*original, updated);
  out.original_file = std::move(*original);
  out.replace_all = replace_all;
  return out;
}

void to_json(nlohmann::ordered_json& out, const ReadFileOutput& value) {
  out = nlohmann::ordered_json::object();
  out["type"] = "text";
  auto& file = out["file"];
  file = nlohmann::ordered_json::object();
  file["filePath"] = value.file.file_path;
  file["content"] = value.file.content;
  file["numLines"] = value.file.num_lines;
  file["startLine"] = value.file.start_line;
  file["totalLines"] = value.file.total_lines;
}

void to_json(nlohmann::ordered_json& out, const StructuredPatchHunk& value) {
  out = nlohmann::ordered_json::object();
  out["oldStart"] = value.old_start;
  out["oldLines"] = value.old_lines;
  out["newStart"] = value.new_start;
  out["newLines"] = value.new_lines;
  out["lines"] = value.lines;
}

void to_json(nlohmann::ordered_json& out, const WriteFileOutput& value) {
  out = nlohmann::ordered_json::object();
  out["type"] = value.type;
  out["filePath"] = value.file_path;
  out["content"] = value.content;
  out["structuredPatch"] = value.structured_patch;
  out["originalFile"] = value.original_file ? nlohmann::ordered_json(*value.original_file) : nullptr;
  out["gitDiff"] = nullptr;
}

void to_json(nlohmann::ordered_json& out, const EditFileOutput& value) {
  out = nlohmann::ordered_json::object();
  out["filePath"] = value.file_path;
  out["oldString"] = value.old_string;
  out["newString"] = value.new_string;
  out["originalFile"] = value.original_file;
  out["structuredPatch"] = value.structured_patch;
  out["userModified"] = false;
  out["replaceAll"] = value.replace_all;
  out["gitDiff"] = nullptr;
}

}  // namespace runtime
