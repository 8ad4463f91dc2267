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
#include "support/beneath.hpp"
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
constexpr const char* kExportsFolder = ".tarvik/exports";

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
// "-2", "-3", ... so two exports in one second both survive. The folder is
// the workspace's own, opened beneath it: a `.tarvik` or `exports` that
// links out of the workspace is refused, never written through.
tl::expected<fs::path, support::IoError> write_new_export(const fs::path& cwd, const std::string& stamp,
                                                          const std::string& text) {
  auto workspace = support::Beneath::open(cwd);
  if (!workspace) return tl::make_unexpected(std::move(workspace.error()));
  if (auto made = workspace->create_directories(kExportsFolder); !made) return tl::make_unexpected(made.error());
  auto folder = workspace->folder(kExportsFolder);
  if (!folder) return tl::make_unexpected(std::move(folder.error()));
  for (int n = 1; n <= kMaxExportSuffix; ++n) {
    const std::string name =
        n == 1 ? fmt::format("session-{}.json", stamp) : fmt::format("session-{}-{}.json", stamp, n);
    auto created = folder->create_exclusive(name, text, kExportMode);
    if (!created) return tl::make_unexpected(std::move(created.error()));
    if (*created) return folder->root() / name;
  }
  return tl::make_unexpected(support::IoError{fmt::format("no free export name in {}", folder->root().string())});
}

void export_session(AgentOrchestrator& o, const Args&) {
  const std::string stamp = utc_stamp();
  const std::string text = session_text(o.session->copy().session);
  auto written = write_new_export(o.config.cwd, stamp, text);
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
