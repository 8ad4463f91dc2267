#include "server/turn.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/failover.hpp"
#include "api/providers.hpp"
#include "config/config_paths.hpp"
#include "config/server_settings.hpp"
#include "config/execution_context.hpp"
#include "config/process_settings.hpp"
#include "exec/execute_code.hpp"
#include "exec/process_limit.hpp"
#include "engine/prompt.hpp"
#include "exec/bash.hpp"
#include "host/agent_client.hpp"
#include "host/engine.hpp"
#include "host/reply_folder.hpp"
#include "host/reply_stream.hpp"
#include "host/turn_failover.hpp"
#include "host/tool_runner.hpp"
#include "server/file_room.hpp"
#include "server/skill_catalog.hpp"
#include "server/tenant_queue.hpp"
#include "server/turn_folder.hpp"
#include "support/beneath.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/os_error.hpp"
#include "support/thread_pool.hpp"
#include "support/utf8.hpp"
#include "tools/workspace_jail.hpp"

namespace server {

namespace {

constexpr std::uint64_t kMaxIterations = 100;
// Sightings of one 50-character window of streamed text that count as a
// loop, and the model calls of one turn (the last is refused).
constexpr std::size_t kLoopContentThreshold = 100'000;
constexpr std::uint32_t kLoopMaxModelCalls = 100;
constexpr std::size_t kToolResultEventChars = 4096;
constexpr const char* kProviderName = "tarvik";
constexpr const char* kFallbackPrompt =
    "You are Tarvik, an AI marketing platform built by Tarvik Inc. that plans, executes, and optimizes campaigns "
    "end-to-end. Use the available tools when needed.";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim_copy(std::string_view text) { return std::string(support::trim_unicode(text)); }

// What the model clients and the tool executor of one turn share.
struct TurnContext {
  const AppState& state;
  const TurnEnvironment& env;
  std::string session_id;
  std::string conversation_id;
  std::string user_id;
  EventSender sender;
  support::CancelFlag cancel;
  // Whether the session's cancel route and ask-user answers reach this turn:
  // a hosted skill's turn has neither, only its own cancel flag.
  bool session_controls = true;

  void publish(SessionEventBody body) const { sender->publish(SessionEvent{session_id, conversation_id, std::move(body)}); }
  bool cancelled() const {
    return cancel.is_cancelled() || (session_controls && state.is_cancelled(session_id));
  }
};

// Shows a reply on the session's channel as it arrives.
class PublishingSink : public host::ReplySink {
 public:
  PublishingSink(const TurnContext& turn, runtime::loop_detection::SharedLoopDetector& loop)
      : turn_(turn), loop_(loop) {}
  // Text is watched for repetition before anyone sees it; once the watch
  // trips, nothing more of the reply is shown.
  void on_text(const std::string& text) override {
    if (failure_) return;
    if (const auto check = loop_.check_content(text); check.stop()) {
      failure_ = runtime::loop_detection::loop_failure_text(check);
      return;
    }
    turn_.publish(AssistantDeltaEvent{text});
  }
  void on_usage(const runtime::TokenUsage& usage) override {
    runtime::TokenUsage shown = usage;
    shown.cache_creation_input_tokens = 0;
    shown.cache_read_input_tokens = 0;
    turn_.publish(UsageEvent{shown});
  }
  void on_tool_call(const runtime::ToolUseEvent& call) override {
    if (!failure_) turn_.publish(ToolCallEvent{call.id, call.name, call.input});
  }

  // Once the watch trips the call ends with its text.
  bool failed() const override { return failure_.has_value(); }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const TurnContext& turn_;
  runtime::loop_detection::SharedLoopDetector& loop_;
  std::optional<std::string> failure_;
};

class ServerApiClient : public runtime::ApiClient {
 public:
  ServerApiClient(const TurnContext& turn, api::ProviderClient client, tarvik::RequestOptions options,
                  std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop)
      : turn_(turn), client_(std::move(client)), options_(std::move(options)), loop_(std::move(loop)) {}

  tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream(
      const runtime::ApiRequest& request) override {
    if (turn_.cancelled()) return tl::make_unexpected(runtime::RuntimeError{"cancelled by user"});
    if (const auto check = loop_->turn_started(); check.stop()) {
      return tl::make_unexpected(runtime::RuntimeError{runtime::loop_detection::loop_failure_text(check)});
    }
    // A provider that goes silent fails the call (and the attempt, so
    // failover goes on) instead of holding the turn and its thread for ever:
    // silent before its answer's headers as much as between two events.
    host::ReplyStreamOptions stream_options;
    stream_options.idle_limit = turn_.env.stream_read_timeout;
    stream_options.cancelled = [cancel = turn_.cancel] { return cancel.is_cancelled(); };
    PublishingSink sink(turn_, *loop_);
    auto events = host::stream_reply(client_, tarvik::build_message_request(options_, request), sink, stream_options);
    if (events) return std::move(*events);
    using Kind = host::ReplyStreamFailure::Kind;
    switch (events.error().kind) {
      case Kind::Cancelled:
        return tl::make_unexpected(runtime::RuntimeError{"cancelled by user"});
      case Kind::Sink:
        return tl::make_unexpected(runtime::RuntimeError{sink.failure().value_or("loop detection triggered")});
      case Kind::Silent:
        return tl::make_unexpected(runtime::RuntimeError{host::silent_stream_message(stream_options.idle_limit)});
      case Kind::Read:
        return tl::make_unexpected(runtime::RuntimeError{fmt::format("stream error: {}", events.error().message)});
      case Kind::Open:
      case Kind::Repeat:
        break;
    }
    return tl::make_unexpected(runtime::RuntimeError{std::move(events.error().message)});
  }

 private:
  const TurnContext& turn_;
  api::ProviderClient client_;
  tarvik::RequestOptions options_;
  std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop_;
};

// The file and search tools whose "path" must stay inside the workspace.
bool is_path_tool(std::string_view name) {
  static constexpr std::string_view kNames[] = {"read_file",   "write_file",  "edit_file",
                                                "list_directory", "grep_search", "glob_search"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool is_execute_code(std::string_view name) { return name == "ExecuteCode" || name == "execute_code"; }

// Set by a call whose ExecuteCode scratch directory could not be made: such
// a call never reached the tool, so no result is shown for it. A call's run
// and its finish happen on one thread.
thread_local bool scratch_refused = false;

std::optional<AskUserOption> option_of(const nlohmann::json& item) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (item.is_object() && item.contains(key) && item[key].is_string()) return item[key].get<std::string>();
    return std::nullopt;
  };
  if (item.is_string()) return AskUserOption{item.get<std::string>(), item.get<std::string>(), {}, {}, {}};
  if (!item.is_object()) return std::nullopt;
  auto label = text("label");
  auto value = text("value");
  if (!label && !value) return std::nullopt;
  return AskUserOption{value.value_or(*label), label.value_or(*value), text("description"), text("detail"),
                       text("badge")};
}

class ServerToolExecutor : public host::GatedToolExecutor {
 public:
  ServerToolExecutor(const TurnContext& turn, const host::Engine& engine, std::filesystem::path workspace,
                     std::set<std::string> allowed,
                     std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop)
      : host::GatedToolExecutor(host::ToolGate{with_ask_user(std::move(allowed)),
                                               std::string(host::kAllowedToolsSettingReason), true, true,
                                               std::move(loop)}),
        turn_(turn),
        engine_(engine),
        workspace_(std::move(workspace)) {
    jail_.enabled = true;
    jail_.roots.push_back(workspace_);
  }

 protected:
  std::optional<std::string> refuse_first(const host::ToolCallView& call) override {
    if (turn_.cancelled()) return std::string("cancelled by user");
    if (!is_path_tool(call.name)) return std::nullopt;
    // The model's text read as the gate reads it, nesting bounded; what that
    // reader refuses is refused by the gate with its own error.
    const auto read = support::decode_text<nlohmann::json>(call.input);
    if (!read) return std::nullopt;
    const nlohmann::json& input = *read;
    if (!input.is_object() || !input.contains("path") || !input["path"].is_string()) return std::nullopt;
    const std::string path = input["path"].get<std::string>();
    // The same resolution the file tools' jail applies, rooted at this
    // tenant's workspace: "..", links and absolute paths that lead out are
    // refused before the tool runs.
    if (!jail_.check(path, workspace_)) {
      return fmt::format("access denied: path '{}' is outside the workspace directory", path);
    }
    return std::nullopt;
  }

  runtime::ToolOutcome run_admitted(const host::ToolCallView& call, nlohmann::json input) override {
    if (call.name == "AskUser") return ask_user(input);
    // A cancel (or the session's deletion) stops a running command at once
    // instead of leaving it to run out its time limit.
    runtime::CommandCancelScope stop_commands([this] { return turn_.cancelled(); });
    if (is_execute_code(call.name)) return execute_code(call.name, input);
    if (is_path_tool(call.name) && input.is_object()) {
      // The file operations resolve a relative path from the process's own
      // directory, not this turn's: hand them the path in the workspace the
      // check above judged.
      nlohmann::json rooted = std::move(input);
      auto path = rooted.find("path");
      const bool given_path = path != rooted.end() && path->is_string();
      if (given_path) {
        const std::filesystem::path given = path->get<std::string>();
        if (given.is_relative()) *path = (workspace_ / given).string();
      } else if (path == rooted.end() || path->is_null()) {
        rooted["path"] = workspace_.string();
      }
      // A hosted tenant's workspace files count against its store quota
      // beside its sessions: a write that would take it past is refused
      // before the file is touched; one that keeps or shrinks it never is.
      // The room is judged from the rooted input (the same path, made
      // absolute in the workspace, and the same text); the tool is handed
      // it only after, once the judging is done with it.
      if (turn_.env.hosted && given_path && (call.name == "write_file" || call.name == "edit_file")) {
        runtime::ToolOutcome outcome;
        auto refused = run_file_write(turn_.state.store(), turn_.user_id, call.name, rooted, workspace_, [&] {
          outcome = engine_.registry.execute(call.name, std::move(rooted));
          return outcome.has_value();
        });
        if (refused) return tl::make_unexpected(runtime::ToolError{std::move(*refused)});
        return outcome;
      }
      return engine_.registry.execute(call.name, std::move(rooted));
    }
    return engine_.registry.execute(call.name, std::move(input));
  }

  runtime::ToolAnswer on_call_finished(const host::ToolCallView& call, runtime::ToolOutcome outcome,
                                        host::CallFate fate) override {
    // A hosted tenant (and its model) is told of its files relative to its
    // workspace, never where the server keeps them.
    if (turn_.env.hosted) {
      if (outcome) {
        make_tenant_visible(*outcome, turn_.env.config_home, turn_.user_id, turn_.env.managed_home);
      } else {
        make_tenant_visible(outcome.error().message, turn_.env.config_home, turn_.user_id, turn_.env.managed_home);
      }
    }
    if (fate == host::CallFate::Ran && !std::exchange(scratch_refused, false)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - call.started)
                               .count();
      const std::string& text = outcome ? *outcome : outcome.error().message;
      turn_.publish(ToolResultEvent{call.id, call.name, api::truncate_utf8(text, kToolResultEventChars), !outcome,
                                    static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed)});
    }
    return outcome;
  }

 private:
  static std::optional<std::set<std::string>> with_ask_user(std::set<std::string> allowed) {
    allowed.insert("AskUser");
    // The tool answers to both spellings; allowing one allows the other.
    if (allowed.contains("ExecuteCode")) allowed.insert("execute_code");
    return allowed;
  }

  // Code the model wrote runs in the sandbox, in a fresh private directory
  // of its own outside every tenant's workspace, with none of the server's
  // environment but the locale and PATH. The server's configuration home
  // (where every tenant's credentials live) is not in the sandbox; a hosted
  // tenant's code reads its workspace, a local turn's code writes it. The
  // directory goes when the call ends.
  runtime::ToolOutcome execute_code(const std::string& name, const nlohmann::json& input) {
    namespace fs = std::filesystem;
    const auto temp = runtime::temp_dir_setting();
    // A unique name made by this call alone, mode 0700: a fixed name in the
    // shared temp folder could be made in advance by another local user.
    // Named for this server, so that the next start removes it should the
    // server be killed during the call.
    std::string base_name =
        ((temp ? fs::path(*temp) : fs::temp_directory_path()) /
         runtime::confined_scratch_template(fmt::format("execute-code-{}", turn_.session_id)))
            .native();
    if (::mkdtemp(base_name.data()) == nullptr) {
      scratch_refused = true;
      const std::string reason = support::os_error_text(errno);
      return tl::make_unexpected(runtime::ToolError{fmt::format("failed to create ExecuteCode scratch dir: {}", reason)});
    }
    const fs::path base = base_name;
    const fs::path scratch = base / "workspace";
    std::error_code ec;
    if (auto made = support::create_private_directories(scratch); !made) {
      fs::remove_all(base, ec);
      scratch_refused = true;
      return tl::make_unexpected(
          runtime::ToolError{fmt::format("failed to create ExecuteCode scratch dir: {}", made.error().message)});
    }
    tools::ExecuteCodeSandboxOverrides overrides;
    overrides.cwd = scratch;
    overrides.env_allowlist = std::vector<std::string>{"PATH", "LANG", "LC_ALL", "LC_CTYPE"};
    overrides.env = std::map<std::string, std::string>{{"TARVIK_EXECUTE_CODE_MODE", "hosted"},
                                                       {"TARVIK_EXECUTE_CODE_SESSION_ID", turn_.session_id}};
    overrides.clear_env = true;
    overrides.confine = true;
    if (turn_.env.hosted) {
      overrides.readable = {workspace_};
    } else {
      overrides.writable = {workspace_};
      overrides.hidden = {turn_.env.config_home};
      if (auto managed = runtime::managed_config_home()) overrides.hidden.push_back(*managed);
      overrides.network = true;
      overrides.strict_process_limit = false;
    }
    auto outcome = engine_.registry.execute_with_execute_code_overrides(name, input, &overrides);
    fs::remove_all(base, ec);
    return outcome;
  }

  runtime::ToolOutcome ask_user(const nlohmann::json& input) {
    AskUserRequestEvent question;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    question.request_id = fmt::format("ask-{}-{}", turn_.session_id, nanos < 0 ? 0 : nanos);
    if (input.is_object()) {
      if (input.contains("question") && input["question"].is_string()) question.question = input["question"];
      if (input.contains("options") && input["options"].is_array()) {
        std::vector<AskUserOption> options;
        for (const auto& item : input["options"]) {
          if (auto option = option_of(item)) options.push_back(std::move(*option));
        }
        if (!options.empty()) question.options = std::move(options);
      }
      if (input.contains("default") && input["default"].is_string()) question.default_value = input["default"];
      if (input.contains("placeholder") && input["placeholder"].is_string()) question.placeholder = input["placeholder"];
      // The tool's schema spells these in camel case; the snake-case
      // spelling of the wire is taken too.
      const auto flag = [&](const char* camel, const char* snake) -> std::optional<bool> {
        for (const char* key : {camel, snake}) {
          if (input.contains(key) && input[key].is_boolean()) return input[key].get<bool>();
        }
        return std::nullopt;
      };
      question.multi_select = flag("multiSelect", "multi_select").value_or(false);
      const bool has_options = input.contains("options") && input["options"].is_array() && !input["options"].empty();
      question.allow_free_text = flag("allowFreeText", "allow_free_text").value_or(!has_options);
    }
    if (question.question.empty()) return tl::make_unexpected(runtime::ToolError{"AskUser needs a question"});
    auto [sender, receiver] = support::make_oneshot<std::string>();
    const std::string id = question.request_id;
    // A question nobody may answer is still shown; it waits out the limit.
    if (turn_.session_controls) {
      turn_.state.add_question(id, PendingQuestion{turn_.session_id, turn_.user_id,
                                                   std::make_shared<support::OneShotSender<std::string>>(std::move(sender))});
    }
    turn_.publish(std::move(question));
    // Waits in short steps so a cancelled turn stops asking at once.
    const auto deadline = std::chrono::steady_clock::now() + turn_.env.ask_user_timeout;
    for (;;) {
      auto got = receiver.recv_for(std::chrono::milliseconds(100));
      if (got.status == support::RecvStatus::Received) return std::move(*got.value);
      if (got.status == support::RecvStatus::Closed || turn_.cancelled()) {
        turn_.state.remove_question(id);
        return tl::make_unexpected(runtime::ToolError{"cancelled by user"});
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        turn_.state.remove_question(id);
        return tl::make_unexpected(runtime::ToolError{"AskUser timed out waiting for an answer"});
      }
    }
  }

  const TurnContext& turn_;
  const host::Engine& engine_;
  std::filesystem::path workspace_;
  tools::WorkspaceJail jail_;
};

// `text` with the workspace's own path left out: what the turn is told
// names its files as the tenant knows them, not where the server keeps them.
std::string relative_to(const std::filesystem::path& workspace, std::string text) {
  const std::string prefix = (workspace / "").string();
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) text.erase(at, prefix.size());
  return text;
}

// The folders a turn is built from. A hosted tenant is a stranger to the
// operator: its turn reads its own folder (and its records in the server's
// store) alone, never the configuration home, HOME or the folders above, and
// no place the operator's settings name. A local server's turns are its
// owner's, who reads their own files there as anywhere else.
runtime::TurnRoots turn_roots(const TurnEnvironment& env, const std::filesystem::path& workspace) {
  if (!env.hosted) return runtime::users_roots(workspace, env.config_home);
  runtime::TurnRoots roots = runtime::folder_roots(workspace);
  roots.user_settings = env.operator_settings;
  return roots;
}

// The turn's folder, checked and opened once as the turn starts: beneath
// the tenant's own folder (a link on the way that leads out of it is
// refused), itself opened beneath the workspaces the server holds (a link
// at its name refused), and from then on reached through this descriptor
// alone, never by its name, whatever another session's shell or the
// operator renames or links meanwhile.
tl::expected<std::shared_ptr<const support::Beneath>, std::string> hold_turn_folder(
    const TurnEnvironment& env, std::string_view user_id, const std::filesystem::path& workspace) {
  auto door = open_tenant_folder(env.workspaces, user_id);
  auto held = door ? door->folder(workspace) : tl::expected<support::Beneath, support::IoError>(
                                                   tl::make_unexpected(door.error()));
  if (!held) {
    const std::string message = fmt::format("the turn's folder cannot be opened: {}", held.error().message);
    std::fprintf(stderr, "[server] %s\n", message.c_str());
    return tl::make_unexpected(in_tenant_words(message, env.workspaces, user_id));
  }
  return std::make_shared<const support::Beneath>(std::move(*held));
}

std::vector<std::string> build_system_prompt(const runtime::TurnRoots& roots,
                                             const std::optional<std::string>& system) {
  if (system && !is_blank(*system)) return {*system};
  auto built = runtime::load_system_prompt(roots.workspace, support::today_utc(), "linux", "API server",
                                           runtime::PromptWorkspace{runtime::WorkspaceTrust::Untrusted, true, roots});
  if (!built) return {kFallbackPrompt};
  return std::move(*built);
}

// The engine of one turn, working in `workspace` with the allowed set;
// the text of what could not be built.
tl::expected<host::Engine, std::string> build_turn_engine(const TurnEnvironment& env,
                                                          const runtime::TurnRoots& roots,
                                                          const host::ResolvedProviderExecution& execution,
                                                          std::set<std::string> allowed,
                                                          std::vector<std::string> system_prompt) {
  const std::filesystem::path& workspace = roots.workspace;
  // A turn's folder is what the turn's model or its tenant wrote, in local
  // and hosted mode alike: never trusted, whatever the user's trusted
  // folders say, so files a tool wrote there never become hooks, MCP
  // servers or plugins that run on the server.
  const runtime::ConfigLoader loader{workspace, env.config_home, roots.user_settings};
  auto config = loader.load(runtime::WorkspaceTrust::Untrusted);
  if (!config) return tl::make_unexpected(relative_to(workspace, config.error().message));

  host::EngineOptions options;
  options.cwd = workspace;
  options.roots = roots;
  options.model = execution.model;
  options.allowed_tools = std::move(allowed);
  options.permission_mode = runtime::PermissionMode::DangerFullAccess;
  options.today = support::today_utc();
  options.os_name = "linux";
  options.os_version = "API server";
  options.protocol_mode = true;
  options.system_prompt = std::move(system_prompt);
  options.config = std::move(*config);
  options.workspace_trust = runtime::WorkspaceTrust::Untrusted;
  options.provider = execution.client;
  options.subagents = std::shared_ptr<tools::SubagentSupervisor>();
  // No MCP tool is in the allowed set, so a server started here could never
  // be called; in hosted mode one named by a file in the workspace must not
  // even start.
  options.start_mcp_servers = !env.hosted;
  // The operator's hooks are the operator's programs: they start in the
  // server's own folder and are told the turn's, which a tenant or its
  // model may have filled with a repository that runs commands of its own.
  options.hook_folder = runtime::HookFolder{env.own_folder, workspace};
  auto engine = host::build_engine(options);
  if (!engine) return tl::make_unexpected(engine.error().message);
  return std::move(*engine);
}

tarvik::RequestOptions attempt_request(const host::Engine& engine, const host::ResolvedProviderExecution& execution,
                                       std::optional<std::uint32_t> thinking) {
  tarvik::RequestOptions request;
  request.model = execution.model;
  request.max_tokens = api::max_tokens_for_model(execution.model);
  if (auto definitions = engine.tool_definitions(); !definitions.empty()) request.tools = std::move(definitions);
  if (thinking) request.thinking = api::ThinkingConfig{"enabled", *thinking};
  return request;
}

struct TurnFailure {
  std::string message;
  SessionRecord record;
};
struct TurnSuccess {
  SessionRecord record;
  runtime::TurnSummary summary;
};

// The tenant's own gateway credential, for the tools of its hosted turns
// that authenticate to a service: the server's own key is never lent.
std::optional<std::string> tenant_key(const AppState& state, std::string_view user_id) {
  auto stored = state.store().load_provider_credential(user_id, kProviderName);
  if (!stored || !*stored) return std::nullopt;
  if (!is_blank((*stored)->api_key)) return (*stored)->api_key;
  if (!is_blank((*stored)->auth_token)) return (*stored)->auth_token;
  return std::nullopt;
}

// The door a hosted turn's own writes in its folder pass (its memory
// file): asked of the tenant's room through the writers' table.
auto create_door(const AppState& state, std::string_view user_id, const std::filesystem::path& workspace) {
  return [state, user = std::string(user_id), workspace](std::string_view writer, const std::filesystem::path& path,
                                                        std::uint64_t bytes,
                                                        const std::function<std::optional<std::string>()>& write) {
    return create_file_through_door(state.store(), user, writer, workspace, path, bytes, write);
  };
}

// What the whole of one turn shares: the tenant's workspace, the tools
// it may run and the engine built for it.
struct TurnSetting {
  std::filesystem::path workspace;
  std::set<std::string> allowed;
  const host::Engine& engine;
};

// The skills `user_id` may see in `workspace`; a catalogue that cannot be
// read leaves none rather than failing the turn.
runtime::HostedExecutionContext hosted_context(const AppState& state, const TurnEnvironment& env,
                                               const runtime::TurnRoots& roots, std::string_view user_id) {
  const std::filesystem::path& workspace = roots.workspace;
  runtime::HostedExecutionContext context;
  context.working_dir = workspace;
  context.roots = roots;
  context.config_home = env.config_home;
  context.managed_home = roots.managed_home;
  context.hosted = env.hosted;
  context.confine_commands = true;
  if (env.hosted) {
    context.tenant_key = tenant_key(state, user_id);
    context.create_door = create_door(state, user_id, workspace);
  }
  auto catalog = env.managed_skills
                     ? discover_hosted_skill_catalog(workspace, env.config_home, *env.managed_skills, user_id)
                     : discover_hosted_skill_catalog(workspace, env.config_home, context.managed_home, user_id);
  if (catalog) {
    for (auto& entry : catalog->entries) {
      if (!entry.shadowed) context.visible_skills.push_back(std::move(entry.definition));
    }
  }
  return context;
}

// The turn on its engine, run once from the stored session as the turn
// began, its model calls failing over across `executions`: a retry asks
// the failed call again with the tool calls that ran kept, never running
// them again.
tl::expected<TurnSuccess, TurnFailure> run_turn(const TurnContext& turn, const TurnSetting& setting,
                                                SessionRecord record,
                                                const std::vector<host::ResolvedProviderExecution>& executions,
                                                const host::FailoverNotify& notify,
                                                std::optional<std::uint32_t> thinking) {
  // One detector watches the whole turn, across its attempts: the model
  // calls, their text and the tool calls.
  auto loop = std::make_shared<runtime::loop_detection::SharedLoopDetector>(
      runtime::loop_detection::LoopLimits{kLoopContentThreshold, kLoopMaxModelCalls});
  ServerToolExecutor executor(turn, setting.engine, setting.workspace, setting.allowed, loop);
  const host::AttemptClientMaker make_client = [&](const host::ResolvedProviderExecution& execution,
                                                   const api::FailoverAttempt&) {
    return std::make_unique<ServerApiClient>(turn, execution.client,
                                             attempt_request(setting.engine, execution, thinking), loop);
  };
  return host::run_turn_with_failover(
      executions, host::FailoverWording::Server, notify, make_client,
      [&](host::FailoverTurnClient& client) -> tl::expected<TurnSuccess, TurnFailure> {
        auto conversation = setting.engine.start_conversation(std::move(record.session), client, executor);
        conversation.with_max_iterations(kMaxIterations);
        auto summary = conversation.continue_turn(nullptr);
        record.session = std::move(conversation).into_session();
        record.row.model = client.execution().model;
        if (!summary) return tl::make_unexpected(TurnFailure{summary.error().message, std::move(record)});
        return TurnSuccess{std::move(record), std::move(*summary)};
      },
      loop);
}

}  // namespace

std::set<std::string> hosted_safe_allowed_tools(bool hosted) {
  std::set<std::string> tools = {"read_file", "write_file", "edit_file", "list_directory", "grep_search",
                                 "glob_search", "WebFetch", "WebSearch", "Knowledge", "Skill",
                                 "Sleep",     "StructuredOutput", "ToolSearch"};
  if (runtime::hosted_shell_enabled(!hosted)) tools.insert("bash");
  if (runtime::hosted_execute_code_enabled(!hosted)) tools.insert("ExecuteCode");
  return tools;
}

std::optional<std::uint32_t> parse_effort_budget(const std::optional<std::string>& effort) {
  if (!effort || is_blank(*effort)) return std::nullopt;
  const std::string word = lower_ascii(trim_copy(*effort));
  if (word == "low") return 1000;
  if (word == "medium") return 5000;
  if (word == "high") return 15000;
  if (word == "max") return 128000;
  std::string_view digits = word;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 10) return 5000;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 5000;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return 5000;
  return static_cast<std::uint32_t>(value);
}

tl::expected<std::vector<host::ResolvedProviderExecution>, std::string> resolve_provider_executions(
    const server_store::ServerStore& store, std::string_view user_id, std::string_view model) {
  std::vector<host::ResolvedProviderExecution> out;
  for (const auto& candidate : api::model_route_candidates(model)) {
    auto stored = store.load_provider_credential(user_id, kProviderName);
    if (!stored) return tl::make_unexpected(stored.error().message);
    if (!*stored) continue;
    api::ProviderCredentials credentials;
    if (!is_blank((*stored)->api_key)) credentials.api_key = (*stored)->api_key;
    if (!is_blank((*stored)->auth_token)) credentials.bearer_token = (*stored)->auth_token;
    credentials.base_url = (*stored)->base_url;
    auto client = api::ProviderClient::from_model_with_credentials(candidate.model, std::move(credentials));
    if (!client) continue;
    out.push_back(host::ResolvedProviderExecution{candidate.model, std::move(*client), candidate.provider});
  }
  if (out.empty()) return tl::make_unexpected(fmt::format("no provider credentials configured for model `{}`", model));
  return out;
}

int provider_resolution_status(std::string_view text) {
  const std::string lower = lower_ascii(text);
  for (std::string_view word : {"failed to", "database", "store"}) {
    if (lower.find(word) != std::string::npos) return 500;
  }
  return 400;
}

TurnOutcome run_session_turn_with_failover(const AppState& state, const TurnEnvironment& env,
                                           const SessionRecord& record,
                                           const std::vector<host::ResolvedProviderExecution>& executions,
                                           const EventSender& sender, std::optional<std::uint32_t> thinking,
                                           support::CancelFlag cancel) {
  if (executions.empty()) return TurnOutcome{record, tl::make_unexpected(std::string(api::kNoFailoverCandidates))};
  TurnContext turn{state, env, record.row.id, record.row.conversation_id, record.row.user_id, sender, cancel};

  // The workspace, its skills and the engine (configuration, tools, MCP
  // servers, the system prompt with its git snapshot) are made once for the
  // turn: a call that failed over changes only the provider client.
  // Its route made the folder already; made again here (asking again) only
  // where something took it away since.
  auto folder = make_turn_folder(env.hosted ? &state.store() : nullptr, env.workspaces, record.row.user_id,
                                 record.row.cwd, env.own_folder_name);
  if (!folder) return TurnOutcome{record, tl::make_unexpected(std::move(folder.error().message))};
  const std::filesystem::path workspace = std::move(*folder);
  auto held = hold_turn_folder(env, record.row.user_id, workspace);
  if (!held) return TurnOutcome{record, tl::make_unexpected(std::move(held.error()))};
  runtime::TurnRoots roots = turn_roots(env, workspace);
  roots.folder = std::move(*held);
  // The skills are looked for beneath the held folder too; the context's
  // guard hands the thread's hold back as it ends.
  support::hold_folder_on_thread(roots.folder);
  auto guard = runtime::enter_hosted_execution_context(hosted_context(state, env, roots, record.row.user_id));
  const auto allowed = hosted_safe_allowed_tools(env.hosted);
  auto engine = build_turn_engine(env, roots, executions.front(), allowed,
                                  build_system_prompt(roots, record.row.system_prompt));
  if (!engine) {
    SessionRecord failed = record;
    failed.row.model = executions.front().model;
    // The operator learns why as the client does: a server whose own
    // settings do not load fails every turn this way.
    const std::string reason = fmt::format("runtime state: {}", engine.error());
    std::fprintf(stderr, "[server] a turn of session `%s` cannot start: %s\n", record.row.id.c_str(), reason.c_str());
    return TurnOutcome{std::move(failed), tl::make_unexpected(reason)};
  }
  const TurnSetting setting{workspace, allowed, *engine};

  const host::FailoverNotify notify = [&](const api::FailoverAttempt& at, api::FailoverNotice notice) {
    turn.publish(StateEvent{executions[at.candidate_index].model, kProviderName, std::move(notice.phase),
                            std::move(notice.text)});
  };
  auto outcome = run_turn(turn, setting, record, executions, notify, thinking);
  if (outcome) return TurnOutcome{std::move(outcome->record), std::move(outcome->summary)};
  return TurnOutcome{std::move(outcome.error().record), tl::make_unexpected(std::move(outcome.error().message))};
}

tl::expected<runtime::TurnSummary, std::string> run_side_turn(
    const AppState& state, const TurnEnvironment& env, const SideTurn& side,
    const std::vector<host::ResolvedProviderExecution>& executions, const EventSender& sender,
    support::CancelFlag cancel) {
  if (executions.empty()) return tl::make_unexpected(std::string(api::kNoFailoverCandidates));
  auto held = hold_turn_folder(env, side.user_id, side.workspace);
  if (!held) return tl::make_unexpected(std::move(held.error()));
  runtime::TurnRoots roots = turn_roots(env, side.workspace);
  roots.folder = std::move(*held);
  runtime::HostedExecutionContext context;
  context.working_dir = side.workspace;
  context.roots = roots;
  context.config_home = env.config_home;
  context.visible_skills = side.visible_skills;
  context.managed_home = roots.managed_home;
  context.hosted = env.hosted;
  context.confine_commands = true;
  if (env.hosted) {
    context.tenant_key = tenant_key(state, side.user_id);
    context.create_door = create_door(state, side.user_id, side.workspace);
  }
  auto guard = runtime::enter_hosted_execution_context(context);

  std::vector<std::string> prompt = build_system_prompt(roots, std::nullopt);
  prompt.insert(prompt.end(), side.extra_system_prompt.begin(), side.extra_system_prompt.end());
  auto engine = build_turn_engine(env, roots, executions.front(), {}, std::move(prompt));
  if (!engine) return tl::make_unexpected(std::move(engine.error()));
  // The set depends on what the registry holds (plugin tools included), so
  // it is chosen once the registry is built.
  std::set<std::string> allowed;
  if (side.choose_tools) {
    auto chosen = side.choose_tools(engine->registry);
    if (!chosen) return tl::make_unexpected(std::move(chosen.error()));
    allowed = std::move(*chosen);
  }
  engine->allowed_tools = allowed;

  TurnContext turn{state, env, side.session_id, side.conversation_id, side.user_id, sender, std::move(cancel), false};
  auto loop = std::make_shared<runtime::loop_detection::SharedLoopDetector>(
      runtime::loop_detection::LoopLimits{side.loop_content_threshold, side.max_model_calls});
  ServerToolExecutor executor(turn, *engine, side.workspace, std::move(allowed), loop);
  const host::AttemptClientMaker make_client = [&](const host::ResolvedProviderExecution& execution,
                                                   const api::FailoverAttempt&) {
    return std::make_unique<ServerApiClient>(turn, execution.client, attempt_request(*engine, execution, side.thinking),
                                             loop);
  };
  return host::run_turn_with_failover(
      executions, host::FailoverWording::Server, nullptr, make_client,
      [&](host::FailoverTurnClient& client) -> tl::expected<runtime::TurnSummary, std::string> {
        runtime::Session session;
        session.messages.push_back(side.user_message);
        auto conversation = engine->start_conversation(std::move(session), client, executor);
        conversation.with_max_iterations(kMaxIterations);
        auto summary = conversation.continue_turn(nullptr);
        if (!summary) return tl::make_unexpected(std::move(summary.error().message));
        return std::move(*summary);
      },
      loop);
}

TurnRuntime::TurnRuntime(TurnEnvironment env, std::size_t workers, std::size_t max_waiting)
    : env_(std::move(env)), queue_(std::make_unique<TenantQueue>(workers, env_.hosted, max_waiting)) {}

TurnRuntime::~TurnRuntime() {
  stopping_.cancel();
  queue_.reset();
}

tl::expected<std::uint64_t, QueueRefusal> TurnRuntime::submit(std::string tenant, std::function<void()> task,
                                                              support::CancelFlag cancel) const {
  return queue_->submit(std::move(tenant), std::move(task), std::move(cancel));
}

Response queue_refusal_response(QueueRefusal refusal) {
  return refusal == QueueRefusal::kFull ? queue_full_response() : error_response(503, "the server is shutting down");
}

std::uint64_t TurnRuntime::fill(TenantQueue::Place place, std::function<void()> task, support::CancelFlag cancel) const {
  return queue_->submit(std::move(place), std::move(task), std::move(cancel));
}

Response queue_full_response() {
  return too_many_requests("too many requests waiting for a turn worker; try again later", kQueueFullRetryAfter);
}

tl::expected<TenantQueue::Place, QueueRefusal> TurnRuntime::reserve(std::string tenant) const {
  return queue_->reserve(std::move(tenant));
}

bool TurnRuntime::withdraw(std::uint64_t ticket) const { return queue_->withdraw(ticket); }

SessionHold claim_session(const AppState& state, std::string session_id, SessionOrigin origin) {
  SessionTurn turn{std::move(session_id), support::CancelFlag(), support::next_id()};
  if (!state.mark_running(turn.session_id, turn.entry)) return nullptr;
  // A cancel meant for an earlier turn must not refuse this one's tools.
  if (origin == SessionOrigin::kExisting) state.clear_cancelled(turn.session_id);
  state.register_turn(turn.session_id, turn.cancel, turn.entry);
  // A cancel or delete that came in between found no turn to stop: this
  // one stops, and leaves the turn tasks so that its queue place is given
  // back as soon as it is queued rather than when a worker frees up.
  if (state.is_cancelled(turn.session_id) || !state.holds_running(turn.session_id, turn.entry)) {
    turn.cancel.cancel();
    state.forget_turn(turn.session_id, turn.entry);
  }
  return SessionHold(new SessionTurn(std::move(turn)), [state](const SessionTurn* held) {
    release_session(state, *held);
    delete held;
  });
}

void release_session(const AppState& state, const SessionTurn& turn) {
  state.forget_turn(turn.session_id, turn.entry);
  state.release_running(turn.session_id, turn.entry);
}

void queue_session_turn(const AppState& state, const std::shared_ptr<TurnRuntime>& turns, TenantQueue::Place place,
                        const SessionTurn& turn, std::function<void()> task) {
  const auto ticket = turns->fill(std::move(place), std::move(task), turn.cancel);
  state.set_turn_withdraw(turn.session_id, turn.entry, [queue = std::weak_ptr<TurnRuntime>(turns), ticket] {
    if (auto held = queue.lock()) held->withdraw(ticket);
  });
}

}  // namespace server
