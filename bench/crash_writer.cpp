// A writer for the crash-consistency script (scripts/crash_consistency.py):
// it commits items to one store in a loop through the store's own code and
// appends each item's key to a side log only after the commit returned, so
// a kill -9 at any moment may lose at most an item that was never logged.
// Its check mode then reads the store back through the same code and
// reports every logged item that is missing.
//
//   crash_writer write STORE DIR RUN    commit "r<RUN>i<N>" for N = 0, 1, ...
//   crash_writer check STORE DIR KILLS  exit 0 when every logged item is there
//                                       (after KILLS writers were killed)
//
// DIR holds the store's files and `committed.log`.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/mcp_json.hpp"
#include "config/secret_store.hpp"
#include "engine/session.hpp"
#include "plugins/manager.hpp"
#include "plugins/installed_registry.hpp"
#include "repl/records.hpp"
#include "repl/session_files.hpp"
#include "store/knowledge_db.hpp"
#include "store/server_store.hpp"
#include "store/session_store.hpp"
#include "support/files.hpp"
#include "tools/config_tool.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Why a check failed, or none.
using Problem = std::optional<std::string>;

// One store under test, as a pair that main picks by name. A writer calls commit again and again
// in one process until it is killed; check runs in a process of its own, with the keys read from
// the log, and gives none when the store holds up. Commit may return true only once the item is in
// the store, because main logs the key right after.
struct Store {
  // Commits `key`; false (with a line on stderr) when the store refused.
  std::function<bool(const fs::path& dir, const std::string& key)> commit;
    // Every key of `keys` must be readable. Each of `kills` writers may have
  // committed one more item than it logged.
  std::function<Problem(const fs::path& dir, const std::vector<std::string>& keys, std::size_t kills)> check;
};

// Ends with status 2, which keeps a run that could not do its work apart from a check that found a
// loss (status 1).
[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "[crash_writer] {}\n", message);
  std::exit(2);
}

// The keys whose commits returned, in log order. Without a log the list is empty, as when a writer
// was killed before its first item, and most checks then accept a store that was never made.
std::vector<std::string> read_log(const fs::path& dir) {
  std::vector<std::string> keys;
  auto text = support::read_file(dir / "committed.log");
  if (!text || !*text) return keys;
  std::istringstream lines(**text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) keys.push_back(line);
  }
  return keys;
}

// None stands both for a file that gave no text and for text that is not JSON, so callers for whom
// an absent file is fine test fs::exists first.
std::optional<json> read_json(const fs::path& file) {
  auto text = support::read_file(file);
  if (!text || !*text) return std::nullopt;
  try {
    return json::parse(**text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

Problem missing(std::string_view what, const std::string& key) { return fmt::format("{}: {} missing", what, key); }

// ---- the REPL's session file and its index ----

fs::path repl_sessions(const fs::path& dir) { return dir / "ws" / ".tarvik" / "sessions"; }

// Each commit loads the whole session, adds one message and saves it again, so a new writer goes
// on from whatever the killed one left. The session file is saved before its index, and
// check_repl_session relies on that order: the index may lag behind the file but not lead it.
bool commit_repl_session(const fs::path& dir, const std::string& key) {
  fs::create_directories(dir / "ws");  // the REPL's working directory always exists
  auto folder = tarvik::open_sessions_folder(dir / "ws");
  if (!folder) {
    fmt::print(stderr, "[crash_writer] sessions folder: {}\n", folder.error().message);
    return false;
  }
  const fs::path file = folder->root() / "session-1.json";
  runtime::Session session;
  if (fs::exists(file)) {
    auto loaded = runtime::Session::load_from_path(file);
    if (!loaded) {
      fmt::print(stderr, "[crash_writer] load: {}\n", loaded.error().message);
      return false;
    }
    session = std::move(*loaded);
  }
  // The text carries the key, which is how the check finds the item again; the message's position
  // is not looked at.
  session.messages.push_back(runtime::ConversationMessage::user_text("item " + key));
  if (auto saved = session.save_to_path(file); !saved) {
    fmt::print(stderr, "[crash_writer] save: {}\n", saved.error().message);
    return false;
  }
  auto index = tarvik::load_session_index(*folder);
  // The count is taken after the new message was added, so it equals what the file just saved
  // holds. With 3 messages on disk, the file is saved with 4 and then the index says 4; a kill
  // between the two leaves 4 and 3.
  index.sessions["session-1"] = {session.messages.size(), static_cast<std::uint64_t>(::time(nullptr))};
  return static_cast<bool>(tarvik::save_session_index(*folder, index));
}

// The kill count is not needed here, since the session file itself gives the upper bound for the
// index.
Problem check_repl_session(const fs::path& dir, const std::vector<std::string>& keys, std::size_t) {
  const fs::path file = repl_sessions(dir) / "session-1.json";
  if (keys.empty() && !fs::exists(file)) return std::nullopt;
  auto loaded = runtime::Session::load_from_path(file);
  if (!loaded) return "session file: " + loaded.error().message;
  // Texts are gathered into a set, so a message beyond the logged ones does no harm: it is the
  // item of a commit whose log line never came.
  std::set<std::string> texts;
  for (const auto& message : loaded->messages) {
    for (const auto& block : message.blocks) {
      if (auto* text = std::get_if<runtime::TextBlock>(&block)) texts.insert(text->text);
    }
  }
  for (const auto& key : keys) {
    if (!texts.contains("item " + key)) return missing("session file", key);
  }
  // The index is written after the file: a kill between the first save of
  // the file and the first index leaves no index, with nothing logged yet.
  if (keys.empty() && !fs::exists(repl_sessions(dir) / "index.json")) return std::nullopt;
  // The raw JSON is parsed first because load_session_index returns an index with no error to
  // test; a torn file has to be told from an index without the entry.
  if (!read_json(repl_sessions(dir) / "index.json")) return "index.json does not parse";
  auto sessions = support::Beneath::open(repl_sessions(dir));
  if (!sessions) return "sessions folder: " + sessions.error().message;
  const auto index = tarvik::load_session_index(*sessions);
  // The bounds, traced: 5 logged, then a kill before the index is saved, leaves 6 in the file and
  // 5 in the index, which passes. The next writer's first commit makes both 7 with 6 logged, which
  // passes too, so the upper bound must be the file's count and not the log's.
  auto entry = index.sessions.find("session-1");
  if (entry == index.sessions.end()) return "index.json has no entry";
  // The index is written after the file, so it may trail by the one item
  // the kill interrupted, never by a logged one nor run ahead.
  if (entry->second.message_count < keys.size() || entry->second.message_count > loaded->messages.size()) {
    return fmt::format("index.json counts {} messages, logged {}, file {}", entry->second.message_count, keys.size(),
                       loaded->messages.size());
  }
  return std::nullopt;
}

// ---- the REPL's usage log ----

bool commit_usage(const fs::path& dir, const std::string&) {
  // The key is not stored: each commit adds one turn of 1 input and 2 output tokens under the same
  // two fixed strings, so all turns add up in one row. The check can therefore only compare
  // totals.
  auto folder = support::Beneath::open(dir);
  return folder && tarvik::record_turn_usage(*folder, "20000", "model-a", 1, 2);
}

// The one check that needs the kill count, since a total cannot show which item was never logged.
// With 10 logged keys and 2 kills, 10 to 12 input tokens pass, provided the output is exactly
// twice that and the sessions equal it; a mismatch among the three means a half-applied turn.
Problem check_usage(const fs::path& dir, const std::vector<std::string>& keys, std::size_t kills) {
  if (keys.empty()) return std::nullopt;
  if (!read_json(dir / "usage.json")) return "usage.json does not parse";
  auto folder = support::Beneath::open(dir);
  if (!folder) return "usage folder: " + folder.error().message;
  const auto log = tarvik::load_usage_log(*folder);
  if (log.entries.size() != 1) return fmt::format("usage.json has {} rows", log.entries.size());
  const auto& row = log.entries.front();
  // One turn per commit: at least every logged one, at most one more per kill.
  if (row.input_tokens < keys.size() || row.input_tokens > keys.size() + kills || row.output_tokens != 2 * row.input_tokens ||
      row.sessions != row.input_tokens) {
    return fmt::format("usage.json counts {} turns ({} out, {} sessions), logged {}", row.input_tokens,
                       row.output_tokens, row.sessions, keys.size());
  }
  return std::nullopt;
}

// ---- sessions.db ----

bool commit_sessions_db(const fs::path& dir, const std::string& key) {
  // The database is opened anew for each commit, so kills can land in its opening as well; the
  // knowledge and server commits keep one store open for the life of the process.
  auto store = session_store::SessionStore::open(dir / "sessions.db");
  if (!store) die("open sessions.db: " + store.error().message);
  // -1 means not read yet. The first commit of a process takes the count from the row "main", or
  // makes that row and starts at 0; later commits count in memory. A restarted writer thus carries
  // on from the last count that was saved.
  static std::int64_t count = -1;
  if (count < 0) {
    auto main = store->load_session("main");
    if (!main) return false;
    if (!*main) {
      if (!store->create_session({"main", "c-main", "m", "/", "", 0, "[]"})) return false;
      count = 0;
    } else {
      count = (*main)->message_count;
    }
  }
  // The item's own row goes in before main's count is raised. A kill between the two leaves a row
  // that main does not count, but its key was not logged either, so main still counts at least the
  // logged items.
  if (auto made = store->create_session({key, fmt::format("c-{}", key), "m", "/", "", 1, json::array({key}).dump()}); !made) {
    fmt::print(stderr, "[crash_writer] create: {}\n", made.error().message);
    return false;
  }
  ++count;
  // Main's content is replaced by the latest key alone; only its count grows, and only that count
  // is checked.
  return static_cast<bool>(store->save_session("main", json::array({key}).dump(), count));
}

Problem check_sessions_db(const fs::path& dir, const std::vector<std::string>& keys, std::size_t) {
  if (keys.empty() && !fs::exists(dir / "sessions.db")) return std::nullopt;
  auto store = session_store::SessionStore::open(dir / "sessions.db");
  if (!store) return "open: " + store.error().message;
  for (const auto& key : keys) {
    auto row = store->load_session(key);
    if (!row) return "load: " + row.error().message;
    // The stored JSON is compared with a fresh dump of the same one-element array, so a row that
    // exists with other content counts as missing too.
    if (!*row || (*row)->session_json != json::array({key}).dump()) return missing("sessions.db", key);
  }
  auto main = store->load_session("main");
  // Without a logged key the row "main" may be absent, because a kill can come between making the
  // database and creating that row.
  if (!main || !*main) return keys.empty() ? Problem{} : missing("sessions.db", "main");
  // Only a lower bound: a writer killed after saving main but before logging leaves the count one
  // ahead, and the next writer builds on it. With 4 logged, 4 or 5 is fine and 3 is a loss.
  if ((*main)->message_count < static_cast<std::int64_t>(keys.size())) {
    return fmt::format("main counts {}, logged {}", (*main)->message_count, keys.size());
  }
  return std::nullopt;
}

// ---- knowledge.db ----

learning::LearningDb open_learning(const fs::path& dir) {
  // A failed open ends the process, since commit_knowledge calls this to initialise a static and
  // has no store to go on with.
  auto db = learning::LearningDb::open({.base_dir = dir / "learning", .clock = {}});
  if (!db) die("open knowledge.db: " + db.error().message);
  return std::move(*db);
}

bool commit_knowledge(const fs::path& dir, const std::string& key) {
  // Opened by the first commit and kept until the process ends. Each item is then two writes, a
  // feedback row and a cached answer, and its key is logged only after both, so a kill between
  // them leaves one feedback row more than the log.
  static auto db = open_learning(dir);
  if (!db.save_general_feedback("feedback " + key, "general", std::nullopt, std::nullopt, "good")) return false;
  // The cache entry is stored under the hash of "question " plus the key. The check has to build
  // the same text to find it, so change the two together.
  return static_cast<bool>(
      db.cache_store(learning::normalize_query_hash("question " + key), "question " + key, "general",
                     json{{"answer", key}}.dump(), "answer " + key, 0));
}

Problem check_knowledge(const fs::path& dir, const std::vector<std::string>& keys, std::size_t) {
  if (keys.empty() && !fs::exists(dir / "learning")) return std::nullopt;
  auto db = learning::LearningDb::open({.base_dir = dir / "learning", .clock = {}});
  if (!db) return "open: " + db.error().message;
  auto count = db->general_feedback_count();
  if (!count) return "count: " + count.error().message;
  // Feedback rows are compared by number only, and extra ones are accepted: with 7 logged, 8 rows
  // pass and 6 fail. The cached answers below are what tie each logged key to its own content.
  if (*count < static_cast<std::int64_t>(keys.size())) {
    return fmt::format("{} feedback rows, logged {}", *count, keys.size());
  }
  for (const auto& key : keys) {
    auto hit = db->cache_lookup(learning::normalize_query_hash("question " + key));
    if (!hit) return "lookup: " + hit.error().message;
    if (!*hit || (*hit)->answer_text != "answer " + key) return missing("knowledge.db cache", key);
  }
  return std::nullopt;
}

// ---- the server store ----

bool commit_server(const fs::path& dir, const std::string& key) {
  // The store is opened once per process, and the user that every row names is made sure of before
  // the first row is written. Either failure ends the writer, as a static initialiser cannot
  // return false to main.
  static auto store = [&] {
    auto opened = server_store::ServerStore::open(dir / "server.db");
    if (!opened) die("open server store: " + opened.error().message);
    if (!opened->ensure_user("u1")) die("ensure user");
    return std::move(*opened);
  }();
  const std::uint64_t now = server_store::now_millis();
  // The key is the row's id, so each item gets a row of its own, and it is repeated in
  // session_json, where the check can tell the content from a mere row.
  const server_store::SessionRow row{.id = key,
                                     .user_id = "u1",
                                     .conversation_id = fmt::format("c-{}", key),
                                     .created_at = now,
                                     .updated_at = now,
                                     .model = "model",
                                     .cwd = "/tmp",
                                     .system_prompt = std::nullopt,
                                     .status = "idle",
                                     .message_count = 1,
                                     .session_json = json::array({key}).dump()};
  return static_cast<bool>(store.store_session(row));
}

Problem check_server(const fs::path& dir, const std::vector<std::string>& keys, std::size_t) {
  if (keys.empty() && !fs::exists(dir / "server.db")) return std::nullopt;
  auto store = server_store::ServerStore::open(dir / "server.db");
  if (!store) return "open: " + store.error().message;
  for (const auto& key : keys) {
    // Looked up under the same user the commit writes for; another user id here would make each
    // item look lost.
    auto row = store->load_session("u1", key);
    if (!row) return "load: " + row.error().message;
    if (!*row || (*row)->session_json != json::array({key}).dump()) return missing("server store", key);
  }
  return std::nullopt;
}

// ---- settings (as the Config tool writes them) ----

bool commit_settings(const fs::path& dir, const std::string& key) {
  // Read, change, write: the file is replaced with all earlier keys plus the new one. If it exists
  // but does not parse, the commit fails instead of starting from an empty object, which would
  // drop the logged keys and hide what broke the file.
  const fs::path file = dir / "settings.json";
  json settings = json::object();
  if (fs::exists(file)) {
    auto read = read_json(file);
    if (!read) return false;
    settings = std::move(*read);
  }
  settings["crash"][key] = true;
  auto written = tools::write_json_object(file, settings);
  if (!written) fmt::print(stderr, "[crash_writer] write: {}\n", written.error());
  return static_cast<bool>(written);
}

Problem check_settings(const fs::path& dir, const std::vector<std::string>& keys, std::size_t) {
  if (keys.empty() && !fs::exists(dir / "settings.json")) return std::nullopt;
  auto settings = read_json(dir / "settings.json");
  if (!settings) return "settings.json does not parse";
  for (const auto& key : keys) {
    // The order matters: contains gives false for an absent key and for a value that is not an
    // object, so the indexing on the right runs only when "crash" is there.
    if (!settings->contains("crash") || !(*settings)["crash"].contains(key)) return missing("settings.json", key);
  }
  return std::nullopt;
}

// ---- credentials.json (its key file made on first use) ----

bool commit_credentials(const fs::path&, const std::string& key) {
  // The folder is not passed on: main points TARVIK_CONFIG_HOME at it, and the check loads through
  // the same variable. The key serves as the provider name, giving each item an entry of its own,
  // and the secret is derived from it so the check can work it out again.
  auto saved = runtime::save_managed_provider_credential(key, "CRASH_KEY", "sk-" + key, "api_key");
  if (!saved) fmt::print(stderr, "[crash_writer] save: {}\n", saved.error().message);
  return static_cast<bool>(saved);
}

Problem check_credentials(const fs::path& dir, const std::vector<std::string>& keys, std::size_t) {
  if (keys.empty() && !fs::exists(dir / "credentials.json")) return std::nullopt;
  // Loaded through the store's own code and not as plain JSON, so what is compared is the secret
  // as a user of the credentials would get it.
  auto loaded = runtime::load_managed_provider_credentials();
  if (!loaded) return "load: " + loaded.error().message;
  std::map<std::string, std::string> found;
  for (const auto& credential : *loaded) found[credential.provider] = credential.api_key;
  for (const auto& key : keys) {
    auto it = found.find(key);
    if (it == found.end() || it->second != "sk-" + key) return missing("credentials.json", key);
  }
  return std::nullopt;
}

// ---- the credentials' key file, made on first use ----
// Every commit makes a fresh config home, so kills often land while its key
// file is being created; the check then needs every home, logged or not, to
// give a working key.

bool commit_key_file(const fs::path& dir, const std::string& key) {
  const fs::path home = dir / "keys" / key;
  ::setenv("TARVIK_CONFIG_HOME", home.c_str(), 1);
  // Sealing comes first because it is what makes the home's key file. The sealed text is stored
  // next, and only then is the key logged, so a logged home must have both and they must fit each
  // other.
  auto sealed = runtime::encrypt_secret("sk-" + key);
  if (!sealed) {
    fmt::print(stderr, "[crash_writer] seal: {}\n", sealed.error().message);
    return false;
  }
  return static_cast<bool>(support::write_file_atomic(home / "sealed", *sealed, {.mode = 0600, .create_parents = true}));
}

Problem check_key_file(const fs::path& dir, const std::vector<std::string>& keys, std::size_t) {
  // Logged homes must give their secret back. The variable is switched to each home before
  // decrypting, as the key belongs to that home; a key file made anew after the sealing would fail
  // here.
  for (const auto& key : keys) {
    ::setenv("TARVIK_CONFIG_HOME", (dir / "keys" / key).c_str(), 1);
    auto sealed = support::read_file(dir / "keys" / key / "sealed");
    if (!sealed || !*sealed) return missing("sealed secret", key);
    auto plain = runtime::decrypt_secret(**sealed);
    if (!plain || *plain != "sk-" + key) return missing("secret under its key", key);
  }
  // With the error code given, a "keys" folder that was never made yields an empty loop instead of
  // an exception, so a writer killed before its first home passes.
  std::error_code ec;
  for (const auto& home : fs::directory_iterator(dir / "keys", ec)) {
    ::setenv("TARVIK_CONFIG_HOME", home.path().c_str(), 1);
    // An unlogged home may lack its sealed secret, so it is only asked to seal something new. That
    // fails if the kill left a key file that cannot be used.
    if (auto sealed = runtime::encrypt_secret("sk-check"); !sealed) {
      return fmt::format("{}: {}", home.path().filename().string(), sealed.error().message);
    }
  }
  return std::nullopt;
}

// ---- the project's .mcp.json ----

bool commit_mcp(const fs::path& dir, const std::string& key) {
  // The key is both the server's name and its only argument, so the check can tell a whole entry
  // from one that has just the name.
  fs::create_directories(dir / "ws");
  runtime::McpServerEntry entry;
  entry.command = "echo";
  entry.args = {key};
  auto saved = runtime::save_mcp_server(dir / "ws", key, entry);
  if (!saved) fmt::print(stderr, "[crash_writer] save: {}\n", saved.error().message);
  return static_cast<bool>(saved);
}

Problem check_mcp(const fs::path& dir, const std::vector<std::string>& keys, std::size_t) {
  const fs::path file = dir / "ws" / ".tarvik" / ".mcp.json";
  if (keys.empty() && !fs::exists(file)) return std::nullopt;
  auto servers = runtime::load_mcp_json_file(file);
  if (!servers) return ".mcp.json is unusable";
  for (const auto& key : keys) {
    auto it = servers->find(key);
    // The arguments must be exactly the one key; an empty or longer list counts as a loss.
    if (it == servers->end() || it->second.args != std::vector<std::string>{key}) return missing(".mcp.json", key);
  }
  return std::nullopt;
}

// ---- installed plugins ----

plugins::PluginManager plugin_manager(const fs::path& dir) {
  // Commit and check both build their manager here, so they agree on where the registry and the
  // installed copies are. The bundled root is a path that nothing in this program creates.
  plugins::PluginManagerConfig config;
  config.config_home = dir / "home";
  config.bundled_root = dir / "no-bundled";
  return plugins::PluginManager(std::move(config));
}

bool commit_plugin(const fs::path& dir, const std::string& key) {
  // The source is built from nothing for each item, after clearing what an earlier writer may have
  // left under the same key. The error code is ignored because there is usually nothing to remove.
  const fs::path source = dir / "sources" / key;
  std::error_code ec;
  fs::remove_all(source, ec);
  // Doubled braces are literal ones to fmt, and {0} puts the key in three places: for r1i0 the
  // plugin is "r1i0", described as "The r1i0 plugin", with the tool "t_r1i0". Distinct tool names
  // keep the many installed plugins from clashing.
  const std::string manifest = fmt::format(
      R"({{"name":"{0}","version":"1.0.0","description":"The {0} plugin",)"
      R"("tools":[{{"name":"t_{0}","description":"Checks","inputSchema":{{"type":"object"}},"command":"./bin/tool"}}]}})",
      key);
  if (!support::write_file_atomic(source / "plugin.json", manifest, {.mode = 0644, .create_parents = true})) return false;
  // The manifest's command is ./bin/tool, so this file has to exist, and be executable, before the
  // install.
  if (!support::write_file_atomic(source / "bin" / "tool", "#!/bin/sh\ncat\n", {.mode = 0755, .create_parents = true})) {
    return false;
  }
  auto installed = plugin_manager(dir).install(source.string());
  if (!installed) fmt::print(stderr, "[crash_writer] install: {}\n", installed.error().message);
  return static_cast<bool>(installed);
}

Problem check_plugins(const fs::path& dir, const std::vector<std::string>& keys, std::size_t) {
  auto manager = plugin_manager(dir);
  if (keys.empty() && !fs::exists(manager.registry_path())) return std::nullopt;
  auto registry = plugins::read_installed_registry(manager.registry_path());
  if (!registry) return "installed.json: " + registry.error().message;
  auto settings = read_json(dir / "home" / "settings.json");
  // Unusable settings are let through only when nothing was logged. The loop below does not run
  // then, which is what makes its use of *settings valid.
  if (!settings && !keys.empty()) return "settings.json does not parse";
  for (const auto& key : keys) {
    // An install touches several places, and a logged one must be whole in each: the registry
    // record under this id, the copied manifest and tool, and the entry that enables it in the
    // settings.
    const std::string id = key + "@external";
    auto it = registry->plugins.find(id);
    if (it == registry->plugins.end()) return missing("installed.json", id);
    if (!read_json(it->second.install_path / "plugin.json")) return missing("installed copy", id);
    if (!fs::exists(it->second.install_path / "bin" / "tool")) return missing("installed tool", id);
    // Indexing a missing "enabledPlugins" adds a null to this copy in memory, which the is_object
    // test then turns into a reported loss.
    const auto& enabled = (*settings)["enabledPlugins"];
    if (!enabled.is_object() || !enabled.contains(id) || enabled[id] != true) return missing("enabledPlugins", id);
  }
  // Every recorded plugin must load, logged or not: a record whose copy is
  // gone or half made would be offered and fail at every start.
  auto listed = manager.list_installed_plugins();
  if (!listed) return "listing: " + listed.error().message;
  return std::nullopt;
}

const std::map<std::string, Store, std::less<>>& stores() {
  // Built on the first call. The transparent comparison lets main look a store up by string_view.
  // A new store needs its pair of functions and a row here, whose name is the STORE argument.
  static const std::map<std::string, Store, std::less<>> table{
      {"repl-session", {commit_repl_session, check_repl_session}},
      {"usage-log", {commit_usage, check_usage}},
      {"sessions-db", {commit_sessions_db, check_sessions_db}},
      {"knowledge-db", {commit_knowledge, check_knowledge}},
      {"server-store", {commit_server, check_server}},
      {"settings", {commit_settings, check_settings}},
      {"credentials", {commit_credentials, check_credentials}},
      {"key-file", {commit_key_file, check_key_file}},
      {"mcp-json", {commit_mcp, check_mcp}},
      {"plugins", {commit_plugin, check_plugins}},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) die("usage: crash_writer write STORE DIR RUN | check STORE DIR KILLS");
  const std::string mode = argv[1];
  auto store = stores().find(std::string_view(argv[2]));
  if (store == stores().end()) die(fmt::format("unknown store {}", argv[2]));
  const fs::path dir = fs::absolute(argv[3]);
  fs::create_directories(dir);
  // Credentials and their key file live in the config home; nothing of the
  // user's own is read or written.
  ::setenv("TARVIK_CONFIG_HOME", dir.c_str(), 1);
  ::unsetenv("TARVIK_SECRET_KEY");

  if (mode == "check") {
    const auto keys = read_log(dir);
    // Text that is not a number reads as 0 kills, and the usage log is then allowed no turn beyond
    // the logged ones.
    const auto kills = static_cast<std::size_t>(std::strtoull(argv[4], nullptr, 10));
    if (auto problem = store->second.check(dir, keys, kills)) {
      fmt::print("FAIL {}\n", *problem);
      return 1;
    }
    fmt::print("OK {}\n", keys.size());
    return 0;
  }
  if (mode != "write") die("unknown mode " + mode);
  // Numbering starts at 0 in every writer, so RUN is what keeps keys apart across restarts: run 3
  // begins with r3i0. Two writers given the same RUN on one folder would repeat keys.
  const std::string run = argv[4];
  // Opened for appending, so a restarted writer adds to the log of those killed before it and the
  // check sees the items of all runs.
  const int log = ::open((dir / "committed.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) die("open committed.log");
  // There is no end condition: the writer runs until it is killed or something fails.
  for (std::uint64_t i = 0;; ++i) {
    const std::string key = fmt::format("r{}i{}", run, i);
    // A refused commit ends the writer instead of being skipped, so its key is not logged and the
    // failure shows in the exit status.
    if (!store->second.commit(dir, key)) die("commit of " + key + " failed");
    // One small append: the kernel takes it whole or not at all.
    const std::string line = key + "\n";
    // Once write returns, the line is in the kernel's page cache and outlives a kill -9 of this
    // process, so no fsync is needed for that. A short write would leave a cut key in the log,
    // hence the exact length test.
    if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("log write");
  }
}
