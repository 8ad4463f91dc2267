#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "exec/grep_search_input.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"

namespace support {
class Beneath;
}

// The bodies of the file tools (read, write, edit) and of the two search
// tools (glob, grep). Plain blocking functions: the dispatcher checks paths
// against the workspace jail before calling them, and writes the returned
// record as indented JSON for the model. Relative paths are resolved against
// runtime::turn_working_dir(). Every failure is a support::IoError whose
// `message` is the tool's error text: the system's reason as
// "No such file or directory (os error 2)", or one of the fixed texts below.
namespace runtime {

struct TextFilePayload {
  std::string file_path;
  std::string content;  // the selected lines joined with "\n"
  std::size_t num_lines = 0;
  std::size_t start_line = 1;  // 1-based
  std::size_t total_lines = 0;

  bool operator==(const TextFilePayload&) const = default;
};

/// Always of type "text".
struct ReadFileOutput {
  TextFilePayload file;

  bool operator==(const ReadFileOutput&) const = default;
};

/// One hunk of a line diff with three lines of context. Each of `lines` is
/// " ", "-" or "+" followed by the line without its "\n".
struct StructuredPatchHunk {
  std::size_t old_start = 1;
  std::size_t old_lines = 0;
  std::size_t new_start = 1;
  std::size_t new_lines = 0;
  std::vector<std::string> lines;

  bool operator==(const StructuredPatchHunk&) const = default;
};

struct WriteFileOutput {
  std::string type;  // "create" or "update"
  std::string file_path;
  std::string content;
  std::vector<StructuredPatchHunk> structured_patch;
  std::optional<std::string> original_file;

  bool operator==(const WriteFileOutput&) const = default;
};

struct EditFileOutput {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  std::string original_file;
  std::vector<StructuredPatchHunk> structured_patch;
  bool replace_all = false;

  bool operator==(const EditFileOutput&) const = default;
};

struct GlobSearchOutput {
  std::uint64_t duration_ms = 0;
  std::vector<std::string> filenames;  // at most 100
  bool truncated = false;
};

struct GrepSearchOutput {
  std::string mode;
  std::vector<std::string> filenames;
  std::optional<std::string> content;
  std::optional<std::size_t> num_lines;
  std::optional<std::size_t> num_matches;
  std::optional<std::size_t> applied_limit;
  std::optional<std::size_t> applied_offset;

  bool operator==(const GrepSearchOutput&) const = default;
};

/// The most a file tool holds of a file's text: the lines read_file returns
/// at once, the old content write_file and edit_file answer with, and the
/// text an edit makes. Past it they refuse, saying the size and the bound,
/// and the file is left as it was.
inline constexpr std::size_t kFileToolMaxBytes = std::size_t{16} << 20;

/// The most write_file's and edit_file's answers (and NotebookEdit's) come
/// to as they are sent: their JSON, the old text, the new one and the patch
/// escaped (a control character takes six bytes) and laid out. It is
/// counted before the answer is built and before the file is written; past
/// it the call is refused, saying the size and the bound, the file left as
/// it was. Four times the file bound: the answer of an edit changing every
/// other line of a file at a quarter of it fits.
inline constexpr std::size_t kFileToolMaxAnswerBytes = std::size_t{64} << 20;

/// The error for a system error number: "{strerror} (os error {code})".
support::IoError os_error(int code);

/// The path made absolute against the working directory and resolved through
/// the file system (links, "." and ".."). Fails when the path does not exist
/// or the working directory cannot be read.
tl::expected<std::filesystem::path, support::IoError> normalize_path(const std::filesystem::path& path);

/// The three file operations below take an optional door: the folder the
/// caller's check admitted the path under. With one, the file (and a new
/// file's missing folders) is opened beneath that folder when it is used,
/// so a folder or file of the path swapped for a link out after the check
/// leads nowhere; links that stay inside it are followed.

/// Lines [offset, offset + limit) of an existing UTF-8 file, both bounds
/// capped at the line count. The file is read as a stream: every line is
/// counted and checked, only the lines returned are held. Fails on any read
/// error, with "stream did not contain valid UTF-8", and when the lines
/// asked for pass kFileToolMaxBytes.
tl::expected<ReadFileOutput, support::IoError> read_file(const std::filesystem::path& path,
                                                         std::optional<std::size_t> offset,
                                                         std::optional<std::size_t> limit,
                                                         const support::Beneath* door = nullptr);

/// Creates or replaces the file with `content`, creating missing parent
/// directories. The file is written in place, so its hard links, owner, mode
/// and ACLs stay; a failed write (a full disk, a quota) leaves the file as
/// it was, and its error ends "; the file was left unchanged". A previous
/// content that cannot be read as UTF-8 counts as none. Fails when
/// a directory cannot be made or the file cannot be written, and, leaving
/// it alone, over a readable file larger than kFileToolMaxBytes and when
/// its answer would pass kFileToolMaxAnswerBytes.
tl::expected<WriteFileOutput, support::IoError> write_file(const std::filesystem::path& path,
                                                           std::string_view content,
                                                           const support::Beneath* door = nullptr);

/// write_file's answer as the model is sent it (the record's JSON, laid out
/// as support::to_pretty lays it out), written once at its counted size,
/// never held as a record first. Fails as write_file does, and when the
/// answer would pass kFileToolMaxAnswerBytes, the file then unchanged.
tl::expected<std::string, support::IoError> write_file_answer(const std::filesystem::path& path,
                                                              std::string_view content,
                                                              const support::Beneath* door = nullptr);

/// Replaces the first occurrence of `old_string` (every one, left to right,
/// with `replace_all`) in an existing UTF-8 file, written in place as
/// write_file does. Fails with "old_string and new_string must differ" or "old_string
/// not found in file" without touching the file, or on a read or write error;
/// a file larger than kFileToolMaxBytes, an edit that would make it
/// larger, and one whose answer would pass kFileToolMaxAnswerBytes are
/// refused, the file left alone.
tl::expected<EditFileOutput, support::IoError> edit_file(const std::filesystem::path& path,
                                                         std::string_view old_string,
                                                         std::string_view new_string, bool replace_all,
                                                         const support::Beneath* door = nullptr);

/// edit_file's answer as write_file_answer gives write_file's.
tl::expected<std::string, support::IoError> edit_file_answer(const std::filesystem::path& path,
                                                             std::string_view old_string,
                                                             std::string_view new_string, bool replace_all,
                                                             const support::Beneath* door = nullptr);

/// Line diff (Myers, then runs of changes slid to merge) grouped into hunks
/// with three lines of context; lines are compared with their "\n". Equal
/// texts give no hunks.
std::vector<StructuredPatchHunk> make_patch(std::string_view old_text, std::string_view new_text);

/// Where a search starts: `path` through normalize_path (so it must exist),
/// else the working directory as it is, not resolved.
tl::expected<std::filesystem::path, support::IoError> resolve_search_base(const std::optional<std::string>& path);

/// Where a search starts. With `door`, the place is opened beneath the
/// door's folder (links inside it followed, none out of it) and named as
/// the walk reaches it: the door's own name and the way beneath it, never
/// where the name of the door's folder leads by now. Without one, the path
/// is opened by its name, once. Either way it is named as
/// `resolve_search_base` names it (links resolved, the working directory as
/// it is), and every walk of the search descends from `place`.
struct SearchStart {
  std::filesystem::path shown;
  support::UniqueFd place;
};

/// Fails as `resolve_search_base` does, and with code
/// `support::kLeavesFolder` for a path that leads out of the door's folder.
/// `flags` are those the place is opened with (O_CLOEXEC is added).
tl::expected<SearchStart, support::IoError> open_search_start(const std::optional<std::string>& path,
                                                              const support::Beneath* door, int flags);

/// Regular files matching the glob `pattern` (relative to `path`, else to the
/// working directory; an absolute pattern stands alone), sorted component by
/// component, the first 100 of them. Unreadable directories are skipped.
/// The expansion descends from where `open_search_start` opens the path (or
/// from "/"), each folder opened from the one above it, so a path of any
/// length is reached; the saved conversations of every engine folder a
/// listing meets are left out. Fails when `path` does not exist or the
/// pattern is malformed. With
/// `door`, what lies beneath its root is looked at beneath it: a link there
/// that leads out of the root matches nothing, and what it names is neither
/// looked at nor listed.
tl::expected<GlobSearchOutput, support::IoError> glob_search(std::string_view pattern,
                                                             const std::optional<std::string>& path,
                                                             const support::Beneath* door = nullptr);

/// Searches the files under `input.path` (else the working directory) in
/// directory order. Unreadable and non-UTF-8 files are skipped; an unreadable
/// directory fails the call ("IO error for operation on {path}: {reason}"),
/// as do a missing path, a rejected expression or a malformed glob filter.
/// The walk starts where `open_search_start` opens the path (beneath
/// `door`, when given) and descends from that descriptor, following no
/// link; a folder that is no longer one when the walk reaches it is passed
/// over.
tl::expected<GrepSearchOutput, support::IoError> grep_search(const GrepSearchInput& input,
                                                             const support::Beneath* door = nullptr);

/// A grep_search's output whose content lines are still kept file by file.
struct GrepSearchFound {
  GrepSearchOutput output;  // its content left unset
  // Content mode: the reported lines of each file (or of the part of one at
  // the window's edges), each joined with "\n"; the content is these joined
  // with "\n".
  std::optional<std::vector<std::string>> content_parts;
};

/// grep_search, its content not yet joined.
tl::expected<GrepSearchFound, support::IoError> grep_search_found(const GrepSearchInput& input,
                                                                   const support::Beneath* door = nullptr);

/// The output as support::to_pretty writes its to_json with the content
/// joined, the content escaped straight from its parts: a search reporting
/// megabytes is so not held as one text before its JSON is.
std::string grep_search_json(const GrepSearchFound& found);

/// The records as the model sees them: every key present, in a fixed order,
/// null for an absent value.
void to_json(nlohmann::ordered_json& out, const ReadFileOutput& value);
void to_json(nlohmann::ordered_json& out, const StructuredPatchHunk& value);
void to_json(nlohmann::ordered_json& out, const WriteFileOutput& value);
void to_json(nlohmann::ordered_json& out, const EditFileOutput& value);
void to_json(nlohmann::ordered_json& out, const GlobSearchOutput& value);
void to_json(nlohmann::ordered_json& out, const GrepSearchOutput& value);
void to_json(nlohmann::ordered_json& out, GrepSearchOutput&& value);

}  // namespace runtime
