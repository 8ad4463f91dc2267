#include "repl/live_cli.hpp"

#include <unistd.h>

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_paths.hpp"
#include "engine/compact.hpp"
#include "engine/prompt.hpp"
#include "render/spinner.hpp"
#include "render/terminal_renderer.hpp"
#include "repl/records.hpp"
#include "repl/model_client.hpp"
#include "repl/raw_mode.hpp"
#include "repl/reports.hpp"
#include "repl/tool_executor.hpp"
#include "support/interrupt.hpp"
#include "support/json_write.hpp"

namespace tarvik {
namespace {

tl::unexpected<ReplError> fail(std::string message) { return tl::make_unexpected(ReplError{std::move(message)}); }

// The model client and tool executor of a runtime over `engine` (which
// outlives them).
void make_turn_parts(ReplRuntime& runtime, const RuntimeSpec& spec) {
  RuntimeClientOptions options;
  options.model = spec.model;
  if (spec.enable_tools) options.tools = runtime.engine.tool_definitions();
  options.enable_tools = spec.enable_tools;
  options.emit_output = spec.emit_output;
  options.out = spec.out;
  options.no_color = spec.no_color;
  options.progress = spec.progress;
  options.spinner_line = spec.spinner_line;
  options.plain = spec.plain;
  runtime.client = std::make_unique<DefaultRuntimeClient>(runtime.engine.provider, std::move(options));
  // With plain output the tool results are shown beside the answer, not in it.
  std::FILE* results = spec.plain ? spec.plain->activity : spec.out;
  runtime.executor = std::make_unique<CliToolExecutor>(runtime.engine.registry, spec.allowed_tools,
                                                       spec.emit_output && results != nullptr, results);
}

// Whether the turn's client or executor printed anything: a text or a tool
// call in the turn's replies.
bool wrote_reply(const runtime::TurnSummary& summary) {
  for (const auto& message : summary.assistant_messages) {
    for (const auto& block : message.blocks) {
      if (const auto* text = std::get_if<runtime::TextBlock>(&block)) {
        if (!text->text.empty()) return true;
      } else if (std::holds_alternative<runtime::ToolUseBlock>(block)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

ReplResult<std::unique_ptr<ReplRuntime>> build_runtime(const std::filesystem::path& cwd, RuntimeSpec spec) {
  host::EngineOptions options;
  options.cwd = cwd;
  options.model = spec.model;
  options.allowed_tools = spec.allowed_tools;
  options.permission_mode = spec.permission_mode;
  options.system_prompt = std::move(spec.system_prompt);
  options.today = std::move(spec.today);
  options.os_name = spec.os_name;
  options.os_version = spec.os_version;
  options.executable = spec.executable;
  // The REPL offers the built-in and plugin tools only: MCP servers are not
  // started for its runtimes, which a model or mode switch rebuilds.
  options.start_mcp_servers = false;
  options.plugins_from_settings = true;
  auto engine = host::build_engine(options);
  if (!engine) return fail(engine.error().message);

  auto runtime = std::make_unique<ReplRuntime>(ReplRuntime{std::move(*engine), nullptr, nullptr, std::nullopt});
  make_turn_parts(*runtime, spec);
  runtime->conversation.emplace(runtime->engine.start_conversation(std::move(spec.session), *runtime->client,
                                                                   *runtime->executor));
  return runtime;
}

std::string final_assistant_text(const std::vector<runtime::ConversationMessage>& messages) {
  std::string text;
  if (messages.empty()) return text;
  for (const auto& block : messages.back().blocks) {
    if (const auto* part = std::get_if<runtime::TextBlock>(&block)) text += part->text;
  }
  return text;
}

runtime::TokenUsage turn_usage(const runtime::TurnSummary& summary) {
  runtime::TokenUsage total;
  for (const auto& message : summary.assistant_messages) {
    if (message.usage) total = runtime::add_usage(total, *message.usage);
  }
  return total;
}

support::JsonPieces turn_summary_pieces(const runtime::TurnSummary& summary, const std::string& model) {
  // Written straight from the turn's records, each object's keys in
  // ascending order: a tool's answer of megabytes is viewed and escaped
  // only as the line is written, not copied into the line or a document.
  support::JsonPieces out;
  const auto str = [&out](std::string_view text) { out.string(text); };
  const auto number = [&out](std::uint64_t value) { out += std::to_string(value); };
  out += "{\"iterations\":";
  number(summary.iterations);
  out += ",\"message\":";
  str(final_assistant_text(summary.assistant_messages));
  out += ",\"model\":";
  str(model);
  out += ",\"tool_results\":[";
  const char* comma = "";
  for (const auto& message : summary.tool_results) {
    for (const auto& block : message.blocks) {
      const auto* result = std::get_if<runtime::ToolResultBlock>(&block);
      if (result == nullptr) continue;
      out += comma;
      comma = ",";
      out += result->is_error ? "{\"is_error\":true" : "{\"is_error\":false";
      out += ",\"output\":";
      out.viewed_string(result->output.view());
      out += ",\"tool_name\":";
      str(result->tool_name);
      out += ",\"tool_use_id\":";
      str(result->tool_use_id);
      out += '}';
    }
  }
  out += "],\"tool_uses\":[";
  comma = "";
  for (const auto& message : summary.assistant_messages) {
    for (const auto& block : message.blocks) {
      const auto* use = std::get_if<runtime::ToolUseBlock>(&block);
      if (use == nullptr) continue;
      out += comma;
      comma = ",";
      out += "{\"id\":";
      str(use->id);
      out += ",\"input\":";
      str(use->input);
      out += ",\"name\":";
      str(use->name);
      out += '}';
    }
  }
  const auto usage = turn_usage(summary);
  out += "],\"usage\":{\"cache_creation_input_tokens\":";
  number(usage.cache_creation_input_tokens);
  out += ",\"cache_read_input_tokens\":";
  number(usage.cache_read_input_tokens);
  out += ",\"input_tokens\":";
  number(usage.input_tokens);
  out += ",\"output_tokens\":";
  number(usage.output_tokens);
  out += "}}";
  return out;
}

std::string turn_summary_json(const runtime::TurnSummary& summary, const std::string& model) {
  return turn_summary_pieces(summary, model).join();
}

LiveCli::LiveCli(ReplOptions options, std::vector<std::string> system_prompt, SessionHandle session,
                 std::unique_ptr<ReplRuntime> runtime)
    : options_(std::move(options)),
      system_prompt_(std::move(system_prompt)),
      session_(std::move(session)),
      runtime_(std::move(runtime)) {
  if (options_.plain_output) plain_ = PlainOutput{options_.err};
}

ReplResult<LiveCli> LiveCli::create(ReplOptions options) {
  if (!options.now_millis) options.now_millis = [] { return std::int64_t{0}; };
  if (!options.now_seconds) options.now_seconds = [] { return std::int64_t{0}; };
  auto handle = create_managed_session_handle(options.cwd, options.now_millis());
  if (!handle) return fail(handle.error().message);

  // The first runtime is built from the same spec as every later rebuild,
  // so nothing a rebuild passes on is missing until the first switch; it
  // builds the system prompt, which every rebuild then keeps.
  LiveCli cli(std::move(options), {}, std::move(*handle), nullptr);
  auto spec = cli.runtime_spec(runtime::Session{});
  spec.system_prompt.reset();
  auto runtime = build_runtime(cli.options_.cwd, std::move(spec));
  if (!runtime) return tl::make_unexpected(runtime.error());
  cli.runtime_ = std::move(*runtime);
  cli.system_prompt_ = cli.runtime_->engine.system_prompt;
  // Said once: the runtimes a model or mode switch rebuilds judge trust
  // again but stay quiet.
  if (const auto& trust = cli.runtime_->engine.trust; trust.state != runtime::TrustState::Trusted) {
    fmt::print(cli.options_.err, "[repl] {}\n", runtime::untrusted_workspace_notice(trust));
    std::fflush(cli.options_.err);
  }
  if (auto saved = cli.save_session(); !saved) return tl::make_unexpected(saved.error());
  return cli;
}

RuntimeSpec LiveCli::runtime_spec(runtime::Session session) const {
  RuntimeSpec spec;
  spec.session = std::move(session);
  spec.model = options_.model;
  spec.system_prompt = system_prompt_;
  spec.today = options_.today;
  spec.allowed_tools = options_.allowed_tools;
  spec.permission_mode = options_.permission_mode;
  spec.no_color = options_.no_color;
  spec.out = options_.out;
  spec.spinner_line = spinner_line_;
  spec.plain = plain_;
  spec.os_name = options_.os_name;
  spec.os_version = options_.os_version;
  spec.executable = options_.executable;
  return spec;
}

ReplResult<void> LiveCli::save_session() const {
  auto saved = save_session_file(options_.cwd, session_, runtime_->session());
  if (!saved) return fail(saved.error().message);
  return {};
}

ReplResult<void> LiveCli::reload_runtime_features() {
  auto rebuilt = build_runtime(options_.cwd, runtime_spec(runtime_->session()));
  if (!rebuilt) return tl::make_unexpected(rebuilt.error());
  runtime_ = std::move(*rebuilt);
  return save_session();
}

// The log counts this turn's own tokens: the runtime's cumulative totals
// would count every earlier turn again. Its failures never fail a turn.
void LiveCli::log_turn_usage(const runtime::TurnSummary& summary) const {
  if (auto sessions = open_sessions_folder(options_.cwd)) {
    const auto usage = turn_usage(summary);
    (void)record_turn_usage(*sessions, usage_day_key(options_.now_seconds()), options_.model, usage.input_tokens,
                            usage.output_tokens);
  }
}

// The turn with standard output a file or a pipe: the answer's text is all
// that is written there, and its last line ended.
ReplResult<void> LiveCli::run_plain_turn(const std::string& prompt) {
  CliPermissionPrompter prompter(options_.permission_mode, STDIN_FILENO, question_stream());
  plain_->open_line->store(false);
  auto summary = runtime_->turns().run_turn(prompt, &prompter);
  if (plain_->open_line->exchange(false)) {
    if (auto ended = render::write_and_flush(options_.out, "\n"); !ended) return fail(ended.error().message);
  }
  if (!summary && support::interrupt_raised()) return save_session();
  if (!summary) return failed_turn(summary.error().message);
  log_turn_usage(*summary);
  return save_session();
}

// A turn that fails after a tool ran has changed the workspace: the prompt,
// the call and its result stay in the session file, so the conversation
// says what happened. The turn's failure is still the answer.
ReplResult<void> LiveCli::failed_turn(std::string message) const {
  if (auto saved = save_session(); !saved) {
    message += fmt::format(" (the session could not be saved: {})", saved.error().message);
  }
  return fail(std::move(message));
}

ReplResult<void> LiveCli::run_turn(const std::string& prompt) {
  // Until the editor reads again, keys wait for it unechoed, as typed.
  input::HeldKeys held(STDIN_FILENO);
  if (plain_) return run_plain_turn(prompt);
  render::TerminalRenderer renderer(options_.no_color);
  render::Spinner spinner(options_.no_color);
  std::FILE* out = options_.out;
  if (auto drawn = spinner.tick("Tarvik is thinking...", renderer.color_theme(), out); !drawn) {
    return fail(drawn.error().message);
  }
  spinner_line_->store(true);
  CliPermissionPrompter prompter(options_.permission_mode, STDIN_FILENO, options_.out);
  auto summary = runtime_->turns().run_turn(prompt, &prompter);
  spinner_line_->store(false);
  if (!summary && support::interrupt_raised()) {
    if (auto shown = spinner.fail("Request cancelled", renderer.color_theme(), out); !shown) {
      return fail(shown.error().message);
    }
    return save_session();
  }
  if (!summary) {
    if (auto shown = spinner.fail("Request failed", renderer.color_theme(), out); !shown) {
      return fail(shown.error().message);
    }
    return failed_turn(summary.error().message);
  }
  // The reply reached the terminal while it streamed (or, without a stream,
  // as the client rendered the whole answer): it is not shown again here.
  // The spinner's last mark replaces the line the cursor is on, which is
  // the reply's last line when the reply did not end one; end it first.
  if (wrote_reply(*summary)) {
    if (auto ended = render::write_and_flush(out, "\n"); !ended) return fail(ended.error().message);
  }
  // Ctrl-C stopped the turn: what arrived stays in the conversation, which
  // is saved as after any turn, and the REPL goes back to its prompt.
  auto shown = support::interrupt_raised() ? spinner.fail("Request cancelled", renderer.color_theme(), out)
                                           : spinner.finish("Tarvik responded", renderer.color_theme(), out);
  if (!shown) return fail(shown.error().message);

  log_turn_usage(*summary);
  return save_session();
}

ReplResult<void> LiveCli::run_turn_with_output(const std::string& prompt, PromptOutput format) {
  if (format == PromptOutput::Text) return run_turn(prompt);
  auto spec = runtime_spec(runtime_->session());
  spec.emit_output = false;
  auto silent = build_runtime(options_.cwd, std::move(spec));
  if (!silent) return tl::make_unexpected(silent.error());
  CliPermissionPrompter prompter(options_.permission_mode, STDIN_FILENO, question_stream());
  auto summary = (*silent)->turns().run_turn(prompt, &prompter);
  runtime_ = std::move(*silent);
  if (!summary) return failed_turn(summary.error().message);
  if (auto saved = save_session(); !saved) return saved;
  // Written a slice at a time as it is escaped: the line may carry a
  // tool's answer of megabytes.
  const support::JsonPieces line = turn_summary_pieces(*summary, options_.model);
  const auto cursor = line.open();
  std::string slice(std::size_t{64} * 1024, '\0');
  for (;;) {
    const std::size_t got = cursor->read(slice.data(), slice.size() - 1);
    if (got < slice.size() - 1) {
      slice.resize(got);
      slice += '\n';
      if (auto written = render::write_and_flush(options_.out, slice); !written) return fail(written.error().message);
      return {};
    }
    if (auto written = render::write_and_flush(options_.out, std::string_view(slice.data(), got)); !written) {
      return fail(written.error().message);
    }
  }
}

ReplResult<void> LiveCli::print_status() {
  const auto& turns = runtime_->turns();
  const auto& usage = turns.usage();
  auto context = status_context(session_.path, options_.cwd, runtime::default_config_home(), options_.today,
                                runtime_->engine.trust.state == runtime::TrustState::Trusted);
  if (!context) return fail(context.error().message);
  StatusUsage facts;
  facts.latest = usage.latest_turn;
  facts.cumulative = usage.cumulative;
  facts.message_count = turns.session().messages.size();
  facts.estimated_tokens = runtime::estimate_session_tokens(turns.session());
  facts.turns = usage.turns;
  const std::string report =
      format_status_report(options_.model, facts, runtime::permission_mode_label(options_.permission_mode), *context) +
      "\n";
  if (auto written = render::write_and_flush(options_.out, report); !written) return fail(written.error().message);
  return {};
}

}  // namespace tarvik
