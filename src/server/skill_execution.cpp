#include "server/skill_execution.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "discovery/skills.hpp"
#include "server/auth.hpp"
#include "server/body.hpp"
#include "server/later.hpp"
#include "server/routes.hpp"
#include "server/sessions.hpp"
#include "server/skill_envelope.hpp"
#include "server/skill_output.hpp"
#include "server/skill_run.hpp"
#include "server/turn.hpp"
#include "support/utf8.hpp"

namespace server {

// Defined with the session routes, which decode images too.
support::DecodeStatus decode_json(support::JsonSource& src, ImageInput& out);

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* kProvider = "tarvik";
constexpr std::size_t kMatchLimit = 5;
constexpr std::size_t kMaxSelected = 3;
constexpr double kMinScore = 0.25;
constexpr double kMaxBelowTop = 0.15;

struct SkillExecuteRequest {
  std::string query;
  std::optional<std::string> cwd;
  std::optional<json> context;
  std::optional<std::string> mode;
  std::optional<std::string> output_format;
  std::optional<std::vector<ImageInput>> images;
};

struct SkillRunRequest {
  std::optional<std::string> query;
  std::optional<std::string> arguments;
  std::optional<std::string> cwd;
  std::optional<json> context;
  std::optional<std::string> mode;
  std::optional<std::string> output_format;
  std::optional<std::vector<ImageInput>> images;
};

support::DecodeStatus decode_json(support::JsonSource& src, SkillExecuteRequest& out) {
  return support::read_record(
      src, out, "SkillExecuteRequest", support::field("query", &SkillExecuteRequest::query),
      support::field("cwd", &SkillExecuteRequest::cwd), support::field("context", &SkillExecuteRequest::context),
      support::field("mode", &SkillExecuteRequest::mode),
      support::field("output_format", &SkillExecuteRequest::output_format),
      support::field("images", &SkillExecuteRequest::images));
}

support::DecodeStatus decode_json(support::JsonSource& src, SkillRunRequest& out) {
  return support::read_record(
      src, out, "SkillRunRequest", support::field("query", &SkillRunRequest::query),
      support::field("arguments", &SkillRunRequest::arguments), support::field("cwd", &SkillRunRequest::cwd),
      support::field("context", &SkillRunRequest::context), support::field("mode", &SkillRunRequest::mode),
      support::field("output_format", &SkillRunRequest::output_format),
      support::field("images", &SkillRunRequest::images));
}

Response json_ok(const ordered& body) {
  return json_response(200, body.dump(-1, ' ', false, ordered::error_handler_t::replace));
}

bool blank(std::string_view text) { return support::trim_unicode(text).empty(); }

/// "quick" for the five letters in any ASCII case, untrimmed; else "deep".
std::string normalize_execution_mode(const std::optional<std::string>& mode) {
  return mode && mode->size() == 5 && support::ascii_lower(*mode) == "quick" ? "quick" : "deep";
}

std::string matches_array_text(const std::vector<HostedSkillMatch>& matches) {
  std::string out = "[";
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) out += ",";
    out += hosted_skill_match_json(matches[i]);
  }
  out += "]";
  return out;
}

std::string context_part(const std::optional<json>& context) {
  if (!context || context->is_null()) return {};
  return "\nContext:\n```json\n" + indented_context(*context) + "\n```";
}

// What one execution is asked to do, once its skills are chosen.
struct ExecutionInputs {
  std::string query;
  std::vector<HostedSkillCatalogEntry> entries;
  std::vector<HostedSkillCatalogEntry> selected;
  std::vector<HostedSkillMatch> matches;
  fs::path workspace;
  std::string working_dir;
  std::optional<std::string> mode;
  std::optional<std::string> output_format;
  std::optional<std::vector<ImageInput>> images;
  std::optional<json> context;
};

// The answer of both execution routes: the execution's identity and
// matches, then the merged result.
struct SkillExecuteResponse {
  std::string mode;
  std::string execution_id;
  std::string session_id;
  std::string conversation_id;
  std::vector<HostedSkillMatch> matches;
  std::vector<std::string> selected_skills;
  SkillExecuteResponseDraft result;
};

// A deep run's merged result, completed with the execution's identity. The
// execution is the session, so both ids are the session's.
SkillExecuteResponse with_metadata(SkillExecuteResponseDraft draft, const std::string& session_id,
                                   const std::string& conversation_id, std::vector<HostedSkillMatch> matches,
                                   std::vector<std::string> selected_skills) {
  return SkillExecuteResponse{"deep",          session_id,
                              session_id,      conversation_id,
                              std::move(matches), std::move(selected_skills),
                              std::move(draft)};
}

ordered response_to_json(const SkillExecuteResponse& response) {
  const SkillExecuteResponseDraft& result = response.result;
  ordered body = ordered::object();
  body["mode"] = response.mode;
  body["execution_id"] = response.execution_id;
  body["session_id"] = response.session_id;
  body["conversation_id"] = response.conversation_id;
  body["matches"] = ordered::parse(matches_array_text(response.matches));
  body["selected_skills"] = response.selected_skills;
  body["content"] = content_to_json(result.content);
  body["plan"] = plan_to_json(result.plan);
  body["data"] = data_to_json(result.data);
  ordered artifacts = ordered::array();
  for (const auto& artifact : result.artifacts) artifacts.push_back(artifact_to_json(artifact));
  body["artifacts"] = std::move(artifacts);
  ordered usage = ordered::object();
  usage["input_tokens"] = result.usage.input_tokens;
  usage["output_tokens"] = result.usage.output_tokens;
  usage["total_tokens"] = result.usage.total_tokens;
  usage["estimated_cost_usd"] = nullptr;
  body["usage"] = std::move(usage);
  body["status"] = result.status;
  body["errors"] = result.errors;
  return body;
}

// An execution under way: its session and channel, and what its answer
// repeats of the request.
struct Execution {
  std::string mode;
  SessionRecord record;
  EventSender sender;
  std::vector<HostedSkillMatch> matches;
  std::vector<std::string> selected_names;

  const std::string& id() const { return record.row.id; }
  void publish(SessionEventBody body) const {
    sender->publish(SessionEvent{record.row.id, record.row.conversation_id, std::move(body)});
  }
};

// The model an execution's session records: the first selected skill's.
std::string execution_model(const ExecutionInputs& in) {
  const std::optional<std::string> declared =
      in.selected.empty() ? std::nullopt : in.selected.front().definition.model;
  return resolve_effective_model(declared, std::nullopt);
}

// The user's message of an execution: its query and images; none when
// both are empty.
std::optional<runtime::ConversationMessage> query_message(const std::string& query,
                                                          const std::optional<std::vector<ImageInput>>& images) {
  const bool has_images = images && !images->empty();
  if (!has_images && blank(query)) return std::nullopt;
  runtime::ConversationMessage message;
  message.role = runtime::MessageRole::User;
  if (!blank(query)) message.blocks.emplace_back(runtime::TextBlock{query});
  if (has_images) {
    for (const auto& image : *images) message.blocks.emplace_back(runtime::ImageBlock{image.media_type, image.data});
  }
  return message;
}

// The execution's new session, stored with its query, and its channel.
// Both are asked of the tenant's room before any model is called (the
// ranking's included): refused, the session made for it goes and nothing
// is stored.
tl::expected<Execution, server_store::Error> create_execution(const AppState& state, const std::string& user_id,
                                                              const std::string& working_dir,
                                                              const std::optional<std::string>& mode,
                                                              const std::string& model, const std::string& query,
                                                              const std::optional<std::vector<ImageInput>>& images) {
  Execution ex;
  ex.mode = normalize_execution_mode(mode);
  auto created = create_session(state.store(), user_id, CreateSessionRequest{model, std::nullopt, working_dir, std::nullopt},
                                model, working_dir);
  if (!created) return tl::make_unexpected(created.error());
  ex.record = std::move(*created);
  if (auto message = query_message(query, images)) {
    ex.record.session.messages.push_back(std::move(*message));
    auto stored = update_session(state.store(), ex.record);
    if (!stored || !*stored) {
      (void)state.store().delete_session(user_id, ex.record.row.id);
      if (!stored) return tl::make_unexpected(stored.error());
      return tl::make_unexpected(server_store::Error{fmt::format("session `{}` not found", ex.record.row.id)});
    }
  }
  ex.sender = state.broadcaster_for(ex.id());
  return ex;
}

// The execution's first events, once its skills are chosen: what every
// execution does before its skills run.
void announce_execution(Execution& ex, ExecutionInputs& in) {
  ex.record.row.model = execution_model(in);
  ex.publish(SnapshotEvent{ex.record.session, ex.record.row.model, kProvider, ex.record.row.cwd, "running"});
  ex.matches = mark_selected_matches(std::move(in.matches), in.selected);
  ex.publish(SkillMatchEvent{matches_array_text(ex.matches)});
  for (const auto& entry : in.selected) ex.selected_names.push_back(entry.definition.name);
}

// Stores the session as the execution left it and tells its watchers. An
// outcome refused for room takes the execution's session with it: a
// refusal stores nothing.
tl::expected<SkillExecuteResponse, server_store::Error> finish_execution(const AppState& state, Execution& ex,
                                                                         SkillExecuteResponse response) {
  const std::string& status = response.result.status;
  ex.record.row.status = status;
  ex.record.row.updated_at = server_store::now_millis();
  // A session the caller deleted while its skills ran stays deleted.
  if (auto stored = update_session(state.store(), ex.record); !stored) {
    if (stored.error().kind == server_store::ErrorKind::kNoRoom) {
      (void)state.store().delete_session(ex.record.row.user_id, ex.id());
    }
    return tl::make_unexpected(std::move(stored.error()));
  }
  ex.publish(MessageEvent{ex.record.session.messages.back()});
  ex.publish(StateEvent{ex.record.row.model, kProvider, status, fmt::format("mode `{}`", ex.mode)});
  return response;
}

Response answer_of(const tl::expected<SkillExecuteResponse, server_store::Error>& response) {
  if (!response) return store_error_response(response.error());
  return json_ok(response_to_json(*response));
}

// Quick mode: each selected skill's blueprint, no model call. A blueprint
// names its skill's folder where the skill asks for it, which for a hosted
// tenant is told in its own terms.
Response run_quick(const AppState& state, const TurnEnvironment& env, Execution& ex, const ExecutionInputs& in) {
  SkillExecuteResponseDraft draft;
  if (in.selected.empty()) {
    draft.content = {"No matching skills were selected for execution.", "0 skills selected"};
  } else {
    auto [markdown, summary] = render_quick_blueprint(in.selected, in.query, in.context);
    if (env.hosted) markdown = tenant_visible_text(markdown, env.config_home, ex.record.row.user_id, env.managed_home);
    draft.content = {std::move(markdown), std::move(summary)};
  }
  runtime::ConversationMessage answer;
  answer.role = runtime::MessageRole::Assistant;
  answer.blocks.emplace_back(runtime::TextBlock{draft.content.markdown});
  ex.record.session.messages.push_back(std::move(answer));
  SkillExecuteResponse response{"quick", ex.id(), ex.id(), ex.record.row.conversation_id,
                                ex.matches, ex.selected_names, std::move(draft)};
  return answer_of(finish_execution(state, ex, std::move(response)));
}

DeepSkillRun deep_run_of(const Execution& ex, const std::string& user_id, ExecutionInputs in) {
  DeepSkillRun run;
  run.user_id = user_id;
  run.session_id = ex.id();
  run.conversation_id = ex.record.row.conversation_id;
  run.query = std::move(in.query);
  if (in.context && !in.context->is_null()) run.context = in.context->dump(-1, ' ', false, json::error_handler_t::replace);
  run.working_dir = std::move(in.working_dir);
  run.workspace = std::move(in.workspace);
  for (auto& entry : in.entries) {
    if (!entry.shadowed) run.visible_skills.push_back(std::move(entry.definition));
  }
  run.selected = std::move(in.selected);
  run.output_format = in.output_format.value_or("full");
  if (in.images) run.images = std::move(*in.images);
  return run;
}

// Deep mode, on the turn worker that runs it: every selected skill as a turn
// of its own. A cancel or delete of the session (which sets the turn's
// cancel flag) ends the skills' turns and the execution with them, without
// storing anything. The session is let go before the answer.
Response run_deep_here(const AppState& state, const TurnEnvironment& env, Execution& ex, const DeepSkillRun& run,
                       const SessionTurn& turn) {
  auto outcome = execute_selected_skills_blocking(state, env, run, ex.sender, turn.cancel);
  // The run stays registered until its outcome is stored, so a cancel or
  // delete meanwhile still reaches it.
  Response response;
  if (turn.cancel.is_cancelled()) {
    response = error_response(500, "cancelled by user");
  } else if (!outcome) {
    state.clear_cancelled(ex.id());
    response = error_response(500, outcome.error());
  } else {
    state.clear_cancelled(ex.id());
    ex.record.session.messages = std::move(outcome->second.conversation.messages);
    auto merged = with_metadata(std::move(outcome->first), ex.id(), ex.record.row.conversation_id, ex.matches,
                                ex.selected_names);
    response = answer_of(finish_execution(state, ex, std::move(merged)));
  }
  release_session(state, turn);
  return response;
}

std::shared_ptr<LaterAnswer> later_answer(support::CancelFlag cancel) {
  return std::make_shared<LaterAnswer>([cancel] {
    return error_response(500, cancel.is_cancelled() ? "cancelled by user"
                                                     : "task join error: the skill run ended without an outcome");
  });
}

// POST /v1/skills/execute: the skills that fit the query. Ranking may ask
// the model, so all but the request's reading runs on the caller's turn
// workers, and the answer is sent when the execution ends. The session is
// made, and runs, from before the execution waits in the queue, so that its
// cancel or delete takes the execution out of the queue.
Response execute_skills(const AppState& state, const std::shared_ptr<TurnRuntime>& turns, const Request& request) {
  auto user = authenticate(state, request);
  if (!user) return std::move(user.error());
  auto body = json_body<SkillExecuteRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_model_run_without_room(state.store(), turns->env().hosted, user->id, "/v1/skills/execute",
                                                   request.body.size())) {
    return std::move(*refused);
  }
  // The queue place before the session is made: refused, nothing is stored.
  auto place = turns->reserve(user->id);
  if (!place) return queue_refusal_response(place.error());
  const TurnRuntime* runtime = turns.get();
  auto folder = skill_workspace(state, runtime->env(), user->id, body->cwd);
  if (!folder) return error_response(folder.error().status, folder.error().message);
  auto [workspace, working_dir] = std::move(*folder);
  auto catalog = load_hosted_skill_catalog(runtime->env().config_home, user->id, workspace.string(),
                                           runtime->env().hosted, runtime->env().managed_skills);
  if (!catalog) return error_response(catalog.error().status, catalog.error().message);
  // The model is the chosen skill's, known once ranked.
  auto ex = create_execution(state, user->id, working_dir, body->mode, resolve_effective_model(std::nullopt, std::nullopt),
                             body->query, body->images);
  if (!ex) return store_error_response(ex.error());
  SessionHold hold = claim_session(state, ex->id(), SessionOrigin::kMadeForThisRun);
  if (!hold) return error_response(409, fmt::format("session `{}` already has a running turn", ex->id()));
  auto answer = later_answer(hold->cancel);
  auto task = [state, runtime, user_id = user->id, catalog = std::move(*catalog), body = std::move(*body),
               workspace = std::move(workspace), working_dir = std::move(working_dir), ex = std::move(*ex), hold,
               answer]() mutable {
    auto matches = rank_skills_for_query(state, user_id, catalog, body.query, kMatchLimit, std::string("rerank"));
    auto selected = select_skill_entries(catalog, matches);
    ExecutionInputs in{std::move(body.query),    std::move(catalog.entries), std::move(selected),
                       std::move(matches),       std::move(workspace),       std::move(working_dir),
                       std::move(body.mode),     std::move(body.output_format), std::move(body.images),
                       std::move(body.context)};
    if (hold->cancel.is_cancelled()) {
      release_session(state, *hold);
      return answer->send(error_response(500, "cancelled by user"));
    }
    announce_execution(ex, in);
    if (ex.mode == "quick") {
      Response response = run_quick(state, runtime->env(), ex, in);
      release_session(state, *hold);
      return answer->send(std::move(response));
    }
    const DeepSkillRun run = deep_run_of(ex, user_id, std::move(in));
    answer->send(run_deep_here(state, runtime->env(), ex, run, *hold));
  };
  queue_session_turn(state, turns, std::move(*place), *hold, std::move(task));
  return answer->placeholder();
}

// POST /v1/skills/{name}/run: the one skill named. A deep run waits for a
// turn worker in the caller's queue, holding no thread, and is answered when
// it ends; its session runs meanwhile.
Response run_named_skill(const AppState& state, const std::shared_ptr<TurnRuntime>& turns, const Request& request) {
  const std::string& name = request.params.at("name");
  auto user = authenticate(state, request);
  if (!user) return std::move(user.error());
  auto body = json_body<SkillRunRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused =
          refuse_model_run_without_room(state.store(), turns->env().hosted, user->id, "/v1/skills/{name}/run",
                                        request.body.size())) {
    return std::move(*refused);
  }
  // A deep run waits in the queue: its place is taken before its session is
  // made, so a refused run stores nothing.
  std::optional<TenantQueue::Place> place;
  if (normalize_execution_mode(body->mode) == "deep") {
    auto reserved = turns->reserve(user->id);
    if (!reserved) return queue_refusal_response(reserved.error());
    place.emplace(std::move(*reserved));
  }
  const TurnRuntime* runtime = turns.get();
  auto folder = skill_workspace(state, runtime->env(), user->id, body->cwd);
  if (!folder) return error_response(folder.error().status, folder.error().message);
  auto [workspace, working_dir] = std::move(*folder);
  auto catalog = load_hosted_skill_catalog(runtime->env().config_home, user->id, workspace.string(),
                                           runtime->env().hosted, runtime->env().managed_skills);
  if (!catalog) return error_response(catalog.error().status, catalog.error().message);
  const auto* entry = catalog->find_effective(name);
  if (!entry) return error_response(404, fmt::format("skill `{}` not found", name));
  std::string query = body->query ? *body->query : body->arguments.value_or("");
  std::vector<HostedSkillCatalogEntry> selected{*entry};
  ExecutionInputs in{std::move(query),
                     std::move(catalog->entries),
                     std::move(selected),
                     {},
                     std::move(workspace),
                     std::move(working_dir),
                     std::move(body->mode),
                     std::move(body->output_format),
                     std::move(body->images),
                     std::move(body->context)};
  auto ex = create_execution(state, user->id, in.working_dir, in.mode, execution_model(in), in.query, in.images);
  if (!ex) return store_error_response(ex.error());
  announce_execution(*ex, in);
  if (ex->mode == "quick") return run_quick(state, runtime->env(), *ex, in);

  SessionHold hold = claim_session(state, ex->id(), SessionOrigin::kMadeForThisRun);
  if (!hold) return error_response(409, fmt::format("session `{}` already has a running turn", ex->id()));
  auto answer = later_answer(hold->cancel);
  DeepSkillRun run = deep_run_of(*ex, user->id, std::move(in));
  auto task = [state, runtime, ex = std::move(*ex), run = std::move(run), hold, answer]() mutable {
    answer->send(run_deep_here(state, runtime->env(), ex, run, *hold));
  };
  // Cancelled or deleted while it waits for a worker: it leaves the queue.
  queue_session_turn(state, turns, std::move(*place), *hold, std::move(task));
  return answer->placeholder();
}

}  // namespace

tl::expected<std::pair<fs::path, std::string>, TurnFolderRefusal> skill_workspace(
    const AppState& state, const TurnEnvironment& env, std::string_view user_id,
    const std::optional<std::string>& cwd) {
  // Skills act for a tenant: a folder outside its workspace is never theirs
  // to work in, whatever the request names. The stored directory is relative
  // to the workspace, as the session routes read it, so a later turn of the
  // session works in the same place.
  auto root = make_turn_folder(env.hosted ? &state.store() : nullptr, env.workspaces, user_id, "");
  if (!root) return tl::make_unexpected(std::move(root.error()));
  auto inside = folder_inside_workspace(*root, cwd);
  return inside ? std::move(*inside) : std::pair<fs::path, std::string>{*root, "/"};
}

std::vector<HostedSkillCatalogEntry> select_skill_entries(const HostedSkillCatalog& catalog,
                                                          const std::vector<HostedSkillMatch>& matches) {
  std::vector<HostedSkillCatalogEntry> selected;
  if (matches.empty()) return selected;
  const double top = matches.front().score;
  std::size_t places = 0;
  for (const auto& match : matches) {
    if (places == kMaxSelected) break;
    if (match.score < kMinScore || top - match.score > kMaxBelowTop) continue;
    ++places;
    if (const auto* entry = catalog.find_effective(match.name)) selected.push_back(*entry);
  }
  return selected;
}

std::pair<std::string, std::string> render_quick_blueprint(const std::vector<HostedSkillCatalogEntry>& selected,
                                                           std::string_view query,
                                                           const std::optional<json>& context) {
  std::vector<std::string> blocks;
  const std::string context_text = context_part(context);
  for (const auto& entry : selected) {
    const auto& skill = entry.definition;
    const std::string description = blank(skill.description) ? std::string("(no description)") : skill.description;
    const std::string blueprint(support::trim_unicode(runtime::execute_skill(skill, query)));
    blocks.push_back(fmt::format("## {}\n\nScope: `{}`\n\nDescription: {}\n\nAllowed tools: `{}`\n\nBlueprint:\n```md\n{}\n```{}",
                                 skill.name, hosted_skill_scope_text(entry.scope), description,
                                 skill.allowed_tools.value_or("hosted_default"), blueprint, context_text));
  }
  return {fmt::format("{}", fmt::join(blocks, "\n\n")), fmt::format("{} skill blueprints generated", selected.size())};
}

void add_skill_execution_routes(Router& router, const AppState& state, const RouteOptions& options) {
  // The handlers hold the runtime, whose pool runs the deep runs they wait
  // for; destroying it joins them.
  const std::shared_ptr<TurnRuntime> turns = options.turns;
  router.add("POST", "/v1/skills/execute",
             [state, turns](const Request& request) { return execute_skills(state, turns, request); });
  router.add("POST", "/v1/skills/{name}/run",
             [state, turns](const Request& request) { return run_named_skill(state, turns, request); });
}

}  // namespace server
