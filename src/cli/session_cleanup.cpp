#include "cli/session_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/json_parse.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMaxAgeSeconds = 2'592'000;  // 30 days
constexpr std::size_t kKeepFiles = 100;
constexpr std::size_t kShortSession = 3;  // messages

struct SessionFile {
  std::string name;
  std::int64_t mtime = 0;  // seconds since the epoch
};

bool is_session_file_name(std::string_view name) {
  return name.starts_with("session-") && name.ends_with(".json");
}

// The number of messages of a session file; none when it can't be read or
// is not JSON. Any other shape counts as no messages.
std::optional<std::size_t> message_count(const support::Beneath& folder, const std::string& name) {
  auto text = folder.read(name);
  if (!text || !*text) return std::nullopt;
  const auto parsed = support::parse_json_bounded(**text);
  if (!parsed) return std::nullopt;
  const nlohmann::json& value = *parsed;
  if (!value.is_object()) return 0;
  const auto messages = value.find("messages");
  if (messages == value.end() || !messages->is_array()) return 0;
  return messages->size();
}

// The folder's own regular session files: a link is never one, whatever it
// names.
std::vector<SessionFile> list_session_files(const support::Beneath& folder) {
  std::vector<SessionFile> files;
  auto entries = folder.list("");
  if (!entries || !*entries) return files;
  for (const auto& entry : **entries) {
    if (entry.link || entry.directory || !is_session_file_name(entry.name)) continue;
    struct stat st {};
    if (::fstatat(folder.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_mtim.tv_sec < 0) {
      continue;
    }
    files.push_back({entry.name, static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const SessionFile& a, const SessionFile& b) { return a.mtime < b.mtime; });
  return files;
}

}  // namespace

CleanupReport cleanup_sessions_in(const support::Beneath& folder, std::optional<std::int64_t> now_seconds) {
  CleanupReport report;
  const std::vector<SessionFile> files = list_session_files(folder);
  if (now_seconds) {
    const std::int64_t cutoff = std::max<std::int64_t>(*now_seconds - kMaxAgeSeconds, 0);
    for (const auto& file : files) {
      if (file.mtime >= cutoff) continue;
      if (message_count(folder, file.name) != std::optional<std::size_t>(0)) continue;
      (void)folder.remove(file.name);
      ++report.stale_removed;  // counted even when the removal failed
    }
  }
  const std::size_t remaining = files.size() - std::min(files.size(), report.stale_removed);
  if (remaining <= kKeepFiles) return report;
  const std::size_t excess = remaining - kKeepFiles;
  for (const auto& file : files) {
    if (report.excess_removed == excess) break;
    const auto count = message_count(folder, file.name);
    if (!count || *count >= kShortSession) continue;
    (void)folder.remove(file.name);
    ++report.excess_removed;
  }
  return report;
}

void cleanup_old_sessions(fs::path cwd) {
  // Nothing to prune where no session was ever saved; creating the folder
  // here would litter every directory tarvik starts in and race `init`,
  // which reports whether it made the folder itself.
  // Looked at beneath the workspace: a `sessions` that links out is
  // reported below, and what it names is not even looked at.
  auto workspace = support::Beneath::open(cwd);
  if (!workspace) return;
  auto kind = workspace->kind(fs::path(".tarvik") / "sessions");
  if (kind && (!*kind || !(*kind)->directory)) return;
  auto folder = open_sessions_folder(cwd);
  if (!folder) {
    // Only a folder inside the workspace is pruned: a `.tarvik` or
    // `sessions` that links out of it is someone else's.
    fmt::print(stderr, "[sessions] not cleaned up: {}\n", folder.error().message);
    return;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::int64_t> now_seconds;
  if (now.count() >= 0) now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  cleanup_sessions_in(*folder, now_seconds);
}

}  // namespace tarvik
