#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/router.hpp"
#include "server/skill_catalog.hpp"
#include "server/skill_ranking.hpp"
#include "server/state.hpp"
#include "server/turn_folder.hpp"

// Running hosted skills on request: POST /v1/skills/execute picks the skills
// that fit a query, POST /v1/skills/{name}/run names one. Each execution is
// a new session of the caller's, with its progress on that session's event
// stream: in quick mode a blueprint of each skill's prompt (no model call),
// in deep mode a turn per skill (server/skill_run.hpp).
namespace server {

struct RouteOptions;
struct TurnEnvironment;

/// The two execution routes.
void add_skill_execution_routes(Router& router, const AppState& state, const RouteOptions& options);

/// Where a skill execution of `user_id` works, and the working directory its
/// session stores: the tenant's workspace ("/"), or the existing folder that
/// `cwd` names inside it ("/sub", leading slashes read as the workspace's
/// root). A `cwd` that names any other folder of the server (through "..",
/// or a link leading out) gives the workspace itself. The tenant's
/// workspace is made when missing, asked for first as a turn's folder is
/// (`make_turn_folder`); that refusal otherwise.
tl::expected<std::pair<std::filesystem::path, std::string>, TurnFolderRefusal> skill_workspace(
    const AppState& state, const TurnEnvironment& env, std::string_view user_id,
    const std::optional<std::string>& cwd);

/// The matches that count: at least 0.25 and at most 0.15 below the first
/// match's score, the first three of them; each names the catalogue's
/// effective entry of that name, and a name the catalogue lacks still takes
/// one of the three places.
std::vector<HostedSkillCatalogEntry> select_skill_entries(const HostedSkillCatalog& catalog,
                                                          const std::vector<HostedSkillMatch>& matches);

/// Each selected skill's prompt rendered for the query, with its scope,
/// description and allowed tools, as Markdown; and the summary line.
std::pair<std::string, std::string> render_quick_blueprint(const std::vector<HostedSkillCatalogEntry>& selected,
                                                           std::string_view query,
                                                           const std::optional<nlohmann::json>& context);

}  // namespace server
