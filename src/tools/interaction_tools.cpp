/*
 * Carries out four small tools and answers each with a pretty JSON record. A user message has its
 * attachments resolved one by one before an external date command stamps the time, so a bad path
 * ends the call before that process starts. The structured answer and the app placeholder only
 * reshape their input, while the sleep polls for a cancel as it waits. Records built as ordered
 * JSON keep the order in which their members are assigned, so moving those assignments changes the
 * text the model gets.
 */
#include "tools/interaction_tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/service_settings.hpp"
#include "exec/bash.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "tools/dispatch_util.hpp"

namespace tools {
namespace {

constexpr std::string_view kImageExtensions[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"};

// `date` answers at once; the limit only keeps a broken one from holding the
// turn, after which the epoch-seconds stamp serves as for a missing one.
constexpr std::chrono::milliseconds kDateDeadline{10'000};

runtime::ToolError system_error(int code) {
  return runtime::ToolError{io_to_string(std::error_code(code, std::system_category()))};
}

// The part of the last path component after its last dot; a name whose only
// dot is its first character (".bashrc") has none.
bool has_image_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // "photo.PNG" gives "PNG", which matches once lowered; "a.tar.gz" gives "gz" and does not match;
  // a name ending in a dot gives an empty extension, which equals no entry.
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!support::is_valid_utf8(extension)) return false;
  const std::string lower = support::ascii_lower(extension);
  for (const auto image : kImageExtensions) {
    if (lower == image) return true;
  }
  return false;
}

std::string sent_at_stamp() {
  support::Command date;
  date.argv = {"date", "-u", "+%Y-%m-%dT%H:%M:%SZ"};
  support::RunOptions options;
  options.deadline = kDateDeadline;
  auto run = support::run_process(date, options);
  // A command that could not be run, one that exited with an error and one stopped at the deadline
  // all fall through to the epoch stamp, so the caller always gets some text. The trim removes the
  // newline that date prints.
  if (run && run->exit_code == 0 && !run->timed_out) {
    return std::string(support::trim_unicode(support::utf8_lossy(run->out)));
  }
  return iso8601_now();
}

nlohmann::ordered_json attachment_json(const ResolvedAttachment& attachment) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = attachment.path;
  out["size"] = attachment.size;
  out["isImage"] = attachment.is_image;
  return out;
}

}  // namespace

tl::expected<ResolvedAttachment, runtime::ToolError> resolve_attachment(std::string_view path) {
  std::error_code ec;
  // Resolving links first means that the path, the size and the extension all describe the target:
  // a link named "pic.png" that leads to "notes.txt" is reported as "notes.txt" and not as an
  // image.
  const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return tl::make_unexpected(runtime::ToolError{io_to_string(ec)});
  struct stat st {};
  // The path can vanish between the resolution and this call, so stat has its own error return;
  // errno is read at once, before another call can change it.
  if (::stat(canonical.c_str(), &st) != 0) return tl::make_unexpected(system_error(errno));
  return ResolvedAttachment{support::utf8_lossy(canonical.native()), static_cast<std::uint64_t>(st.st_size),
                            has_image_extension(canonical)};
}

runtime::ToolOutcome run_send_user_message(BriefInput input) {
  // The trim serves this test only: a message of blanks is refused, but an accepted one is passed
  // on with its surrounding whitespace intact.
  if (support::trim_unicode(input.message).empty()) {
    return tl::make_unexpected(runtime::ToolError{"message must not be empty"});
  }
  // Null stands for a call that gave no attachments; a call with an empty list answers an empty
  // array instead.
  nlohmann::ordered_json attachments = nullptr;
  if (input.attachments) {
    attachments = nlohmann::ordered_json::array();
    for (const auto& path : *input.attachments) {
      auto resolved = resolve_attachment(path);
      if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
      attachments.push_back(attachment_json(*resolved));
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["message"] = std::move(input.message);
  out["attachments"] = std::move(attachments);
  out["sentAt"] = sent_at_stamp();
  return to_pretty_json(out);
}

runtime::ToolOutcome run_structured_output(StructuredOutputInput input) {
  nlohmann::json object = nlohmann::json::object();
  // Going through the plain json type sorts the members by key. The conversion below keeps that
  // sorted order inside the ordered outer record, where "data" still comes first.
  for (auto& [key, value] : input) object[key] = std::move(value);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["data"] = "Structured output provided successfully";
  out["structured_output"] = nlohmann::ordered_json(object);
  return to_pretty_json(out);
}

runtime::ToolOutcome run_user_app(const nlohmann::json& input) {
  const auto text_member = [&](const char* key) -> std::string {
    if (input.is_object()) {
      const auto it = input.find(key);
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
    return "unknown";
  };
  const std::string app = text_member("app");
  const std::string action = text_member("action");

  // Plain json sorts its keys, so the order of the assignments below does not show in the answer.
  nlohmann::json out = nlohmann::json::object();
  // Only the presence of a key matters until the app service is wired in.
  if (runtime::app_service_key_set()) {
    // Stays null when the input has no "params"; otherwise the value is copied as it stands,
    // whatever its type.
    nlohmann::json params = nullptr;
    if (input.is_object()) {
      if (const auto it = input.find("params"); it != input.end()) params = *it;
    }
    out["status"] = "composio_pending";
    out["message"] = fmt::format("UserApp tool called: {}.{}", app, action);
    out["app"] = app;
    out["action"] = action;
    out["params"] = std::move(params);
    out["note"] =
        "Composio integration pending full SDK wiring. The API key is configured and the tool is ready for "
        "activation.";
  } else {
    out["status"] = "no_api_key";
    out["message"] = fmt::format("Cannot execute {}.{} — no Composio API key configured.", app, action);
    out["help"] =
        "Run /app to learn how to connect apps. Set COMPOSIO_API_KEY or TARVIK_COMPOSIO_KEY to enable app "
        "integrations.";
  }
  return to_pretty_json(out);
}

runtime::ToolOutcome run_sleep(std::uint64_t duration_ms) {
  // Capped before any arithmetic, so a duration near the top of the u64
  // range cannot overflow the clock's sum.
  const std::uint64_t waited = std::min(duration_ms, kMaxSleepMs);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::milliseconds(waited);
  // Short steps: the cancel check is a flag to poll, and a cancelled turn
  // must give its worker back at once.
  constexpr auto kCancelPoll = std::chrono::milliseconds(20);
  // The clock is read again on each round, so a step that oversleeps does not add up over the
  // wait. A duration of 0 never enters the loop and succeeds even if a cancel is pending.
  for (auto now = start; now < until; now = std::chrono::steady_clock::now()) {
    if (runtime::command_cancel_requested()) {
      const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      return tl::make_unexpected(runtime::ToolError{fmt::format("Sleep cancelled after {}ms", slept)});
    }
    // The last step is cut to the time left: a 50 ms wait sleeps about 20, 20 and 10 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kCancelPoll));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["duration_ms"] = waited;
  // A request for 700000 ms is cut to 600000, so the two differ and the message tells the model
  // that the limit applied.
  out["message"] = waited == duration_ms
                       ? fmt::format("Slept for {}ms", waited)
                       : fmt::format("Slept for {}ms (the longest one Sleep call may wait)", waited);
  return to_pretty_json(out);
}

}  // namespace tools
