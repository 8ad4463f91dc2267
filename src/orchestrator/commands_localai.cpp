// /localai: records a model server running on this machine, checks that it
// answers, lists its models, and starts the engine's own HTTP API server in
// the background for other local programs.

#include <charconv>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/command_env.hpp"
#include "orchestrator/command_text.hpp"
#include "orchestrator/slash_dispatch.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace orchestrator::slash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Used by "/localai start"; "/localai <port>" passes its own number instead.
constexpr std::uint16_t kDefaultServerPort = 3080;
// 2^30, so sizes are shown in binary gigabytes.
constexpr double kBytesPerGb = 1073741824.0;

std::string loopback(int port) { return fmt::format("http://localhost:{}", port); }

// A probe is bounded as a whole, not only while connecting: a server that
// accepts and never answers must not hold the command (and with it every
// other action) for longer than this. The process deadline backs up curl's
// own limit should curl itself hang.
struct ProbeLimits {
  // The limits are text because they go straight into curl's argument list. The views point at
  // string literals, which live as long as the program.
  std::string_view connect_seconds;
  std::string_view total_seconds;
  // Must stay longer than total_seconds, so that curl's own limit normally ends the probe first: 5
  // s against 8 s, and 10 s against 13 s.
  std::chrono::milliseconds deadline;
};
constexpr ProbeLimits kStatusProbe{"3", "5", 8s};
constexpr ProbeLimits kModelProbe{"5", "10", 13s};

// The caller puts the URL last in args, which must not be empty, because the limits are inserted
// just before the final element. The arguments of online become: curl -s -o /dev/null -w
// %{http_code} --connect-timeout 3 --max-time 5 --url <url>. The exit code is not looked at: a run
// that fails to start and a server that sends nothing both come back as empty text, and callers
// treat empty as no answer.
std::string curl(std::vector<std::string> args, const ProbeLimits& limits) {
  support::Command command;
  command.argv = {"curl", "-s"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // The URL stays last, after the limits, and is marked as the URL so that
  // text starting with "-" is never taken for an option.
  command.argv.insert(command.argv.end() - 1, {"--connect-timeout", std::string(limits.connect_seconds),
                                               "--max-time", std::string(limits.total_seconds), "--url"});
  support::RunOptions options;
  options.deadline = limits.deadline;
  // 4 << 20 is 4,194,304 bytes (4 MiB), the limit put on the output of one probe.
  options.out_limit = 4u << 20;
  auto ran = support::run_process(command, options);
  if (!ran) return "";
  // A server may send arbitrary bytes, while the result is parsed as JSON and shown in messages,
  // so it is turned into valid UTF-8 first.
  return support::utf8_lossy(ran->out);
}

// Asks curl to print only the HTTP status code and drop the body. Any real code counts as online,
// 404 and 500 included, because it proves that a server answered. curl prints 000 when it got no
// HTTP response, and the text is empty when curl did not run.
bool online(const std::string& url) {
  const std::string code = curl({"-o", "/dev/null", "-w", "%{http_code}", url}, kStatusProbe);
  const auto trimmed = support::trim_unicode(code);
  return !trimmed.empty() && trimmed != "000";
}

fs::path settings_file(const fs::path& home) { return home / "settings.json"; }

// Gives a value only for valid UTF-8 holding a JSON object, so both callers can use find and []
// with a key on the result without checking its type again.
std::optional<json> parse_object(const std::string& text) {
  if (!support::is_valid_utf8(text)) return std::nullopt;
  auto doc = support::parse_value(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Every failure gives the same empty result: no configuration folder, an unreadable or absent
// file, text that is not an object, or a member that is missing or not a string. Callers therefore
// cannot tell a broken settings file from one without an endpoint.
std::optional<std::string> settings_endpoint() {
  const auto home = runtime::user_config_dir_compat();
  if (!home) return std::nullopt;
  auto text = support::read_regular_file(settings_file(*home));
  // Two layers are tested: the outer one is a failed read, the inner one a read that succeeded but
  // found no text. save_endpoint needs them apart, here both mean no endpoint.
  if (!text || !*text) return std::nullopt;
  auto doc = parse_object(**text);
  if (!doc) return std::nullopt;
  const auto member = doc->find("localAiEndpoint");
  if (member == doc->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The environment first, then the settings file.
std::optional<std::string> endpoint() {
  // Only the presence of the variable is tested, not its content, so a caller must still handle an
  // empty URL, as models does.
  if (auto url = runtime::local_ai_url_variable()) return url;
  return settings_endpoint();
}

// A settings file that does not parse, or is not an object, is left alone:
// the endpoint then lives for this session only, and the reply says so.
bool save_endpoint(const std::string& url) {
  const auto home = runtime::user_config_dir_compat();
  if (!home) return false;
  // The error_code overload keeps a failed lookup from throwing; it then reads as "not a
  // directory". The folder has to exist already, since the write below does not create parents
  // either.
  std::error_code ec;
  if (!fs::is_directory(*home, ec)) return false;
  const fs::path file = settings_file(*home);
  auto text = support::read_regular_file(file);
  // A read error must stop here. Going on with the empty object below would replace a file that
  // exists but could not be read, and lose its other settings.
  if (!text) return false;
  json doc = json::object();
  if (*text) {
    auto parsed = parse_object(**text);
    if (!parsed) return false;
    doc = std::move(*parsed);
  }
  // Only this key is added or replaced. The whole document is written back, so the user's other
  // settings pass through from the parsed copy.
  doc["localAiEndpoint"] = url;
  return support::write_file_atomic(file, support::to_pretty(doc), {.create_parents = false}).has_value();
}

// Help text plus the endpoint now in force. It looks the endpoint up but does not contact it;
// status does that.
void overview(AgentOrchestrator& o) {
  const auto url = endpoint();
  const std::string part = url ? fmt::format("Configured local endpoint: {}\n\n", *url)
                               : std::string("No local AI endpoint configured.\n\n");
  info(o, fmt::format("Local AI Configuration\n\n{}Commands:\n/localai setup <url>   Configure a local AI endpoint "
                      "(Ollama, LM Studio, etc.)\n/localai models        List available models from the local "
                      "endpoint\n/localai status        Check if the local endpoint is reachable\n/localai start      "
                      "   Start the built-in Tarvik API server\n/localai <port>        Start the built-in server on a "
                      "custom port\n\nExamples:\n/localai setup {}   (Ollama)\n/localai setup {}    (LM Studio)\n"
                      "/localai setup {}    (vLLM / text-generation-inference)\n\nAfter setup, use /model <name> to "
                      "switch to a local model.",
                      part, loopback(11434), loopback(1234), loopback(8080)));
}

void setup(AgentOrchestrator& o, std::string_view text) {
  const auto [word, rest] = split_first_word(text);
  const std::string url = rest.value_or("");
  if (url.empty()) {
    warn(o, fmt::format("Usage: /localai setup <url>\n\nExample:\n  /localai setup {}   (Ollama)\n  /localai setup {}"
                        "    (LM Studio)",
                        loopback(11434), loopback(1234)));
    return;
  }
  // The variable is set whether or not saving worked, so the endpoint applies to this session in
  // either case. Since endpoint() asks the variable first, the new URL also takes over at once
  // from an earlier one.
  const bool saved = save_endpoint(url);
  runtime::set_local_ai_url_variable(url);
  info(o, fmt::format("Local AI endpoint configured: {}\n\n{}\n\nUse /model with a local model name (e.g. /model "
                      "llama3) to route prompts through this endpoint.\nUse /localai status to verify the "
                      "connection.\nUse /localai models to list available models.",
                      url, saved ? "Saved to ~/.tarvik/settings.json." : "Could not save to settings file (session-only)."));
}

// A non-empty variable is probed and the settings file is then not read. Otherwise the file
// supplies the URL, and the reply names it as the source.
void status(AgentOrchestrator& o) {
  if (auto url = runtime::local_ai_url_variable(); url && !url->empty()) {
    info(o, fmt::format("Local AI Endpoint Status\n\n  URL: {}\n  Status: [{}]", *url,
                        online(*url) ? "ONLINE" : "OFFLINE"));
    return;
  }
  const auto url = settings_endpoint();
  if (!url) {
    warn(o, fmt::format("No local AI endpoint configured.\n\nUse /localai setup <url> to configure one.\n\nExample: "
                        "/localai setup {}",
                        loopback(11434)));
    return;
  }
  // Copies the saved URL into the variable, where later lookups in this process find it first. A
  // second "/localai status" thus takes the branch above and no longer prints a source line.
  runtime::set_local_ai_url_variable(*url);
  info(o, fmt::format("Local AI Endpoint Status\n\n  URL: {}\n  Status: [{}]\n  Source: ~/.tarvik/settings.json", *url,
                      online(*url) ? "ONLINE" : "OFFLINE"));
}

// Gives an empty suffix when the size is missing, negative or not an integer, so the model is
// still listed by name. A size of 4,831,838,208 bytes gives " (4.5 GB)".
std::string size_suffix(const json& model) {
  const auto size = model.find("size");
  // The sign is checked before the value is read as unsigned below; a negative number would
  // otherwise wrap round to a huge size.
  if (size == model.end() || !(size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0)))
    return "";
  return fmt::format(" ({:.1f} GB)", static_cast<double>(size->get<std::uint64_t>()) / kBytesPerGb);
}

// Falls back to "unknown" instead of throwing, so a malformed entry still gets its line and the
// listed lines match the count in the heading.
std::string string_member(const json& item, const char* name) {
  if (!item.is_object()) return "unknown";
  const auto member = item.find(name);
  return member != item.end() && member->is_string() ? member->get<std::string>() : "unknown";
}

// Unlike parse_object, this accepts any JSON value. models needs that to tell a reply that is not
// JSON at all from JSON of another shape.
std::optional<json> parse_any(const std::string& text) {
  auto doc = support::parse_value(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Tries two list formats in turn: /api/tags with a "models" array, then /v1/models with a "data"
// array. The second request is made only when the first reply is JSON of a different shape; a
// first reply that does not parse ends the command with a message.
void models(AgentOrchestrator& o) {
  const auto url = endpoint();
  if (!url || url->empty()) {
    warn(o, fmt::format("No local AI endpoint configured.\n\nUse /localai setup <url> first.\n\nExample: /localai "
                        "setup {}",
                        loopback(11434)));
    return;
  }
  constexpr std::string_view kSwitchHint = "\nUse /model <name> to switch to a local model.";
  const std::string tags = curl({*url + "/api/tags"}, kModelProbe);
  const auto tags_doc = parse_any(tags);
  if (!tags_doc) {
    // An empty reply is what curl() returns when nothing arrived, so it is reported as
    // unreachable. Text that is not JSON is shown as it came.
    if (!tags.empty()) {
      info(o, fmt::format("Unexpected response from {}:\n\n{}", *url, tags));
    } else {
      info(o, fmt::format("Could not reach {}. Make sure the server is running.\n\nUse /localai status to check "
                          "connectivity.",
                          *url));
    }
    return;
  }
  // The order of the tests matters: the document is const, and [] on a const JSON object requires
  // the key to exist, so contains has to come first.
  if (tags_doc->is_object() && tags_doc->contains("models") && (*tags_doc)["models"].is_array()) {
    const auto& list = (*tags_doc)["models"];
    std::string text = fmt::format("Models from {} ({} found)\n\n", *url, list.size());
    for (const auto& model : list) {
      text += fmt::format("  {}{}\n", string_member(model, "name"), model.is_object() ? size_suffix(model) : "");
    }
    info(o, text + std::string(kSwitchHint));
    return;
  }
  const std::string openai = curl({*url + "/v1/models"}, kModelProbe);
  const auto openai_doc = parse_any(openai);
  if (!openai_doc) {
    // Shows the first reply, which is known to have arrived and parsed, whereas the second may be
    // empty.
    info(o, fmt::format("Could not parse model list from {}.\n\nRaw response:\n{}", *url, tags));
    return;
  }
  if (!openai_doc->is_object() || !openai_doc->contains("data") || !(*openai_doc)["data"].is_array()) {
    info(o, fmt::format("Could not parse model list from {}.\n\nRaw response:\n{}", *url, openai));
    return;
  }
  const auto& list = (*openai_doc)["data"];
  std::string text = fmt::format("Models from {} ({} found)\n\n", *url, list.size());
  // Entries here are identified by "id" rather than "name", and no size is looked for.
  for (const auto& model : list) text += fmt::format("  {}\n", string_member(model, "id"));
  info(o, text + std::string(kSwitchHint));
}

// Accepts a whole decimal number from 0 to 65535. from_chars does not take a leading "+", so one
// is removed by hand: "+8080" gives 8080, while "++80" is refused. "65536" fails as out of range,
// and "80a" fails because parsing stops before the end of the text.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

void start_server(AgentOrchestrator& o, std::uint16_t port) {
  const std::string base = loopback(port);
  // The arguments are positional because the base URL {0} is repeated while the port {1} appears
  // once. Doubled braces print as single ones in the JSON example.
  info(o, fmt::format("Starting Tarvik Local AI Server on port {1}...\n\nEndpoints:\nPOST {0}/v1/chat     — AI chat "
                      "(real responses)\nGET  {0}/health       — Health check\nPOST {0}/sessions     — Create "
                      "session\nGET  {0}/sessions     — List sessions\n\nYour apps can now call these endpoints — no "
                      "API key needed.\nTarvik uses your configured provider credentials.\n\nExample:\ncurl -X POST "
                      "{0}/v1/chat \\\n-H 'Content-Type: application/json' \\\n-d '{{\"message\": \"hello\"}}'\n\n"
                      "Press Ctrl+C in the server terminal to stop.",
                      base, port));
  // The server serves on its own threads until the orchestrator ends, so
  // it never outlives the front end that started it.
  auto started = o.api_server ? o.api_server(port)
                              : tl::expected<ApiServerHandle, std::string>(
                                    tl::unexpect, std::string("no API server in this front end"));
  // A front end without an API server arrives here too, as its missing callback was turned into an
  // ordinary error above.
  if (!started) {
    fmt::print(stderr, "[localai] Server error: {}\n", started.error());
    return;
  }
  // The orchestrator takes ownership of the handle. Each successful start appends another one, and
  // earlier servers stay in the list.
  o.api_servers.push_back(std::move(*started));
}

// Folds only A to Z; other bytes must match exactly. The length test comes first so that indexing
// b by a's length stays in range.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Picks the action from the argument text. Only a bare "setup" or "set" is matched without regard
// to case; the other words must be in lower case. No argument, or an empty answer to the question,
// shows the overview.
void localai(AgentOrchestrator& o, const Args& args) {
  std::optional<std::string> text = args;
  if (text && (equals_ignoring_ascii_case(*text, "setup") || equals_ignoring_ascii_case(*text, "set"))) {
    const std::string answer = o.ask_user(AskUserPrompt::input(
        "Enter the local AI endpoint URL.", loopback(11434), fmt::format("Paste a local endpoint like {}", loopback(11434))));
    text = answer.empty() ? std::nullopt : std::optional<std::string>(fmt::format("setup {}", answer));
  }
  if (!text) {
    overview(o);
    return;
  }
  const std::string_view t = *text;
  // The trailing space is part of the match, so that a word such as "settings" is not taken for
  // "set".
  if (t.starts_with("setup ") || t.starts_with("set ")) {
    setup(o, t);
  } else if (t == "status") {
    status(o);
  } else if (t == "models") {
    models(o);
  } else if (auto port = parse_port(support::trim_unicode(t))) {
    start_server(o, *port);
  } else if (t == "start") {
    // Every help text offers "start" as the way to run the server.
    start_server(o, kDefaultServerPort);
  } else {
    warn(o, "Usage: /localai [setup|models|status|start|<port>]\n\nRun /localai with no args for full help.");
  }
}

// Three names for the same handler.
const CommandRow kRows[] = {
    {{"localai", "local-ai", "serve"}, localai},
};

}  // namespace

// The span refers to a static array, so it stays valid for the life of the program.
std::span<const CommandRow> localai_commands() { return kRows; }

}  // namespace orchestrator::slash
