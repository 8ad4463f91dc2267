#include "cli/session_cleanup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
  fs::path path;
  std::int64_t mtime = 0;  // seconds since the epoch
};

bool is_session_file_name(std::string_view name) {
  return name.starts_with("session-") && name.ends_with(".json");
}

// The number of messages of a session file; none when it can't be read or
// is not JSON. Any other shape counts as no messages.
std::optional<std::size_t> message_count(const fs::path& path) {
  auto text = support::read_regular_file(path);
  if (!text || !*text) return std::nullopt;
  const auto parsed = support::parse_json_bounded(**text);
  if (!parsed) return std::nullopt;
  const nlohmann::json& value = *parsed;
  if (!value.is_object()) return 0;
  const auto messages = value.find("messages");
  if (messages == value.end() || !messages->is_array()) return 0;
  return messages->size();
}

std::vector<SessionFile> list_session_files(const fs::path& dir) {
  std::vector<SessionFile> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_session_file_name(path.filename().string())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) continue;
    files.push_back({path, static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const SessionFile& a, const SessionFile& b) { return a.mtime < b.mtime; });
  return files;
}

}  // namespace

CleanupReport cleanup_sessions_in(const fs::path& dir, std::optional<std::int64_t> now_seconds) {
  CleanupReport report;
  const std::vector<SessionFile> files = list_session_files(dir);
  if (now_seconds) {
    const std::int64_t cutoff = std::max<std::int64_t>(*now_seconds - kMaxAgeSeconds, 0);
    for (const auto& file : files) {
      if (file.mtime >= cutoff) continue;
      if (message_count(file.path) != std::optional<std::size_t>(0)) continue;
      std::error_code ec;
      fs::remove(file.path, ec);
      ++report.stale_removed;  // counted even when the removal failed
    }
  }
  const std::size_t remaining = files.size() - std::min(files.size(), report.stale_removed);
  if (remaining <= kKeepFiles) return report;
  const std::size_t excess = remaining - kKeepFiles;
  for (const auto& file : files) {
    if (report.excess_removed == excess) break;
    std::error_code ec;
    if (!fs::exists(file.path, ec)) continue;
    const auto count = message_count(file.path);
    if (!count || *count >= kShortSession) continue;
    fs::remove(file.path, ec);
    ++report.excess_removed;
  }
  return report;
}

void cleanup_old_sessions(fs::path cwd) {
  // Nothing to prune where no session was ever saved; creating the folder
  // here would litter every directory tarvik starts in and race `init`,
  // which reports whether it made the folder itself.
  std::error_code ec;
  if (!fs::is_directory(cwd / ".tarvik" / "sessions", ec)) return;
  auto dir = sessions_dir(cwd);
  if (!dir) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::int64_t> now_seconds;
  if (now.count() >= 0) now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  cleanup_sessions_in(*dir, now_seconds);
}

}  // namespace tarvik
