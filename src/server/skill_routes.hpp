#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "server/http.hpp"
#include "server/router.hpp"
#include "server/state.hpp"

namespace server {

class TurnRuntime;

/// The upload of a PUT /v1/skills/{name} form: the first part named
/// "skill_md" or "bundle", whole.
struct SkillUploadForm {
  std::string field;
  /// The part's file name, or "skill.zip" / "SKILL.md" after the field.
  std::string file_name;
  std::string content;
};

/// Reads the request's form up to and through that part; parts after it are
/// not looked at. Errors are the route's 400 answers.
tl::expected<SkillUploadForm, Response> read_skill_upload_form(const Request& request);

/// GET /v1/skills, GET /v1/skills/{name}, POST /v1/skills/match and
/// PUT /v1/skills/{name}: the caller's hosted skill catalogue, ranking
/// against a query, and uploads, stored under `config_home`. A hosted
/// server reads a request's `cwd` inside the caller's own workspace. A
/// ranking that asks the model runs on the caller's turn workers (`turns`),
/// holding no request thread while it waits.
void add_skill_catalog_routes(Router& router, const AppState& state, const std::filesystem::path& config_home,
                              bool hosted, std::shared_ptr<TurnRuntime> turns);

}  // namespace server
