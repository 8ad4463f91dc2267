#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The structured result of a hosted skill run: a plan of steps, readable
// content, artifacts and a free data object. The model hands it over through
// the StructuredOutput tool, so it is outside input: the top level is lenient
// (a missing data or artifact list gets a default) but every record present
// must have its required members with the right JSON types.
//
// JSON values kept inside (the data members, an artifact's content) are held
// as compact JSON text, so this header stays free of the JSON library.
namespace server {

struct HostedSkillPlanStep {
  std::string id;
  std::string title;
  std::string action;
  std::string skill;
  /// The member of the envelope's data that holds this step's data; it need
  /// not exist.
  std::string data_key;

  friend bool operator==(const HostedSkillPlanStep&, const HostedSkillPlanStep&) = default;
};

struct HostedSkillPlan {
  std::vector<HostedSkillPlanStep> steps;

  friend bool operator==(const HostedSkillPlan&, const HostedSkillPlan&) = default;
};

struct HostedSkillContent {
  std::string markdown;
  std::optional<std::string> summary;

  friend bool operator==(const HostedSkillContent&, const HostedSkillContent&) = default;
};

struct HostedSkillArtifact {
  std::string id;
  std::string kind;
  std::string title;
  std::string mime_type;
  std::optional<std::string> uri;
  /// Any JSON value but null, as compact JSON text.
  std::optional<std::string> content;
  std::optional<std::string> filename;
  std::optional<std::string> encoding;
  std::optional<std::string> data;

  friend bool operator==(const HostedSkillArtifact&, const HostedSkillArtifact&) = default;
};

/// Member name to compact JSON text, in byte order of the names.
using SkillDataObject = std::map<std::string, std::string>;

struct HostedSkillEnvelope {
  HostedSkillContent content;
  HostedSkillPlan plan;
  SkillDataObject data;
  std::vector<HostedSkillArtifact> artifacts;

  friend bool operator==(const HostedSkillEnvelope&, const HostedSkillEnvelope&) = default;
};

/// The envelope `value` holds; none when it is not one. Each record may be
/// an object (by its keys, others ignored) or an array holding every member
/// in record order (an optional one as null); a missing `data` or a `data`
/// that is not an object is the empty object, a missing `artifacts` the
/// empty list. Why a value is refused is not reported.
std::optional<HostedSkillEnvelope> validate_envelope(const nlohmann::json& value);

/// One artifact record read by the same rules; none when it does not read.
std::optional<HostedSkillArtifact> read_artifact(const nlohmann::json& value);

// Writing back. The direct forms keep each record's member order (for a
// response body); optional members without a value are left out, never
// written as null.

nlohmann::ordered_json plan_to_json(const HostedSkillPlan& plan);
nlohmann::ordered_json content_to_json(const HostedSkillContent& content);
nlohmann::ordered_json artifact_to_json(const HostedSkillArtifact& artifact);
/// The members in byte order of their names.
nlohmann::ordered_json data_to_json(const SkillDataObject& data);

/// The envelope as a generic JSON value: every object's members in byte
/// order of their names (`artifacts`, `content`, `data`, `plan`), with the
/// same omissions as the direct forms.
nlohmann::json envelope_to_value(const HostedSkillEnvelope& envelope);

}  // namespace server
