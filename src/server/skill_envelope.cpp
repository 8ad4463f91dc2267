/*
 * Turns a parsed JSON value into a typed skill envelope, and an envelope back into JSON. On the
 * way in, validate_envelope splits the top-level object and hands its parts to small readers,
 * which look up members by name or by place and report a bad shape as nullopt, so one bad part
 * rejects the whole envelope. Free-form values, namely the data members and an artifact's content,
 * are held as compact JSON text and parsed again on the way out. The writers build
 * insertion-ordered objects, and envelope_to_value converts those to the name-sorted form. No
 * state is kept between calls apart from constant defaults.
 */
#include "server/skill_envelope.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace server {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// The replace handler swaps invalid UTF-8 for U+FFFD; with the default strict handler, dump would
// throw on such a string.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The member values of a record, in record order: by name from an object
// (nullptr for a missing member), by place from an array of exactly that
// many elements. None for any other value or length.
template <std::size_t N>
std::optional<std::array<const json*, N>> members_of(const json& value, const std::array<const char*, N>& names) {
  // The pointers lead into `value`, so they are good only while it lives unchanged.
  std::array<const json*, N> out{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      const auto found = value.find(names[i]);
      // Unknown members are ignored, and a missing one stays nullptr so that the reader of that
      // field decides whether it was required.
      out[i] = found == value.end() ? nullptr : &*found;
    }
    return out;
  }
  // The array form has no way to leave a member out: a step sent as four strings is refused, while
  // ["a","b","c","d","e"] gives id "a" and data_key "e".
  if (value.is_array() && value.size() == N) {
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  return std::nullopt;
}

// A missing member, a null and a non-string all fail alike; an empty string passes.
bool read_required(const json* value, std::string& out) {
  if (!value || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Null stands for no value, as an omitted member does.
bool read_optional(const json* value, std::optional<std::string>& out) {
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

std::optional<HostedSkillPlanStep> read_step(const json& value) {
  // The order here fixes both the places in the array form and the indexes used below, so names
  // and indexes must change together.
  static constexpr std::array<const char*, 5> kNames{"id", "title", "action", "skill", "data_key"};
  const auto members = members_of(value, kNames);
  if (!members) return std::nullopt;
  HostedSkillPlanStep step;
  if (!read_required((*members)[0], step.id) || !read_required((*members)[1], step.title) ||
      !read_required((*members)[2], step.action) || !read_required((*members)[3], step.skill) ||
      !read_required((*members)[4], step.data_key)) {
    return std::nullopt;
  }
  return step;
}

std::optional<HostedSkillPlan> read_plan(const json& value) {
  static constexpr std::array<const char*, 1> kNames{"steps"};
  const auto members = members_of(value, kNames);
  if (!members) return std::nullopt;
  const json* steps = (*members)[0];
  // An empty array passes and gives a plan without steps, but a missing `steps` does not.
  if (!steps || !steps->is_array()) return std::nullopt;
  HostedSkillPlan plan;
  for (const auto& item : *steps) {
    auto step = read_step(item);
    if (!step) return std::nullopt;
    plan.steps.push_back(std::move(*step));
  }
  return plan;
}

std::optional<HostedSkillContent> read_content(const json& value) {
  static constexpr std::array<const char*, 2> kNames{"markdown", "summary"};
  const auto members = members_of(value, kNames);
  if (!members) return std::nullopt;
  HostedSkillContent content;
  if (!read_required((*members)[0], content.markdown) || !read_optional((*members)[1], content.summary)) {
    return std::nullopt;
  }
  return content;
}

// A member of the top level, or the default when it is missing.
const json& member_or(const json& object, const char* name, const json& fallback) {
  // Gives a reference to the member or to `fallback` itself, so the fallback must outlive the
  // result. A member that is present but null is returned as null, not replaced.
  const auto found = object.find(name);
  return found == object.end() ? fallback : *found;
}

}  // namespace

std::optional<HostedSkillArtifact> read_artifact(const json& value) {
  static constexpr std::array<const char*, 9> kNames{"id",      "kind",     "title",    "mime_type", "uri",
                                                     "content", "filename", "encoding", "data"};
  const auto members = members_of(value, kNames);
  if (!members) return std::nullopt;
  const auto& m = *members;
  HostedSkillArtifact artifact;
  if (!read_required(m[0], artifact.id) || !read_required(m[1], artifact.kind) || !read_required(m[2], artifact.title) ||
      !read_required(m[3], artifact.mime_type) || !read_optional(m[4], artifact.uri) ||
      !read_optional(m[6], artifact.filename) || !read_optional(m[7], artifact.encoding) ||
      !read_optional(m[8], artifact.data)) {
    return std::nullopt;
  }
  // Content may be any JSON type, so it is kept as text: {"b":1,"a":2} is stored as {"a":2,"b":1},
  // because the generic object sorts its names. Null counts as absent, as it does for the optional
  // strings.
  if (m[5] && !m[5]->is_null()) artifact.content = compact(*m[5]);
  return artifact;
}

std::optional<HostedSkillEnvelope> validate_envelope(const json& value) {
  // Unlike the nested records, the envelope itself has no array form.
  if (!value.is_object()) return std::nullopt;
  // Static because member_or hands out references to these defaults.
  static const json kEmptyObject = json::object();
  static const json kEmptyArray = json::array();

  // The empty default does not make `content` or `plan` optional: it lacks the required `markdown`
  // or `steps`, so leaving either out still rejects the envelope.
  auto content = read_content(member_or(value, "content", kEmptyObject));
  if (!content) return std::nullopt;
  auto plan = read_plan(member_or(value, "plan", kEmptyObject));
  if (!plan) return std::nullopt;

  HostedSkillEnvelope envelope;
  envelope.content = std::move(*content);
  envelope.plan = std::move(*plan);
  // Data is lenient where artifacts are strict: a value that is not an object is dropped and
  // leaves the map empty, while `artifacts` that is present but not an array, null included, fails
  // the whole envelope.
  if (const json& data = member_or(value, "data", kEmptyObject); data.is_object()) {
    for (const auto& [key, item] : data.items()) envelope.data.emplace(key, compact(item));
  }
  const json& artifacts = member_or(value, "artifacts", kEmptyArray);
  if (!artifacts.is_array()) return std::nullopt;
  for (const auto& item : artifacts) {
    auto artifact = read_artifact(item);
    if (!artifact) return std::nullopt;
    envelope.artifacts.push_back(std::move(*artifact));
  }
  return envelope;
}

ordered plan_to_json(const HostedSkillPlan& plan) {
  ordered steps = ordered::array();
  for (const auto& step : plan.steps) {
    ordered item = ordered::object();
    item["id"] = step.id;
    item["title"] = step.title;
    item["action"] = step.action;
    item["skill"] = step.skill;
    item["data_key"] = step.data_key;
    steps.push_back(std::move(item));
  }
  ordered out = ordered::object();
  out["steps"] = std::move(steps);
  return out;
}

ordered content_to_json(const HostedSkillContent& content) {
  ordered out = ordered::object();
  out["markdown"] = content.markdown;
  // An unset optional is left out rather than written as null; read_optional takes both the same
  // way.
  if (content.summary) out["summary"] = *content.summary;
  return out;
}

ordered artifact_to_json(const HostedSkillArtifact& artifact) {
  ordered out = ordered::object();
  out["id"] = artifact.id;
  out["kind"] = artifact.kind;
  out["title"] = artifact.title;
  out["mime_type"] = artifact.mime_type;
  if (artifact.uri) out["uri"] = *artifact.uri;
  // The stored text is parsed so that it nests as JSON instead of appearing as a quoted string.
  // With exceptions off, malformed text yields a discarded value and does not throw.
  if (artifact.content) out["content"] = ordered::parse(*artifact.content, nullptr, false);
  if (artifact.filename) out["filename"] = *artifact.filename;
  if (artifact.encoding) out["encoding"] = *artifact.encoding;
  if (artifact.data) out["data"] = *artifact.data;
  return out;
}

ordered data_to_json(const SkillDataObject& data) {
  // The map is already in byte order of the names; an ordered object keeps it.
  ordered out = ordered::object();
  for (const auto& [key, text] : data) out[key] = ordered::parse(text, nullptr, false);
  return out;
}

json envelope_to_value(const HostedSkillEnvelope& envelope) {
  // A generic object sorts its members by name, so converting the direct
  // forms gives the value form.
  json out = json::object();
  // All four top-level members are written even when data or artifacts are empty, and
  // validate_envelope reads this same object shape.
  out["content"] = json(content_to_json(envelope.content));
  out["plan"] = json(plan_to_json(envelope.plan));
  out["data"] = json(data_to_json(envelope.data));
  json artifacts = json::array();
  for (const auto& artifact : envelope.artifacts) artifacts.push_back(json(artifact_to_json(artifact)));
  out["artifacts"] = std::move(artifacts);
  return out;
}

}  // namespace server
