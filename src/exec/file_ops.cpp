#include "exec/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/process_settings.hpp"
#include "exec/file_lines.hpp"
#include "exec/line_diff.hpp"
#include "exec/text_search.hpp"
#include "support/beneath.hpp"
#include "support/fd.hpp"
#include "support/json_write.hpp"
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

std::string replace_text(std::string_view text, std::string_view from, std::string_view to, bool all,
                         std::size_t size) {
  std::string out;
  out.reserve(size);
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

// How many places replace_text puts `to` at: every occurrence of `from`
// with `all` (every character boundary and the end, for an empty `from`),
// else one. `text` is known to hold `from`.
std::size_t replacements(std::string_view text, std::string_view from, bool all) {
  if (!all) return 1;
  if (from.empty()) {
    // Valid UTF-8: one boundary before each character's first byte.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
             return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
           })) +
           1;
  }
  std::size_t count = 0;
  for (std::size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, pos + from.size())) {
    ++count;
  }
  return count;
}

// The size of the edited text, or none when it would not fit a size_t.
std::optional<std::size_t> edited_size(std::size_t size, std::size_t count, std::size_t from, std::size_t to) {
  if (to <= from) return size - count * (from - to);
  const std::size_t growth = to - from;
  if (growth > (std::numeric_limits<std::size_t>::max() - size) / count) return std::nullopt;
  return size + count * growth;
}

support::IoError edit_too_large(std::optional<std::size_t> size) {
  const std::string what =
      size ? fmt::format("{} bytes", *size) : fmt::format("more than {} bytes", kFileToolMaxBytes);
  return plain_error(fmt::format("the edit would make the file {}, more than the {} bytes ({} MiB) edit_file holds "
                                 "of a file it changes; the file was left unchanged",
                                 what, kFileToolMaxBytes, kFileToolMaxBytes >> 20));
}

support::IoError answer_too_large(std::size_t size, bool at_least, std::string_view tool) {
  return plain_error(fmt::format(
      "{}'s answer (the file's old text and the patch of the change, escaped as it is sent) would come to {}{} "
      "bytes, more than the {} bytes ({} MiB) a file tool answers with; the file was left unchanged",
      tool, at_least ? "at least " : "", size, kFileToolMaxAnswerBytes, kFileToolMaxAnswerBytes >> 20));
}

// The answer's JSON laid out as support::to_pretty lays out the record,
// written by one of two sinks: one counts it, the other writes it. The same
// code so measures exactly what is then written.
struct MeasureJson {
  std::size_t size = 0;
  void raw(std::string_view text) { size += text.size(); }
  void str(std::string_view text) { size += support::json_string_size(text); }
  void line(char /*head*/, std::string_view text) { size += 1 + support::json_string_size(text); }
  void number(std::size_t value) { size += fmt::formatted_size("{}", value); }
};

struct WriteJson {
  std::string& out;
  void raw(std::string_view text) { out.append(text); }
  void str(std::string_view text) { support::append_json_string(out, text); }
  void line(char head, std::string_view text) { support::append_json_string(out, head, text); }
  void number(std::size_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }
};

template <class Out>
void put_patch(Out& out, const LineDiff& diff, std::string_view old_text, std::string_view new_text) {
  if (diff.runs.empty()) {
    out.raw("[]");
    return;
  }
  struct Sink {
    Out& out;
    bool first_hunk = true;
    bool first_line = true;
    void hunk(std::size_t old_start, std::size_t old_lines, std::size_t new_start, std::size_t new_lines) {
      out.raw(first_hunk ? "[\n    {\n      \"oldStart\": " : "\n      ]\n    },\n    {\n      \"oldStart\": ");
      out.number(old_start);
      out.raw(",\n      \"oldLines\": ");
      out.number(old_lines);
      out.raw(",\n      \"newStart\": ");
      out.number(new_start);
      out.raw(",\n      \"newLines\": ");
      out.number(new_lines);
      out.raw(",\n      \"lines\": [");
      first_hunk = false;
      first_line = true;
    }
    void line(PatchLine line) {
      out.raw(first_line ? "\n        " : ",\n        ");
      out.line(line.prefix, line.text);
      first_line = false;
    }
  } sink{out};
  walk_patch(diff, old_text, new_text, sink);
  out.raw("\n      ]\n    }\n  ]");
}

// What write_file and edit_file did, for their answers.
struct FileChange {
  std::string file_path;
  std::optional<std::string> original;  // edit_file's always set
  std::string updated;                  // edit_file's new text
  LineDiff diff;
};

template <class Out>
void put_write_answer(Out& out, const FileChange& change, std::string_view content, const LineDiff& diff) {
  out.raw("{\n  \"type\": ");
  out.str(change.original ? "update" : "create");
  out.raw(",\n  \"filePath\": ");
  out.str(change.file_path);
  out.raw(",\n  \"content\": ");
  out.str(content);
  out.raw(",\n  \"structuredPatch\": ");
  put_patch(out, diff, change.original ? std::string_view(*change.original) : std::string_view(), content);
  out.raw(",\n  \"originalFile\": ");
  if (change.original) {
    out.str(*change.original);
  } else {
    out.raw("null");
  }
  out.raw(",\n  \"gitDiff\": null\n}");
}

template <class Out>
void put_edit_answer(Out& out, const FileChange& change, std::string_view old_string, std::string_view new_string,
                     bool replace_all, const LineDiff& diff) {
  out.raw("{\n  \"filePath\": ");
  out.str(change.file_path);
  out.raw(",\n  \"oldString\": ");
  out.str(old_string);
  out.raw(",\n  \"newString\": ");
  out.str(new_string);
  out.raw(",\n  \"originalFile\": ");
  out.str(*change.original);
  out.raw(",\n  \"structuredPatch\": ");
  put_patch(out, diff, *change.original, change.updated);
  out.raw(",\n  \"userModified\": false,\n  \"replaceAll\": ");
  out.raw(replace_all ? "true" : "false");
  out.raw(",\n  \"gitDiff\": null\n}");
}

// The answer's size as it will be sent: first with an empty patch, before
// the diff is paid for, then with the patch in its place. The texts around
// the patch (each up to the file bound) are so measured once. Past the
// bound, the call is refused.
template <class Put>
tl::expected<std::size_t, support::IoError> answer_floor(const Put& put, std::string_view tool) {
  MeasureJson floor;
  put(floor, LineDiff{});
  if (floor.size > kFileToolMaxAnswerBytes) return tl::make_unexpected(answer_too_large(floor.size, true, tool));
  return floor.size;
}

template <class PutPatch>
tl::expected<std::size_t, support::IoError> answer_with_patch(std::size_t floor, const PutPatch& put_patch_of,
                                                              const LineDiff& diff, std::string_view tool) {
  MeasureJson empty, patch;
  put_patch_of(empty, LineDiff{});
  put_patch_of(patch, diff);
  const std::size_t whole = floor - empty.size + patch.size;
  if (whole > kFileToolMaxAnswerBytes) return tl::make_unexpected(answer_too_large(whole, false, tool));
  return whole;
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
      case LineReadError::Kind::LineTooLong:
        return tl::make_unexpected(plain_error(fmt::format(
            "line {} alone is more than {} bytes ({} MiB), the most read_file returns; fewer lines cannot help, "
            "and no part of a line is read",
            lines.error().line, kFileToolMaxBytes, kFileToolMaxBytes >> 20)));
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

namespace {

// write_file up to its answer: the file written, or left as it was when
// the answer would pass its bound. `answer_size` is then the answer's size.
tl::expected<FileChange, support::IoError> write_change(const fs::path& path, std::string_view content,
                                                        const support::Beneath* door, std::size_t& answer_size) {
  auto resolved = resolve_for_write(path);
  if (!resolved) return tl::make_unexpected(resolved.error());

  FileChange change;
  change.file_path = path_text(*resolved);
  std::optional<fs::path> relative;
  if (door) {
    // A folder, pipe or device there is refused by what the door opens.
    auto inner = inside(*door, *resolved);
    if (!inner) return tl::make_unexpected(inner.error());
    relative = std::move(*inner);
    auto kind = door->kind(*relative);
    if (kind && *kind && (*kind)->directory) return tl::make_unexpected(os_error(EISDIR));
  } else {
    if (auto regular = refuse_non_regular(*resolved); !regular) return tl::make_unexpected(regular.error());
  }
  if (auto previous = read_old_text(*resolved, door, "write_file")) {
    change.original = std::move(*previous);
  } else if (previous.error().too_large) {
    return tl::make_unexpected(std::move(previous.error().error));
  }

  const std::string_view old_text = change.original ? std::string_view(*change.original) : std::string_view();
  auto floor = answer_floor(
      [&](auto& out, const LineDiff& diff) { put_write_answer(out, change, content, diff); }, "write_file");
  if (!floor) return tl::make_unexpected(std::move(floor.error()));
  change.diff = diff_lines(old_text, content);
  auto size = answer_with_patch(
      *floor, [&](auto& out, const LineDiff& diff) { put_patch(out, diff, old_text, content); }, change.diff,
      "write_file");
  if (!size) return tl::make_unexpected(std::move(size.error()));
  answer_size = *size;

  if (relative) {
    if (relative->has_parent_path()) {
      auto made = door->create_directories(relative->parent_path(), 0777);
      if (!made) return tl::make_unexpected(from_support(made.error()));
    }
  } else {
    auto made = create_dir_all(resolved->parent_path());
    if (!made) return tl::make_unexpected(made.error());
  }
  if (auto written = write_text_at(*resolved, content, door); !written) return tl::make_unexpected(written.error());
  return change;
}

// edit_file up to its answer, as write_change: the edited text is measured
// before it is made, and the answer before the file is written.
tl::expected<FileChange, support::IoError> edit_change(const fs::path& path, std::string_view old_string,
                                                       std::string_view new_string, bool replace_all,
                                                       const support::Beneath* door, std::size_t& answer_size) {
  auto resolved = normalize_path(path);
  if (!resolved) return tl::make_unexpected(resolved.error());
  auto original = read_old_text(*resolved, door, "edit_file");
  if (!original) return tl::make_unexpected(std::move(original.error().error));
  if (old_string == new_string) return tl::make_unexpected(plain_error("old_string and new_string must differ"));
  if (original->find(old_string) == std::string::npos) {
    return tl::make_unexpected(plain_error("old_string not found in file"));
  }
  const auto size = edited_size(original->size(), replacements(*original, old_string, replace_all),
                                old_string.size(), new_string.size());
  if (!size || *size > kFileToolMaxBytes) return tl::make_unexpected(edit_too_large(size));

  FileChange change;
  change.file_path = path_text(*resolved);
  change.original = std::move(*original);
  auto floor = answer_floor(
      [&](auto& out, const LineDiff& diff) {
        put_edit_answer(out, change, old_string, new_string, replace_all, diff);
      },
      "edit_file");
  if (!floor) return tl::make_unexpected(std::move(floor.error()));
  change.updated = replace_text(*change.original, old_string, new_string, replace_all, *size);
  change.diff = diff_edited_lines(*change.original, change.updated, old_string, new_string, replace_all);
  auto answer = answer_with_patch(
      *floor, [&](auto& out, const LineDiff& diff) { put_patch(out, diff, *change.original, change.updated); },
      change.diff, "edit_file");
  if (!answer) return tl::make_unexpected(std::move(answer.error()));
  answer_size = *answer;
  if (auto written = write_text_at(*resolved, change.updated, door); !written) {
    return tl::make_unexpected(written.error());
  }
  return change;
}

}  // namespace

tl::expected<WriteFileOutput, support::IoError> write_file(const fs::path& path, std::string_view content,
                                                           const support::Beneath* door) {
  std::size_t answer_size = 0;
  auto change = write_change(path, content, door, answer_size);
  if (!change) return tl::make_unexpected(std::move(change.error()));
  WriteFileOutput out;
  out.type = change->original ? "update" : "create";
  out.file_path = std::move(change->file_path);
  out.content = std::string(content);
  out.structured_patch =
      patch_hunks(change->diff, change->original ? std::string_view(*change->original) : std::string_view(), content);
  out.original_file = std::move(change->original);
  return out;
}

tl::expected<std::string, support::IoError> write_file_answer(const fs::path& path, std::string_view content,
                                                              const support::Beneath* door) {
  std::size_t answer_size = 0;
  auto change = write_change(path, content, door, answer_size);
  if (!change) return tl::make_unexpected(std::move(change.error()));
  std::string text;
  text.reserve(answer_size);
  WriteJson out{text};
  put_write_answer(out, *change, content, change->diff);
  return text;
}

tl::expected<EditFileOutput, support::IoError> edit_file(const fs::path& path, std::string_view old_string,
                                                         std::string_view new_string, bool replace_all,
                                                         const support::Beneath* door) {
  std::size_t answer_size = 0;
  auto change = edit_change(path, old_string, new_string, replace_all, door, answer_size);
  if (!change) return tl::make_unexpected(std::move(change.error()));
  EditFileOutput out;
  out.file_path = std::move(change->file_path);
  out.old_string = std::string(old_string);
  out.new_string = std::string(new_string);
  out.structured_patch = patch_hunks(change->diff, *change->original, change->updated);
  out.original_file = std::move(*change->original);
  out.replace_all = replace_all;
  return out;
}

tl::expected<std::string, support::IoError> edit_file_answer(const fs::path& path, std::string_view old_string,
                                                             std::string_view new_string, bool replace_all,
                                                             const support::Beneath* door) {
  std::size_t answer_size = 0;
  auto change = edit_change(path, old_string, new_string, replace_all, door, answer_size);
  if (!change) return tl::make_unexpected(std::move(change.error()));
  // The edited text and the diff's runs are all the answer needs besides
  // the old text; it is written once, at its counted size.
  std::string text;
  text.reserve(answer_size);
  WriteJson out{text};
  put_edit_answer(out, *change, old_string, new_string, replace_all, change->diff);
  return text;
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
