// Connected apps: /app opens the integration service's connect link in the
// browser and records the app as pending in the learning database and in
// `credentials.json`; it lists, disconnects and shows the recorded tools.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/command_env.hpp"
#include "config/secret_store.hpp"
#include "orchestrator/command_text.hpp"
#include "orchestrator/slash_dispatch.hpp"
#include "orchestrator/user_files.hpp"
#include "store/knowledge_db.hpp"
#include "support/process.hpp"
#include "support/url.hpp"

namespace orchestrator {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

tl::expected<fs::path, std::string> credentials_file() {
  const auto home = runtime::user_config_dir_compat();
  if (!home) return tl::make_unexpected(std::string("Cannot determine home directory"));
  return *home / "credentials.json";
}

// The file as the credential store reads it: missing or blank is an empty
// object; a file that cannot be read, parsed or is not an object is an
// error, so that no save replaces content it did not understand.
tl::expected<json, std::string> read_credentials(const fs::path& file) {
  auto root = runtime::read_credentials_root(file);
  if (!root) {
    // The prefix tells which step failed: "Read: ..." for a file that could not be read, "Parse:
    // ..." for every other kind of error.
    const bool unreadable = root.error().kind == runtime::CredentialErrorKind::Io;
    return tl::make_unexpected(fmt::format("{}: {}", unreadable ? "Read" : "Parse", root.error().message));
  }
  return std::move(*root);
}

// As the credential store writes it: atomically, owner-only (it holds
// secrets), keys in byte order.
tl::expected<void, std::string> write_credentials(const fs::path& file, const json& doc) {
  auto written = runtime::write_credentials_root(file, doc);
  if (!written) return tl::make_unexpected(fmt::format("Write: {}", written.error().message));
  return {};
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Rounding down, not toward zero, keeps the remainder from going negative before 1970: -0.25 s
  // becomes -1 s plus 750,000,000 ns, printed as 1969-12-31T23:59:59.750+00:00.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string fraction;
  // The fraction takes the fewest of 3, 6 or 9 digits that lose nothing: 120,000,000 ns gives
  // .120, 5,000 ns gives .000005 and 1 ns gives .000000001. A whole second has no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  return fmt::format("{}{}+00:00", base, fraction);
}

// Reads the whole document, changes one entry under `apps` and writes everything back, so the
// other keys in the file survive. An entry the app already has is replaced as a whole, with a new
// connectedAt. A failure before the write leaves the file as it was.
tl::expected<void, std::string> save_app_to_credentials(std::string_view app_name, std::string_view status) {
  auto file = credentials_file();
  if (!file) return tl::make_unexpected(std::move(file.error()));
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  auto doc = read_credentials(*file);
  if (!doc) return tl::make_unexpected(std::move(doc.error()));
  json& out = *doc;
  if (!out.contains("apps")) out["apps"] = json::object();
  json& apps = out["apps"];
  // An `apps` that is null, a list or a string is refused here: indexing a list or a string by
  // name would throw, and null would silently turn into an object.
  if (!apps.is_object()) return tl::make_unexpected(std::string("Parse: `apps` is not a JSON object"));
  apps[std::string(app_name)] = json{{"connectedAt", rfc3339_utc(std::chrono::system_clock::now())}, {"status", std::string(status)}};
  return write_credentials(*file, out);
}

tl::expected<void, std::string> remove_app_from_credentials(std::string_view app_name) {
  auto file = credentials_file();
  if (!file) return tl::make_unexpected(std::move(file.error()));
  std::error_code ec;
  // With no file there is nothing to remove, and returning here avoids creating one.
  if (!fs::exists(*file, ec)) return {};
  auto doc = read_credentials(*file);
  if (!doc) return tl::make_unexpected(std::move(doc.error()));
  json& out = *doc;
  // Erasing a name that is not there does nothing, and an `apps` of another type is left alone;
  // the file is rewritten either way.
  if (const auto apps = out.find("apps"); apps != out.end() && apps->is_object()) apps->erase(std::string(app_name));
  return write_credentials(*file, out);
}

// Failures come back as text in place of the list, because app and usage show the result as it is.
std::string build_app_list_message() {
  auto db = learning::LearningDb::open();
  if (!db) return fmt::format("Could not open database: {}", db.error().message);
  auto apps = db->list_connected_apps();
  if (!apps) return fmt::format("Error loading apps: {}", apps.error().message);
  if (apps->empty()) return "Connected Apps\n\n  No apps connected yet.\n\nUse /app add <name> to connect an app.";
  std::string text = fmt::format("Connected Apps ({})\n\n", apps->size());
  for (const auto& app : *apps) {
    text += fmt::format("  {}\n    status: {}\n    connected: {}\n", app.app_name, app.status, app.connected_at);
    // The tools line is an extra: a failed lookup or an empty list leaves it out, and the app is
    // still listed. Five tools with two switched off read "tools: 5 (3 enabled)".
    if (auto tools = db->list_app_tools(app.app_name); tools && !tools->empty()) {
      const auto enabled = std::count_if(tools->begin(), tools->end(), [](const auto& t) { return t.enabled; });
      text += fmt::format("    tools: {} ({} enabled)\n", tools->size(), enabled);
    }
    text += "\n";
  }
  return text;
}

namespace slash {
namespace {

constexpr std::string_view kConnectBase = "https://app.composio.dev/connect";

// These are suggestions for the picker; connect takes other names too. The help text in usage
// spells out the same names, so a change here needs the same change there.
constexpr std::string_view kQuickConnect[] = {
    "gmail",    "slack",    "github",          "notion",       "linear",  "jira",   "hubspot", "salesforce",
    "discord",  "telegram", "whatsapp",        "google-calendar", "google-drive", "dropbox", "trello",  "asana",
};

// Name and key are percent-encoded: a name typed by the user must not add
// parameters of its own or break out of the link.
std::string connect_link(std::string_view app, const std::optional<std::string>& key) {
  // The app "a&b" with the key "k" ends the link in ?app=a%26b&key=k; with no key, or an empty
  // one, the key parameter is left out.
  std::string link = fmt::format("{}?app={}", kConnectBase, support::percent_encode(app));
  if (key && !key->empty()) link += fmt::format("&key={}", support::percent_encode(*key));
  return link;
}

// An OSC 8 terminal hyperlink: the first {0} is the target, the second the visible text, and the
// closing sequence with no target ends the link. A terminal that ignores the sequences still shows
// the address.
std::string hyperlink(const std::string& link) { return fmt::format("\x1b]8;;{0}\x1b\\{0}\x1b]8;;\x1b\\", link); }

// Records the app as pending whether or not the browser opened, since the printed link can still
// be followed by hand. The database and the credentials file are written independently: a failure
// of one becomes a note in the final message and does not keep the other from being tried.
void connect(AgentOrchestrator& o, const std::string& name) {
  const std::string link = connect_link(name, runtime::composio_api_key());
  support::Command browser;
  browser.argv = {"xdg-open", link};
  const bool opened = support::start_unattended(browser).has_value();

  std::string db_note;
  if (auto db = learning::LearningDb::open(); !db) {
    db_note = fmt::format("\n\n(Warning: could not open DB: {})", db.error().message);
  } else if (auto saved = db->save_connected_app(name, "pending", std::nullopt); !saved) {
    db_note = fmt::format("\n\n(Warning: failed to save to DB: {})", saved.error().message);
  }
  std::string credentials_note;
  if (auto saved = save_app_to_credentials(name, "pending"); !saved) {
    credentials_note = fmt::format("\n(Warning: credentials.json: {})", saved.error());
  }

  if (!opened) {
    warn(o, fmt::format("Could not open browser automatically.\n\nOpen this URL manually to connect {}:\n{}\n\n"
                        "After authorizing, use /app list to verify.{}{}",
                        name, hyperlink(link), db_note, credentials_note));
    return;
  }
  info(o, fmt::format("Opening browser to connect {}...\n\n{}\n\nComplete the authorization in your browser.\n"
                      "After authorizing, the app will be available to the AI.\nUse /app list to verify the "
                      "connection.{}{}",
                      name, hyperlink(link), db_note, credentials_note));
}

void disconnect(AgentOrchestrator& o, const std::string& name) {
  bool removed = false;
  if (auto db = learning::LearningDb::open()) {
    auto gone = db->remove_connected_app(name);
    // The first test is for an error, the second for whether there was an entry to remove.
    removed = gone && *gone;
  }
  // The file follows the database; its own trouble is not the user's news.
  (void)remove_app_from_credentials(name);
  if (removed) {
    info(o, fmt::format("Disconnected: {0}\n\nThe AI will no longer have access to {0} tools.", name));
    return;
  }
  info(o, fmt::format("App '{}' was not found in connected apps.\nUse /app list to see connected apps.", name));
}

void tools_view(AgentOrchestrator& o, const std::string& name) {
  auto db = learning::LearningDb::open();
  if (!db) {
    info(o, fmt::format("Could not open database: {}", db.error().message));
    return;
  }
  auto app = db->get_connected_app(name);
  // The lookup gives an optional inside an expected, so the outer test is for an error and the
  // inner one for an unknown app.
  if (!app || !*app) {
    info(o, fmt::format("App '{0}' is not connected.\n\nConnect it first with: /app add {0}", name));
    return;
  }
  auto tools = db->list_app_tools(name);
  if (!tools) {
    info(o, fmt::format("Error reading tools: {}", tools.error().message));
    return;
  }
  if (tools->empty()) {
    info(o, fmt::format("Tools for {}:\n\nNo tools registered yet.\nTools will appear after the app authorizes and "
                        "syncs.",
                        name));
    return;
  }
  std::string text = fmt::format("Tools for {}:\n\n", name);
  for (const auto& tool : *tools) {
    text += fmt::format("  [{}] {}{}\n", tool.enabled ? "enabled" : "disabled", tool.tool_name,
                        tool.description.empty() ? "" : fmt::format(" — {}", tool.description));
  }
  text += fmt::format("\n{} tools total.", tools->size());
  info(o, std::move(text));
}

// Puts the current list above the help, so each call opens the database; if that fails, the error
// text stands in the list's place and the help still follows.
void usage(AgentOrchestrator& o) {
  info(o, fmt::format("{}\n\nUsage:\n/app add <name>      Connect an app (gmail, slack, github, notion, etc.)\n"
                      "/app remove <name>   Disconnect an app\n/app tools <name>    View/toggle tools for an app\n"
                      "/app list            List all connected apps\n\nSupported apps: gmail, slack, github, notion, "
                      "linear, jira, hubspot,\nsalesforce, discord, telegram, whatsapp, google-calendar,\n"
                      "google-drive, dropbox, trello, asana, and 200+ more via Composio.\n\nThe AI uses connected "
                      "apps automatically when relevant to your request.",
                      build_app_list_message()));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Comparing the sizes first keeps std::equal from reading past the end of b. Only A to Z are
  // folded: "ADD" matches "add", while the bytes of other letters have to be identical.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Turns the choice into the text of a typed command: "slack" gives "add slack", which app then
// parses like any other. An empty answer, which ask_user also gives on a timeout or a stop, yields
// none, and app shows the help.
std::optional<std::string> pick_app(AgentOrchestrator& o) {
  std::vector<events::AskUserOption> options;
  for (const auto app : kQuickConnect) {
    auto option = ask_option(std::string(app), std::string(app));
    option.description = "Built-in quick connect option";
    option.group = "suggested";
    options.push_back(std::move(option));
  }
  const std::string answer = o.ask_user(AskUserPrompt::searchable_picker(
      "Select an app to connect.", std::move(options), "gmail", "Filter apps or type any Composio app name"));
  if (answer.empty()) return std::nullopt;
  return fmt::format("add {}", answer);
}

void app(AgentOrchestrator& o, const Args& args) {
  std::optional<std::string> text = args;
  // A bare "add", in upper or lower case, opens the picker. This has to come before the prefix
  // tests, which look for "add" with a space after it. Those tests are case-sensitive, so "List"
  // ends in the help.
  if (text && equals_ignoring_ascii_case(*text, "add")) text = pick_app(o);
  if (!text) {
    usage(o);
    return;
  }
  const std::string_view t = *text;
  if (t.starts_with("add ")) {
    connect(o, trimmed_after(t, "add "));
  } else if (t.size() >= 7 && t.starts_with("remove ")) {
    disconnect(o, trimmed_after(t, "remove "));
  } else if (t == "list") {
    info(o, build_app_list_message());
  } else if (t.starts_with("tools ")) {
    tools_view(o, trimmed_after(t, "tools "));
  } else {
    usage(o);
  }
}

// The three command names share one handler, which gets the argument text but not the name that
// was typed.
const CommandRow kRows[] = {
    {{"app", "apps", "connect"}, app},
};

}  // namespace

// The span points into a table with static storage, so callers may keep it for the whole run.
std::span<const CommandRow> app_commands() { return kRows; }

}  // namespace slash
}  // namespace orchestrator
