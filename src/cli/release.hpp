#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"

// Which version is published on the code host, checked once a day in the
// background, and `tarvik update`, which replaces the running executable
// with the published build for this platform.
namespace tarvik {

/// The install script that the manual-update and reinstall hints pipe into
/// bash.
inline constexpr std::string_view kInstallScriptUrl = "https://tarvik.dev/install.sh";

/// Where releases are asked for and fetched from.
struct ReleaseHost {
  std::string api_base;       // the latest-release query's host
  std::string download_base;  // the release assets' host
};

/// The code host's addresses, unless TARVIK_RELEASE_API_BASE or
/// TARVIK_RELEASE_DOWNLOAD_BASE point elsewhere.
ReleaseHost configured_release_host();

/// Returns true when the work should stop (the process is ending).
using StopCheck = std::function<bool()>;

/// The published version: the latest release's `tag_name` with every
/// leading "v" removed. None when the query can't be sent, times out (5 s),
/// is stopped, or the answer holds no string `tag_name`.
std::optional<std::string> fetch_latest_version(const ReleaseHost& host, const StopCheck& stop = {});

/// The asset's bytes. Refused with a display text: a non-2xx status ("HTTP
/// 404 Not Found"), a transfer error, an empty body, a body shorter than
/// its announced length, and an HTML page in place of the binary.
tl::expected<std::string, std::string> download_release_asset(const std::string& url);

/// Replaces `executable` with `bytes`: a fresh file beside it, mode 0755
/// before it takes the name, renamed over it in one step. On failure the
/// executable is as it was and nothing is left beside it.
tl::expected<void, std::string> replace_executable(const std::filesystem::path& executable, std::string_view bytes);

/// The daily check's stamp, `.update-check` in the configuration home:
/// TARVIK_CONFIG_HOME (none when it is set but empty), else HOME/.tarvik,
/// else USERPROFILE\.tarvik; none when nothing is set.
std::optional<std::filesystem::path> release_check_stamp();

/// The daily check for `stamp`: asks `host` unless the stamp was written
/// less than a day ago (or in the future), then rewrites the stamp, empty
/// or with the differing version and "\n". A query stopped by `stop` leaves
/// the stamp as it was. Prints nothing.
void run_release_check(const std::filesystem::path& stamp, const ReleaseHost& host, const StopCheck& stop);

/// The daily check on a thread of its own, started at construction; the
/// destructor asks it to stop and joins it, so it never outlives the
/// process's own state and never holds up the command that runs beside it.
class BackgroundReleaseCheck {
 public:
  BackgroundReleaseCheck();
  ~BackgroundReleaseCheck();
  BackgroundReleaseCheck(const BackgroundReleaseCheck&) = delete;
  BackgroundReleaseCheck& operator=(const BackgroundReleaseCheck&) = delete;

  /// Asks the check to stop and waits for its thread.
  void stop();

 private:
  std::jthread thread_;
};

/// `update`: reports the installed and the published version and, when they
/// differ, downloads the published build and replaces the executable.
/// Download failures are reported with the manual-update hint and give
/// status 0; a failure to replace the executable is the error.
RunResult run_update(const ReleaseHost& host, const std::optional<std::filesystem::path>& executable,
                     std::FILE* out);

}  // namespace tarvik
