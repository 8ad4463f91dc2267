/*
 * Lists the saved sessions of a folder and exports a conversation as a text file. Listing goes
 * through a Beneath folder handle and takes message counts from index.json where the modification
 * time still matches, parsing the session file otherwise and rewriting the index if a count was
 * missing. For an export, resolve_export_path picks the path, write_export renders the transcript
 * and writes it, and export_report words the outcome. Apart from the index, no state is carried
 * from one call to the next.
 */
#include "repl/session_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "repl/banner.hpp"
#include "repl/records.hpp"
#include "repl/session_files.hpp"
#include "support/files.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// index.json is a small cache; a bigger one is not the listing's.
constexpr std::size_t kIndexMaxBytes = 16u << 20;
// Sessions are handled whole; the cap only stops a runaway file.
constexpr std::size_t kSessionMaxBytes = std::size_t{1} << 31;

// The messages of a session file of the folder; 0 when it does not load.
std::uint64_t message_count(const support::Beneath& folder, const std::string& name) {
  auto text = folder.read(name, kSessionMaxBytes);
  // Covers a failed read, an absent file and text that is not UTF-8. The resulting 0 goes into the
  // index like any other count, so a file that does not load is not parsed again until its
  // modification time changes.
  if (!text || !*text || !support::is_valid_utf8(**text)) return 0;
  auto value = runtime::JsonValue::parse(**text);
  if (!value) return 0;
  auto session = runtime::Session::from_json(*value);
  return session ? session->messages.size() : 0;
}

std::string stem_id(const fs::path& path) {
  const std::string stem = path.stem().string();
  // The identifier becomes a key in the JSON index and a column in the listing, so a name that is
  // not UTF-8 gets a fixed word instead.
  if (stem.empty() || !support::is_valid_utf8(stem)) return "unknown";
  return stem;
}

// The index is only a cache: a failed write costs nothing but a slower next
// listing.
void write_index(const support::Beneath& folder, const std::vector<ManagedSessionSummary>& sessions) {
  SessionIndex index;
  // Built anew from the listing, so each rewrite drops the entries of sessions that are no longer
  // in the folder.
  for (const auto& s : sessions) index.sessions[s.id] = SessionIndexEntry{s.message_count, s.modified_epoch_secs};
  (void)save_session_index(folder, index);
}

std::string slug_of(std::string_view line) {
  std::string mapped;
  for (std::size_t pos = 0; pos < line.size();) {
    // The decoder moves pos past the character, which is why the loop has no step of its own. A
    // multi-byte character therefore becomes one dash and not one per byte.
    const char32_t cp = support::decode_utf8_at(line, pos);
    if (cp >= 'A' && cp <= 'Z') mapped += static_cast<char>(cp - 'A' + 'a');
    else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) mapped += static_cast<char>(cp);
    else mapped += '-';
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Empty stretches between dashes are skipped and at most eight words are kept. "Fix the  bug
  // #12!" maps to "fix-the--bug--12-" and ends as "fix-the-bug-12". After the last word start
  // becomes size + 1, which ends the loop.
  while (start <= mapped.size() && pieces.size() < 8) {
    std::size_t end = mapped.find('-', start);
    if (end == std::string::npos) end = mapped.size();
    if (end > start) pieces.push_back(mapped.substr(start, end - start));
    start = end + 1;
  }
  std::string slug = fmt::format("{}", fmt::join(pieces, "-"));
  // A line without ASCII letters or digits leaves no words, and the file name still needs a stem.
  return slug.empty() ? "conversation" : slug;
}

std::string first_user_line(const std::vector<runtime::ConversationMessage>& messages) {
  for (const auto& message : messages) {
    if (message.role != runtime::MessageRole::User) continue;
    for (const auto& block : message.blocks) {
      const auto* text = std::get_if<runtime::TextBlock>(&block);
      if (!text) continue;
      // Leaves the block loop only: a user message whose first text block is empty is passed over
      // whole, and the search goes on with the next message.
      if (text->text.empty()) break;
      std::string_view line = text->text;
      line = line.substr(0, line.find('\n'));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::string(line);
    }
  }
  return "conversation";
}

}  // namespace

tl::expected<std::vector<ManagedSessionSummary>, CommandError> list_managed_sessions(const support::Beneath& folder) {
  const fs::path& dir = folder.root();
  SessionIndex index;
  if (auto text = folder.read("index.json", kIndexMaxBytes); text && *text) {
    // An index that is missing, too large or malformed is no error. It stays empty, so every
    // session is counted from its file.
    if (auto read = read_session_index(**text)) index = std::move(*read);
  }
  auto entries = folder.list("");
  if (!entries) return tl::make_unexpected(CommandError{entries.error().message});
  // The listing has two ways to fail: an error from the system above, and here a folder that does
  // not exist.
  if (!*entries) return tl::make_unexpected(CommandError{fmt::format("{}: No such file or directory", dir.string())});
  std::vector<ManagedSessionSummary> sessions;
  bool stale = false;
  for (const auto& entry : **entries) {
    const fs::path path = dir / entry.name;
    // The two record files share the folder and the extension with the sessions and must not be
    // listed as conversations.
    if (path.extension() != ".json" || entry.name == "index.json" || entry.name == "usage.json") continue;
    // Read beneath the folder: a file that links out of it is not listed.
    auto file = folder.open_file(entry.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    // A link out of the folder costs only its own row, while any other failure to open ends the
    // listing with an error. O_NONBLOCK keeps the open from waiting for a writer if the name is a
    // FIFO.
    if (!file) {
      if (file.error().code == support::kLeavesFolder) continue;
      return tl::make_unexpected(CommandError{file.error().message});
    }
    struct stat info {};
    // Asks the open descriptor and not the path, so the time belongs to the file just opened. A
    // time before 1970 is negative and would turn into a huge unsigned number; it is recorded as
    // 0, as is a failed fstat.
    const bool stated = ::fstat(file->get(), &info) == 0 && info.st_mtim.tv_sec >= 0;
    ManagedSessionSummary summary{stem_id(path), path, stated ? static_cast<std::uint64_t>(info.st_mtim.tv_sec) : 0, 0};
    auto cached = index.sessions.find(summary.id);
    // Compares for equality, not for newer, so a file put back with an older time is counted
    // again.
    if (cached != index.sessions.end() && cached->second.modified_epoch_secs == summary.modified_epoch_secs) {
      summary.message_count = cached->second.message_count;
    } else {
      summary.message_count = message_count(folder, entry.name);
      stale = true;
    }
    sessions.push_back(std::move(summary));
  }
  // Newest first; sessions saved in the same second keep the order in which the folder listed
  // them.
  std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    return a.modified_epoch_secs > b.modified_epoch_secs;
  });
  // When every count came from the index there is nothing new to store, and the listing writes
  // nothing.
  if (stale) write_index(folder, sessions);
  return sessions;
}

std::string render_session_list(const fs::path& dir, const std::vector<ManagedSessionSummary>& sessions,
                                std::string_view current_id) {
  std::string out = fmt::format("Sessions\n  Directory         {}\n", dir.string());
  if (sessions.empty()) return out + "  No managed sessions saved yet.\n";
  for (const auto& s : sessions) {
    const char* marker = s.id == current_id ? "● current" : "○ saved";
    out += fmt::format("  {} {} msgs={} modified={} path={}\n", fill_column(s.id, 20), fill_column(marker, 10),
                       fill_column(std::to_string(s.message_count), 4), s.modified_epoch_secs, s.path.string());
  }
  return out;
}

fs::path resolve_export_path(const std::optional<std::string>& requested,
                             const std::vector<runtime::ConversationMessage>& messages, const fs::path& cwd) {
  std::string name = requested ? *requested : slug_of(first_user_line(messages)) + ".txt";
  // The extension is compared without regard to case: "Notes.TXT" stays as it is, "notes" becomes
  // "notes.txt", and "v1.2" has the extension ".2" and becomes "v1.2.txt".
  if (support::ascii_lower(fs::path(name).filename().extension().string()) != ".txt") name += ".txt";
  // An absolute name replaces cwd in this join, so the result may lie outside it; write_export
  // handles both cases.
  return cwd / name;
}

std::string render_export_text(const std::vector<runtime::ConversationMessage>& messages) {
  std::vector<std::string> lines = {"# Conversation Export", ""};
  std::size_t number = 0;
  for (const auto& message : messages) {
    lines.push_back(fmt::format("## {}. {}", ++number, runtime::role_word(message.role)));
    for (const auto& block : message.blocks) {
      // The visitor has no catch-all, so a new kind of block does not compile until it is given a
      // text here.
      lines.push_back(std::visit(
          support::overloaded{
              [](const runtime::TextBlock& b) { return b.text; },
              [](const runtime::ToolUseBlock& b) {
                return fmt::format("[tool_use id={} name={}] {}", b.id, b.name, b.input);
              },
              [](const runtime::ToolResultBlock& b) {
                return fmt::format("[tool_result id={} name={} error={}] {}", b.tool_use_id, b.tool_name,
                                   b.is_error ? "true" : "false", b.output);
              },
              [](const runtime::ImageBlock& b) {
                // Only the media type and the length of the stored data are written, which keeps
                // the image itself out of the transcript.
                return fmt::format("[image {} bytes={}]", b.media_type, b.data.size());
              },
          },
          block));
    }
    // Puts a blank line between messages and, after the last one, makes the joined text end with a
    // line break.
    lines.push_back("");
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string export_report(const fs::path& path, std::size_t message_count) {
  return fmt::format("Export\n  Result           wrote transcript\n  File             {}\n  Messages         {}",
                     path.string(), message_count);
}

tl::expected<void, CommandError> write_export(const fs::path& path, const runtime::Session& session,
                                              const fs::path& workspace) {
  const std::string text = render_export_text(session.messages);
  // Written beneath the workspace when it lies there, else beneath the
  // folder the user named: a link planted at the name or on the way (the
  // default name is guessable) is refused, never followed out to overwrite
  // a file elsewhere.
  auto door = support::Beneath::open(workspace);
  if (!door) return tl::make_unexpected(CommandError{door.error().message});
  // No relative path means the target lies outside the workspace, so its parent folder becomes the
  // root that the write must stay beneath.
  if (!door->relative(path)) {
    door = support::Beneath::open(path.parent_path());
    if (!door) return tl::make_unexpected(CommandError{door.error().message});
  }
  // Worked out again because door may now stand for another folder. An empty result is that folder
  // itself, which cannot be written as a file.
  auto relative = door->relative(path);
  if (!relative || relative->empty()) {
    return tl::make_unexpected(CommandError{fmt::format("cannot export to {}: not a file name", path.string())});
  }
  // A transcript is as private as the conversation: a new file is the
  // user's alone; one the user already has keeps its owner and mode.
  const auto refused = [&](const support::IoError& error) {
    // Only a path that leaves the folder gets its own wording. The lambda holds door by reference,
    // so the message names the folder finally used.
    if (error.code != support::kLeavesFolder) return CommandError{error.message};
    return CommandError{
        fmt::format("refused to export to {}: it leads out of {} through a link", path.string(), door->root().string())};
  };
  auto created = door->create_exclusive(*relative, text, 0600);
  // Three outcomes are told apart: true means the file was created with the text, an error ends
  // the export, and false means the name is taken, which leads to the write in place below.
  if (created && *created) return {};
  if (!created) return tl::make_unexpected(refused(created.error()));
  // Overwrites the existing file instead of replacing it, which is what keeps its owner and mode.
  auto written = door->write_in_place(*relative, text);
  if (!written) return tl::make_unexpected(refused(written.error()));
  return {};
}

}  // namespace tarvik
