/*
 * Serves the hosted skill catalogue over HTTP: listing it, showing one skill, ranking skills for a
 * query and taking uploads. Each handler authenticates the caller and loads the catalogue for that
 * user through catalog_of, which on a hosted server confines the requested folder to the tenant's
 * workspace; the skill records sent back pass through shown, which rewrites their paths. A match
 * that needs the model is queued on the turn workers, while other matches are answered at once. An
 * upload is read from the form, asks for disk room as it is stored, and is then looked up in a
 * newly loaded catalogue to build the answer.
 */
#include "server/skill_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/server_settings.hpp"
#include "server/auth.hpp"
#include "server/body.hpp"
#include "server/later.hpp"
#include "server/skill_catalog.hpp"
#include "server/skill_ranking.hpp"
#include "server/sessions.hpp"
#include "server/skill_upload.hpp"
#include "server/writing_routes.hpp"
#include "server/turn.hpp"
#include "support/utf8.hpp"

namespace server {

namespace {

constexpr std::size_t kDefaultMatchLimit = 5;

struct SkillMatchRequest {
  std::string query;
  std::optional<std::string> cwd;
  std::optional<nlohmann::json> context;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> strategy;
};

support::DecodeStatus decode_json(support::JsonSource& src, SkillMatchRequest& out) {
  return support::read_record(src, out, "SkillMatchRequest", support::field("query", &SkillMatchRequest::query),
                              support::field("cwd", &SkillMatchRequest::cwd),
                              support::field("context", &SkillMatchRequest::context),
                              support::field("limit", &SkillMatchRequest::limit),
                              support::field("strategy", &SkillMatchRequest::strategy));
}

// Any other value of view, or none, limits the answer to the effective entries.
bool wants_all(const Request& request) {
  const auto view = request.query_value("view");
  return view && support::ascii_lower(*view) == "all";
}

// The multipart refusal the framework gives before a handler looks at
// anything: a form needs its boundary to be read at all.
std::optional<Response> form_refusal(const Request& request) {
  const auto type = request.header("content-type");
  if (type) {
    const std::string lower = support::ascii_lower(*type);
    // Searching the lower-cased header accepts any spelling of the parameter's name. The 9 below
    // is the length of "boundary=", so at least one character has to follow it:
    // "multipart/form-data; boundary=x" passes, the same text without the x does not.
    const auto boundary = lower.find("boundary=");
    if (lower.starts_with("multipart/form-data") && boundary != std::string::npos &&
        boundary + 9 < lower.size() && request.read_form) {
      return std::nullopt;
    }
  }
  return text_response(400, "Expected a multipart/form-data request with a boundary");
}

Response json_text(int status, std::string body) { return json_response(status, std::move(body)); }

}  // namespace

tl::expected<SkillUploadForm, Response> read_skill_upload_form(const Request& request) {
  if (!request.read_form) return tl::make_unexpected(error_response(400, "invalid multipart body: not a form"));
  // The phase only moves forward, so the first part named skill_md or bundle is the one taken and
  // later ones are ignored. When the wanted part is the last of the form, the phase is still
  // Reading at the end, which is a success as long as the reader reported no failure.
  enum class Phase { Looking, Reading, Done } phase = Phase::Looking;
  SkillUploadForm upload;
  auto failed = request.read_form(
      [&](const FormPartHeader& part) {
        // The header of the next part is what shows that the wanted part is complete.
        if (phase == Phase::Reading) phase = Phase::Done;
        if (phase == Phase::Looking && (part.name == "skill_md" || part.name == "bundle")) {
          phase = Phase::Reading;
          upload.field = part.name;
          // A part sent without a file name gets one that fits its field.
          upload.file_name = part.filename.value_or(part.name == "bundle" ? "skill.zip" : "SKILL.md");
        }
        return true;
      },
      [&](std::string_view data) {
        // The content may come in several pieces, so it is appended; the data of other parts is
        // dropped.
        if (phase == Phase::Reading) upload.content.append(data);
        return true;
      });
  // What a failure means depends on the phase: before the field the form is unreadable, within it
  // the content may be cut short. After Done the upload is already complete, and a failure later
  // in the form is ignored.
  if (failed && phase == Phase::Looking) {
    return tl::make_unexpected(error_response(400, fmt::format("invalid multipart body: {}", *failed)));
  }
  if (failed && phase == Phase::Reading) {
    return tl::make_unexpected(error_response(400, fmt::format("failed to read upload field: {}", *failed)));
  }
  if (phase == Phase::Looking) {
    return tl::make_unexpected(error_response(400, "expected multipart field `skill_md` or `bundle`"));
  }
  return upload;
}

void add_skill_catalog_routes(Router& router, const AppState& state, const std::filesystem::path& home, bool hosted,
                              std::shared_ptr<TurnRuntime> turns) {
  // Many tenants share a hosted server: the folder a request names is taken
  // inside the caller's workspace, never another tenant's or the server's.
  std::shared_ptr<const ManagedSkills> managed = turns ? turns->env().managed_skills : nullptr;
  // The handlers run after this function has returned, so the lambdas hold copies of home, hosted
  // and managed, not references. On a server that is not hosted, the requested folder is used as
  // given.
  const auto catalog_of = [home, hosted, managed](const std::string& user_id, const std::optional<std::string>& cwd) {
    return load_hosted_skill_catalog(home, user_id, hosted ? tenant_catalog_cwd(home, user_id, cwd) : cwd, hosted,
                                     managed);
  };
  // A hosted tenant is told where a skill lives in its own terms.
  const auto shown = [home, hosted](const std::string& user_id, auto record) {
    // The record is taken by value, so rewriting its paths leaves the catalogue entry as it was.
    if (!hosted) return record;
    record.source = tenant_visible_text(record.source, home, user_id);
    // The lambda serves both the summary and the detail record; the check at compile time lets it
    // accept a type without a skill_dir member.
    if constexpr (requires { record.skill_dir; }) {
      if (record.skill_dir) record.skill_dir = tenant_visible_text(*record.skill_dir, home, user_id);
    }
    return record;
  };

  router.add("GET", "/v1/skills", [state, catalog_of, shown](const Request& request) {
    auto user = authenticate(state, request);
    if (!user) return std::move(user.error());
    auto catalog = catalog_of(user->id, request.query_value("cwd"));
    if (!catalog) return error_response(catalog.error().status, catalog.error().message);
    const bool all = wants_all(request);
    // The array is put together by hand because each entry arrives as finished JSON text.
    std::string body = "{\"skills\":[";
    bool first = true;
    for (const auto& entry : catalog->entries) {
      // Skipped before the comma is written, so a shadowed entry leaves no gap in the array.
      if (entry.shadowed && !all) continue;
      if (!first) body += ',';
      body += hosted_skill_summary_json(shown(user->id, summarize_entry(entry)));
      first = false;
    }
    body += "]}";
    return json_text(200, std::move(body));
  });

  router.add("GET", "/v1/skills/{name}", [state, catalog_of, shown](const Request& request) {
    const std::string& name = request.params.at("name");
    auto user = authenticate(state, request);
    if (!user) return std::move(user.error());
    auto catalog = catalog_of(user->id, request.query_value("cwd"));
    if (!catalog) return error_response(catalog.error().status, catalog.error().message);
    const HostedSkillCatalogEntry* entry = wants_all(request) ? catalog->find_any(name) : catalog->find_effective(name);
    if (!entry) return error_response(404, fmt::format("skill `{}` not found", name));
    return json_text(200, hosted_skill_detail_json(shown(user->id, detail_entry(*entry))));
  });

  router.add("POST", "/v1/skills/match", [state, catalog_of, turns](const Request& request) {
    auto user = authenticate(state, request);
    if (!user) return std::move(user.error());
    auto body = json_body<SkillMatchRequest>(request);
    if (!body) return std::move(body.error());
    auto catalog = catalog_of(user->id, body->cwd);
    if (!catalog) return error_response(catalog.error().status, catalog.error().message);
    // The minimum is taken in 64 bits before the cast, so a huge limit cannot wrap to a small one
    // where size_t is narrower. A limit of 0 passes here and is raised to 1 by
    // rank_skills_for_query.
    const std::size_t limit =
        body->limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*body->limit, SIZE_MAX)) : kDefaultMatchLimit;
    const bool asks_model = body->strategy && support::ascii_lower(*body->strategy) == "rerank";
    // The lexical ranking makes no model call and is answered on the spot. Without a turn runtime
    // there is no queue, so a rerank then runs on this thread as well.
    if (!asks_model || !turns) {
      auto matches = rank_skills_for_query(state, user->id, *catalog, body->query, limit, body->strategy);
      return json_text(200, skill_match_response_json(matches));
    }
    // The model may take its time: the ranking waits in the caller's queue
    // of the turn workers and answers from there.
    auto answer = std::make_shared<LaterAnswer>(
        [] { return error_response(500, "task join error: the ranking ended without an outcome"); });
    // The task can run after the handler has returned, so it owns all it uses: the catalogue,
    // query and strategy are moved in and must not be read from here on. The user id is copied, as
    // submit still needs it, and the answer is shared with the handler.
    auto task = [state, user_id = user->id, catalog = std::move(*catalog), query = std::move(body->query), limit,
                 strategy = std::move(body->strategy), answer] {
      auto matches = rank_skills_for_query(state, user_id, catalog, query, limit, strategy);
      answer->send(json_text(200, skill_match_response_json(matches)));
    };
    // A refused task will not send anything, so the refusal is answered directly in place of the
    // placeholder.
    if (auto queued = turns->submit(user->id, std::move(task)); !queued) {
      if (queued.error() == QueueRefusal::kFull) return queue_full_response();
      return error_response(500, "the server is shutting down");
    }
    return answer->placeholder();
  });

  router.add("PUT", "/v1/skills/{name}", [state, home, catalog_of, shown](const Request& request) {
    // The form is checked before the caller is authenticated, so a request without a usable
    // boundary gets 400 even when it carries no credentials.
    if (auto refused = form_refusal(request)) return std::move(*refused);
    const std::string& name = request.params.at("name");
    auto user = authenticate(state, request);
    if (!user) return std::move(user.error());
    auto upload = read_skill_upload_form(request);
    if (!upload) return std::move(upload.error());

    // What the upload takes on disk counts against the uploader's quota,
    // its part of the disk and the floor, asked (through the writers'
    // table) before any of it is written.
    // The room let in stays counted against the disk until the upload is
    // done, however often the disk's figure is read meanwhile.
    std::optional<server_store::Error> no_room;
    // The lambdas below capture this grant and no_room by reference, so both have to outlive the
    // store call that uses them.
    server_store::RoomGrant held;
    UploadRoom room;
    room.units = state.store().disk_space().value_or(server_store::DiskSpace{});
    room.ask = [&](const server_store::DiskUse& use) -> tl::expected<void, std::string> {
      auto allowed = ask_writer_room(state.store(), "skill upload", user->id, use);
      if (allowed) {
        held.merge(std::move(*allowed));
        return {};
      }
      // The store functions pass back only a text, so the full error is kept here for the answer
      // to use.
      no_room = allowed.error();
      return tl::make_unexpected(allowed.error().message);
    };
    room.give_back = [&](const server_store::DiskUse& use) {
      // Beyond what this upload was let in: a copy it replaced.
      const server_store::DiskUse beyond{use.bytes - std::min(use.bytes, held.held().bytes),
                                         use.inodes - std::min(use.inodes, held.held().inodes)};
      held.give_back(use);
      if (beyond.bytes > 0 || beyond.inodes > 0) state.store().give_back(user->id, beyond);
    };
    tl::expected<void, std::string> stored;
    // With an owner tenant set, that user alone may upload and the skill goes to the shared store;
    // otherwise each user's upload is stored under their own id. The refusal comes before anything
    // is stored.
    if (auto owner = runtime::server_owner_tenant()) {
      if (user->id != *owner) return error_response(403, "Only the server owner can upload skills on this instance.");
      stored = store_shared_skill(home, name, upload->file_name, upload->content, room);
    } else {
      stored = store_uploaded_skill(home, user->id, name, upload->file_name, upload->content, room);
    }
    // A refusal for lack of room is answered from the store's own error; other failures to store
    // the upload are reported as 400.
    if (!stored) return no_room ? store_error_response(*no_room) : error_response(400, stored.error());

    // Loaded only now so that it can include the new skill, and for the same cwd parameter the GET
    // routes take.
    auto catalog = catalog_of(user->id, request.query_value("cwd"));
    if (!catalog) return error_response(catalog.error().status, catalog.error().message);
    const HostedSkillCatalogEntry* entry = catalog->find_effective(name);
    // This is a 500 and not a 404 because storing has just succeeded: the name should be there,
    // and its absence is not the caller's mistake.
    if (!entry) return error_response(500, fmt::format("uploaded skill `{}` was not discoverable", name));
    return json_text(200, hosted_skill_detail_json(shown(user->id, detail_entry(*entry))));
  });
}

}  // namespace server
