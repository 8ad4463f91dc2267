/*
 * Asks the GitHub API for the latest release and either notes it for later or installs it over the
 * executable. run_update does the second in the foreground; BackgroundReleaseCheck does the first
 * on its own thread through run_release_check. The stamp file is both timer and result: its
 * modification time limits how often the network is asked, and its content is a version that
 * differs from this build's, or nothing. A download is checked in memory before replace_executable
 * touches the installed program.
 */
#include "cli/release.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/build_info.hpp"
#include "config/process_settings.hpp"
#include "config/service_settings.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/http_status.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRepository = "tarvik-dev/tarvik-cli";
constexpr std::string_view kApiBase = "https://api.github.com";
constexpr std::string_view kDownloadBase = "https://github.com";
constexpr std::string_view kExecutableSuffix = "";
// One day: 24 hours of 3,600 seconds.
constexpr auto kCheckInterval = std::chrono::seconds(86'400);
// A release binary is a few megabytes; anything far larger is not one.
constexpr std::size_t kMaxAssetBytes = 512u << 20;

// The URLs below put their own "/" after the base, so a configured base ending in one or more
// slashes would otherwise give doubled ones.
std::string trim_slash(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// An error page served with a 2xx status (a captive portal, a proxy) must
// never become the executable.
bool looks_like_html(const support::HttpResponse& response) {
  // The header alone can settle it, and a search within the value also catches "text/html;
  // charset=utf-8". Without such a header the body's start is examined, as a page may come with
  // another type or none.
  if (auto type = response.header("content-type")) {
    if (support::ascii_lower(*type).find("text/html") != std::string::npos) return true;
  }
  std::string_view body = response.body;
  while (!body.empty() && (body.front() == ' ' || body.front() == '\n' || body.front() == '\r' || body.front() == '\t')) {
    body.remove_prefix(1);
  }
  // Fifteen characters cover both prefixes, the longer of which has fourteen, so a large binary is
  // never lowercased whole. A body starting "\n<!DOCTYPE HTML>" matches after the line break is
  // skipped and the case folded.
  const std::string head = support::ascii_lower(body.substr(0, 15));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

// A stamp that is missing or can't be read counts as stale, so the first start makes a check.
bool stamp_is_fresh(const fs::path& stamp) {
  std::error_code ec;
  const auto written = fs::last_write_time(stamp, ec);
  if (ec) return false;
  const auto now = fs::file_time_type::clock::now();
  // A stamp from the future holds until its time has come and a day passed.
  if (written > now) return true;
  return now - written < kCheckInterval;
}

}  // namespace

// Each base is taken from the settings on its own, so one can be redirected while the other keeps
// its default.
ReleaseHost configured_release_host() {
  const auto settings = runtime::release_host_settings();
  return ReleaseHost{trim_slash(settings.api_base.value_or(std::string(kApiBase))),
                     trim_slash(settings.download_base.value_or(std::string(kDownloadBase)))};
}

// Any failure gives an empty result without a reason: no connection, a stop, a body that isn't a
// JSON object, or a `tag_name` that is absent or not a string. The HTTP status isn't examined; an
// error reply is turned away by its lack of a tag.
std::optional<std::string> fetch_latest_version(const ReleaseHost& host, const StopCheck& stop) {
  support::HttpRequest request;
  request.url = fmt::format("{}/repos/{}/releases/latest", host.api_base, kRepository);
  request.headers = {{"User-Agent", "tarvik-cli"}};
  request.connect_timeout = std::chrono::seconds(5);
  request.total_timeout = std::chrono::seconds(5);
  if (stop) request.is_cancelled = stop;
  auto response = support::send(request, 1u << 20);
  if (!response) return std::nullopt;
  const auto body = support::parse_json_bounded(response->body);
  if (!body || !body->is_object()) return std::nullopt;
  const auto tag = body->find("tag_name");
  if (tag == body->end() || !tag->is_string()) return std::nullopt;
  // The view points into `body`, so the result is copied out before that goes away. A tag "v1.2.0"
  // becomes "1.2.0", the form compared with kVersion; run_update puts a single "v" back for the
  // download URL.
  std::string_view version = tag->get_ref<const std::string&>();
  while (version.starts_with('v')) version.remove_prefix(1);
  return std::string(version);
}

// Returns the bytes only after the status, length, emptiness and HTML checks have passed;
// otherwise the error is a text fit to show the user.
tl::expected<std::string, std::string> download_release_asset(const std::string& url) {
  support::HttpRequest request;
  request.url = url;
  request.total_timeout = std::chrono::seconds(60);
  // GitHub answers a release download with a redirect to its storage host, so without this the
  // reply would be a 3xx and be refused below.
  request.follow_redirects = true;
  auto response = support::send(request, kMaxAssetBytes);
  if (!response) return tl::make_unexpected(response.error().message);
  if (response->status < 200 || response->status > 299) {
    return tl::make_unexpected(
        "HTTP " + support::status_line_text(response->status));
  }
  // Catches a transfer cut short: 900 bytes received of an announced 1000 give "download
  // incomplete: 900 of 1000 bytes". A reply without the header skips this test.
  if (auto length = response->header("content-length")) {
    std::uint64_t announced = 0;
    try {
      announced = std::stoull(std::string(*length));
    } catch (const std::exception&) {
      return tl::make_unexpected(fmt::format("bad Content-Length: {}", *length));
    }
    if (announced != response->body.size()) {
      return tl::make_unexpected(fmt::format("download incomplete: {} of {} bytes", response->body.size(), announced));
    }
  }
  if (response->body.empty()) return tl::make_unexpected("the release asset is empty");
  if (looks_like_html(*response)) return tl::make_unexpected("the release asset is an HTML page, not a program");
  return std::move(response->body);
}

// The write is atomic, so a failure partway leaves the old program under its name. The folder has
// to exist already.
tl::expected<void, std::string> replace_executable(const fs::path& executable, std::string_view bytes) {
  // The mode is set on the new file before the rename, so the name never
  // points at a file that can't be run.
  auto written = support::write_file_atomic(executable, bytes, {.mode = 0755, .create_parents = false});
  if (!written) return tl::make_unexpected(written.error().message);
  return {};
}

// The first variable that is set decides. A configuration home that is set but empty means no
// stamp, and so no background check, rather than a fall back to the home folder.
std::optional<fs::path> release_check_stamp() {
  const auto vars = runtime::config_home_variables();
  if (vars.config_home) {
    if (vars.config_home->empty()) return std::nullopt;
    return fs::path(*vars.config_home) / ".update-check";
  }
  if (vars.home) return fs::path(*vars.home + "/.tarvik") / ".update-check";
  if (vars.user_profile) return fs::path(*vars.user_profile + "\\.tarvik") / ".update-check";
  return std::nullopt;
}

void run_release_check(const fs::path& stamp, const ReleaseHost& host, const StopCheck& stop) {
  if (stamp_is_fresh(stamp)) return;
  const auto version = fetch_latest_version(host, stop);
  // Stopped: the process is ending, and the next start asks again.
  if (stop && stop()) return;
  // The folder is the configuration home, which holds secrets.
  (void)support::create_private_directories(stamp.parent_path());
  // The stamp is written even when the request failed or the version is this build's own, with
  // empty content, so an offline machine also waits a day before asking again. Write errors are
  // ignored; the next start then simply finds the stamp stale.
  const std::string content = version && *version != cli::build_info::kVersion ? *version + "\n" : "";
  (void)support::write_file_atomic(stamp, content, {.mode = std::nullopt, .create_parents = false});
}

// The stamp path and host are worked out on the calling thread and moved into the new one, which
// therefore shares no data with this object. The stop token is wrapped as the StopCheck that the
// request polls for cancellation.
BackgroundReleaseCheck::BackgroundReleaseCheck() {
  auto stamp = release_check_stamp();
  if (!stamp) return;
  try {
    thread_ = std::jthread([stamp = std::move(*stamp), host = configured_release_host()](std::stop_token token) {
      run_release_check(stamp, host, [token] { return token.stop_requested(); });
    });
  } catch (const std::system_error&) {
    // No thread to be had: the check runs at a later start.
  }
}

BackgroundReleaseCheck::~BackgroundReleaseCheck() { stop(); }

// Waits for the thread to end after asking it to stop. A second call, or one when no thread was
// started, returns at once, so the destructor may follow an explicit stop.
void BackgroundReleaseCheck::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

// An unreachable host or a failed download is told on `out` and still gives status 0. A missing
// executable, a failed replacement or a failed flush is returned as an error.
RunResult run_update(const ReleaseHost& host, const std::optional<fs::path>& executable, std::FILE* out) {
  auto flush = [out]() -> tl::expected<void, CliError> {
    if (std::fflush(out) != 0) return tl::make_unexpected(failure(fmt::format("flush standard output: {}", std::strerror(errno))));
    return {};
  };
  const std::string_view current = cli::build_info::kVersion;
  fmt::print(out, "\n  \x1b[38;5;45m\x1b[1mTarvik CLI \x1b[0m\x1b[2m— Update\x1b[0m\n\n");
  fmt::print(out, "  \x1b[2mCurrent version:\x1b[0m v{}\n", current);
  fmt::print(out, "  \x1b[2mChecking for updates...\x1b[0m");
  // The progress text has no line break yet, so it must be flushed to be seen while the request is
  // waiting.
  if (auto ok = flush(); !ok) return tl::make_unexpected(ok.error());

  const auto latest = fetch_latest_version(host);
  if (!latest) {
    fmt::print(out, " \x1b[38;5;208mcould not reach GitHub\x1b[0m\n\n");
    return flush().map([] { return 0; });
  }
  if (*latest == current) {
    fmt::print(out, " \x1b[38;5;46m✓ already up to date (v{})\x1b[0m\n\n", *latest);
    return flush().map([] { return 0; });
  }
  fmt::print(out, " \x1b[38;5;46mv{} available\x1b[0m\n\n", *latest);

  const std::string url = fmt::format("{}/{}/releases/download/v{}/tarvik-{}{}", host.download_base, kRepository,
                                      *latest, cli::build_info::kTarget, kExecutableSuffix);
  fmt::print(out, "  \x1b[2mDownloading v{}...\x1b[0m", *latest);
  if (auto ok = flush(); !ok) return tl::make_unexpected(ok.error());
  auto bytes = download_release_asset(url);
  if (!bytes) {
    fmt::print(out, " \x1b[38;5;208mfailed: {}\x1b[0m\n\n", bytes.error());
    fmt::print(out, "  \x1b[2mManual update:\x1b[0m\n");
    fmt::print(out, "  \x1b[38;5;45mcurl -fsSL {} | bash\x1b[0m\n\n", kInstallScriptUrl);
    return flush().map([] { return 0; });
  }
  // Sizes are shown in units of 1,048,576 bytes, so 5,242,880 bytes print as "5.0 MB".
  fmt::print(out, " \x1b[38;5;46m✓ {:.1f} MB\x1b[0m\n", static_cast<double>(bytes->size()) / 1048576.0);
  if (auto ok = flush(); !ok) return tl::make_unexpected(ok.error());

  if (!executable) return tl::make_unexpected(failure("cannot find the running executable to replace"));
  if (auto replaced = replace_executable(*executable, *bytes); !replaced) {
    return tl::make_unexpected(failure(replaced.error()));
  }
  fmt::print(out, "  \x1b[38;5;46m✓ Updated to v{}\x1b[0m\n\n", *latest);
  return flush().map([] { return 0; });
}

}  // namespace tarvik
