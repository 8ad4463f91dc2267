// The shared conversation written to a file of the project (/export) and
// summed up on screen (/session).

#include <cstdint>
#include <ctime>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/session.hpp"
#include "orchestrator/slash_dispatch.hpp"
#include "orchestrator/worker_prompts.hpp"
#include "support/files.hpp"
#include "support/json_write.hpp"

namespace orchestrator::slash {
namespace {

namespace fs = std::filesystem;

// Exports are the user's to share, so they are readable like other files of
// the project.
constexpr mode_t kExportMode = 0644;
// Names tried after the plain one before the export gives up.
constexpr int kMaxExportSuffix = 1000;

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

std::string session_text(const runtime::Session& session) {
  try {
    return support::to_pretty(runtime::session_to_record(session));
  } catch (const std::exception& e) {
    return support::to_pretty(nlohmann::json{{"error", e.what()}});
  }
}

// Creates the file under the first free name: the plain stamped name, then
// "-2", "-3", ... so two exports in one second both survive.
tl::expected<fs::path, support::IoError> write_new_export(const fs::path& dir, const std::string& stamp,
                                                          const std::string& text) {
  for (int n = 1; n <= kMaxExportSuffix; ++n) {
    const fs::path path =
        dir / (n == 1 ? fmt::format("session-{}.json", stamp) : fmt::format("session-{}-{}.json", stamp, n));
    auto created = support::create_file_exclusive(path, text, kExportMode);
    if (!created) return tl::make_unexpected(std::move(created.error()));
    if (*created) return path;
  }
  return tl::make_unexpected(support::IoError{fmt::format("no free export name in {}", dir.string())});
}

void export_session(AgentOrchestrator& o, const Args&) {
  const fs::path dir = o.config.cwd / ".tarvik" / "exports";
  std::error_code ec;
  // A failure shows up as the write's error.
  fs::create_directories(dir, ec);
  const std::string stamp = utc_stamp();
  const std::string text = session_text(o.session->copy().session);
  auto written = write_new_export(dir, stamp, text);
  if (!written) {
    o.ui_tx.send(events::SystemMessage{fmt::format("Failed to export session: {}", written.error().message), "error"});
    return;
  }
  info(o, fmt::format("Session exported to: {}", written->string()));
}

void session_info(AgentOrchestrator& o, const Args&) {
  const auto id = reinterpret_cast<std::uintptr_t>(o.session.get());
  const std::size_t messages = o.session->modify([](runtime::Session& s) { return s.messages.size(); });
  info(o, fmt::format("Session Info\n\nSession ID: {:#x}\nMessages: {}\nWorking directory: {}\nModel: {}\n"
                      "Permission mode: {}",
                      id, messages, o.config.cwd.string(), o.config.model,
                      worker::permission_mode_name(o.config.permission_mode)));
}

const CommandRow kRows[] = {
    {{"export"}, export_session},
    {{"session"}, session_info},
};

}  // namespace

std::span<const CommandRow> export_commands() { return kRows; }

}  // namespace orchestrator::slash
