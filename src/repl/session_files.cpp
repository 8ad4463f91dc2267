/*
 * Stores conversations, the cache of their listing and the token-usage log as JSON under the
 * workspace's sessions folder. Callers first get a handle, either new or resolved from what the
 * user typed, and then load or save through it; its `managed` flag decides whether the access goes
 * through the opened folder or straight to the path. Managed access reopens that folder on each
 * call, so nothing is cached here between calls. The two side files take a folder the caller has
 * already opened, and one that can't be used reads as empty instead of failing.
 */
#include "repl/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_write.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

// 16 shifted left by 20 is 16,777,216 bytes, the limit given to the reads of both side files.
// Session files have their own, much larger one in `load_session_file`.
constexpr std::size_t kSideFileMaxBytes = 16u << 20;
constexpr const char* kSessionsFolder = ".tarvik/sessions";

// The test subtracts instead of adding because `a + b` could wrap before it was compared, while
// max - a can't go below zero. With a = max - 5, b = 5 gives exactly max by the plain sum, and b =
// 10 is caught and gives max too.
std::uint64_t saturating_add64(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Read through the sessions folder opened beneath the workspace: a side
// file that links out of it counts as missing.
std::optional<std::string> read_side_file(const support::Beneath& sessions, const char* name) {
  // The result has two layers: the outer one holds a failed read, the inner one is empty for a
  // file that isn't there. Both collapse to nullopt here, as the callers treat them alike;
  // `load_session_file` keeps them apart to report them.
  auto text = sessions.read(name, kSideFileMaxBytes);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace

tl::expected<support::Beneath, support::IoError> open_sessions_folder(const std::filesystem::path& cwd) {
  // Conversations are private: the folders made for them are the user's
  // alone, and a `.gitignore` of `*` keeps `git add -A` (which /commit runs)
  // from putting them into the workspace's repository, where the next
  // /diff-review would send them to the model as "the diff".
  auto workspace = support::Beneath::open(cwd);
  if (!workspace) return tl::make_unexpected(workspace.error());
  // Mode 0700 lets the owner alone enter the folders. This step comes before `folder`, which needs
  // the directory to be there.
  if (auto made = workspace->create_directories(kSessionsFolder, 0700); !made) {
    return tl::make_unexpected(made.error());
  }
  auto folder = workspace->folder(kSessionsFolder);
  if (!folder) return tl::make_unexpected(folder.error());
  // Written only when missing: every start prunes old sessions on a
  // thread the process may end under, and a write in progress would leave
  // its temporary file behind in the folder.
  if (folder->open_file(".gitignore", O_PATH | O_NOFOLLOW)) return folder;
  // Reached only when the open above gave nothing. O_PATH needs no read permission on the file,
  // and together with O_NOFOLLOW it opens a symlink itself, so a dangling link counts as present
  // too. If this write fails the caller gets no folder, so no conversation is stored through one
  // whose ignore file couldn't be made.
  auto ignored = folder->create_exclusive(".gitignore", "*\n", 0644);
  if (!ignored) return tl::make_unexpected(ignored.error());
  return folder;
}

// Asking for the path has the side effects of `open_sessions_folder`: the directories and the
// ignore file are made if they are missing.
tl::expected<std::filesystem::path, support::IoError> sessions_dir(const std::filesystem::path& cwd) {
  auto folder = open_sessions_folder(cwd);
  if (!folder) return tl::make_unexpected(folder.error());
  return folder->root();
}

tl::expected<void, support::IoError> save_session_file(const std::filesystem::path& cwd, const SessionHandle& handle,
                                                       const runtime::Session& session) {
  // A conversation is the user's alone: 0600 from the first byte.
  if (!handle.managed) {
    // Only the message of the session's error is carried over into the IoError.
    auto saved = session.save_to_path(handle.path);
    if (!saved) return tl::make_unexpected(support::IoError{saved.error().message});
    return {};
  }
  auto folder = open_sessions_folder(cwd);
  if (!folder) return tl::make_unexpected(folder.error());
  // Only the file name of the handle's path is used, resolved against the folder just opened; the
  // directory part is ignored. Parents needn't be created, since opening the folder has made them.
  return folder->write_atomic(handle.path.filename(), session.render_pieces(),
                              {.mode = 0600, .create_parents = false});
}

tl::expected<SessionHandle, support::IoError> create_managed_session_handle(const std::filesystem::path& cwd,
                                                                            std::int64_t now_millis) {
  auto dir = sessions_dir(cwd);
  if (!dir) return tl::make_unexpected(dir.error());
  // A time of 1700000000000 gives the id "session-1700000000000" and the file of that name with
  // ".json" added. The id must stay equal to the file stem, because resolving the file later
  // derives the id from the stem.
  std::string id = fmt::format("session-{}", now_millis < 0 ? 0 : now_millis);
  auto path = *dir / (id + ".json");
  return SessionHandle{std::move(id), std::move(path), true};
}

tl::expected<SessionHandle, support::IoError> resolve_session_reference(const std::filesystem::path& cwd,
                                                                        const std::string& reference) {
  // An absolute reference replaces `cwd` here, which is how `/` works on filesystem paths, so both
  // kinds of path take this one line. A file found this way stays unmanaged even if it lies in the
  // sessions folder, and is then read and saved by its path.
  std::filesystem::path path = cwd / reference;
  std::error_code ec;
  bool managed = false;
  // Anything at the path counts, a dangling symlink included.
  if (reference.empty() || !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    managed = true;
    auto dir = sessions_dir(cwd);
    if (!dir) return tl::make_unexpected(dir.error());
    // With nothing called "session-5" in `cwd`, the reference "session-5" is looked up as
    // "session-5.json" in the sessions folder.
    path = *dir / (reference + ".json");
    // With `ec` passed, a failing status call doesn't throw but yields an unknown status, which
    // `exists` reports as false. A path that can't be examined is therefore reported as not found.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      return tl::make_unexpected(support::IoError{fmt::format("session not found: {}", reference), ENOENT});
    }
  }
  std::string stem = path.stem().string();
  // A file name on Linux can be any bytes, so a stem that isn't valid UTF-8 is replaced by the
  // reference as typed.
  std::string id = support::is_valid_utf8(stem) ? std::move(stem) : reference;
  return SessionHandle{std::move(id), std::move(path), managed};
}

tl::expected<runtime::Session, support::IoError> load_session_file(const std::filesystem::path& cwd,
                                                                   const SessionHandle& handle) {
  // Wraps a bare message as the error type, for the failures of parsing and decoding that carry no
  // error number.
  const auto failed = [](std::string message) { return tl::make_unexpected(support::IoError{std::move(message)}); };
  if (!handle.managed) {
    auto session = runtime::Session::load_from_path(handle.path);
    if (!session) return failed(std::move(session.error().message));
    return std::move(*session);
  }
  auto folder = open_sessions_folder(cwd);
  if (!folder) return tl::make_unexpected(folder.error());
  // Sessions are handled whole; the cap only stops a runaway file.
  auto text = folder->read(handle.path.filename(), std::size_t{1} << 31);
  if (!text) return tl::make_unexpected(text.error());
  // A missing file arrives as a successful read with an empty inner value, so it needs its own
  // check before the text is dereferenced. The ENOENT message is made by hand because no call has
  // failed.
  if (!*text) return failed(support::io_error("open", handle.path, ENOENT).message);
  // Checked before parsing, so that stray bytes are reported as an encoding problem and not as
  // whatever the JSON parser would say.
  if (!support::is_valid_utf8(**text)) return failed("stream did not contain valid UTF-8");
  auto value = runtime::JsonValue::parse(**text);
  if (!value) return failed(std::move(value.error().message));
  auto session = runtime::Session::from_json(*value);
  if (!session) return failed(std::move(session.error().message));
  return std::move(*session);
}

std::string render_session_index(const SessionIndex& index) {
  // Built by hand: nlohmann would sort the entry's two fields by name too,
  // which happens to match, but the order is the file's, not the library's.
  std::string out = "{\"sessions\":{";
  // The comma goes before each entry but the first, so an empty index comes out as {"sessions":{}}
  // with no stray comma.
  bool first = true;
  for (const auto& [id, entry] : index.sessions) {  // std::map: byte order
    if (!first) out += ',';
    first = false;
    support::append_json_string(out, id);
    // Doubled braces are fmt's escape for a single one. An entry with 3 messages and time 9
    // becomes :{"message_count":3,"modified_epoch_secs":9} after its id, which was escaped as a
    // JSON string above.
    out += fmt::format(":{{\"message_count\":{},\"modified_epoch_secs\":{}}}", entry.message_count,
                       entry.modified_epoch_secs);
  }
  out += "}}";
  return out;
}

SessionIndex load_session_index(const support::Beneath& sessions) {
  auto text = read_side_file(sessions, "index.json");
  if (!text) return {};
  auto index = read_session_index(*text);
  return index ? std::move(*index) : SessionIndex{};
}

tl::expected<void, support::IoError> save_session_index(const support::Beneath& sessions, const SessionIndex& index) {
  return sessions.write_atomic("index.json", render_session_index(index), {.mode = 0600, .create_parents = false});
}

std::string render_usage_log(const UsageLog& log) {
  // The ordered type keeps fields as inserted, whereas plain `nlohmann::json` would sort them and
  // put `input_tokens` before `model`. Starting from an explicit array makes an empty log write []
  // and not null.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : log.entries) {
    nlohmann::ordered_json row;
    row["date"] = entry.date;
    row["model"] = entry.model;
    row["input_tokens"] = entry.input_tokens;
    row["output_tokens"] = entry.output_tokens;
    row["sessions"] = entry.sessions;
    entries.push_back(std::move(row));
  }
  nlohmann::ordered_json root;
  root["entries"] = std::move(entries);
  return support::to_pretty(root);
}

UsageLog load_usage_log(const support::Beneath& sessions) {
  auto text = read_side_file(sessions, "usage.json");
  if (!text) return {};
  auto log = read_usage_log(*text);
  return log ? std::move(*log) : UsageLog{};
}

std::string usage_day_key(std::int64_t epoch_seconds) {
  // Integer division drops the time of day, counted in UTC: 86399 gives "0", 86400 gives "1" and
  // 1700000000 gives "19675".
  return std::to_string(epoch_seconds < 0 ? 0 : epoch_seconds / 86400);
}

void add_turn_usage(UsageLog& log, const std::string& date, const std::string& model, std::uint64_t input_tokens,
                    std::uint64_t output_tokens) {
  bool found = false;
  for (auto& entry : log.entries) {
    // Date and model must both match, so a day on which two models were used has two rows.
    if (entry.date == date && entry.model == model) {
      entry.input_tokens = saturating_add64(entry.input_tokens, input_tokens);
      entry.output_tokens = saturating_add64(entry.output_tokens, output_tokens);
      // The counter is 32 bits wide and would wrap to 0, so it stops at its maximum, as the token
      // sums do at theirs.
      if (entry.sessions < std::numeric_limits<std::uint32_t>::max()) ++entry.sessions;
      found = true;
      break;
    }
  }
  // New rows go to the end and updated ones stay in place, which keeps the oldest rows at the
  // front, where the trimming below removes them.
  if (!found) log.entries.push_back(UsageLogEntry{date, model, input_tokens, output_tokens, 1});
  // With a limit of 500, a log that has grown to 501 rows loses its first one, and one read from
  // disk with 620 rows loses 120 in a single call if the turn matched an existing row.
  if (log.entries.size() > kUsageLogLimit) {
    log.entries.erase(log.entries.begin(),
                      log.entries.begin() + static_cast<std::ptrdiff_t>(log.entries.size() - kUsageLogLimit));
  }
}

tl::expected<void, support::IoError> record_turn_usage(const support::Beneath& sessions, const std::string& date,
                                                       const std::string& model, std::uint64_t input_tokens,
                                                       std::uint64_t output_tokens) {
  UsageLog log = load_usage_log(sessions);
  add_turn_usage(log, date, model, input_tokens, output_tokens);
  return sessions.write_atomic("usage.json", render_usage_log(log), {.mode = 0600, .create_parents = false});
}

}  // namespace tarvik
