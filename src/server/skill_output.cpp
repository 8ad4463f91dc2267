/*
 * Builds the text a skill's turn starts from and turns what the turn leaves behind into one
 * response. On the way in, structured_output_section and skill_user_text tell the model what to
 * run and which result shape to return. On the way out, structured_result looks for an envelope in
 * the tool results, prose_envelope makes one from the assistant's text for a turn without it, and
 * add_captured_artifacts extends the envelope. merge_skill_outcomes then folds the outcomes of
 * several skills into a single draft. The functions keep no state between calls.
 */
#include "server/skill_output.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/utf8.hpp"
#include "support/json_parse.hpp"

namespace server {

namespace {

using json = nlohmann::json;

bool blank(std::string_view text) { return support::trim_unicode(text).empty(); }

// The first line with more than white space, trimmed; lines end at line
// feeds, a carriage return before one belonging to the break.
std::optional<std::string> first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  // The bound is inclusive so that start may equal the size, where substr still gives an empty
  // line. Once the last line has been read, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    if (!blank(line)) return std::string(support::trim_unicode(line));
    start = end + 1;
  }
  return std::nullopt;
}

bool is_content_format(std::string_view format) {
  return format.size() == 7 && support::ascii_lower(format) == "content";
}

}  // namespace

// Characters are kept only at depth 0, so "Bash(git *, ls), Read" gives "Bash" and "Read": the
// comma and spaces inside the parentheses neither split nor count. A closing parenthesis does not
// end a name, so "A(x)B" gives "AB".
std::vector<std::string> split_allowed_tools(std::string_view text) {
  std::vector<std::string> names;
  std::string current;
  int depth = 0;
  const auto end_name = [&] {
    if (!current.empty()) names.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is cleared before the next name is
    // collected.
    current.clear();
  };
  for (char c : text) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray ")" is ignored. Were depth to go below 0, the tests for depth 0 would fail and the
      // names after it would be lost.
      if (depth > 0) --depth;
    } else if (c == ',' || c == '\t' || c == '\n' || c == ' ') {
      if (depth == 0) end_name();
    } else if (depth == 0) {
      current.push_back(c);
    }
  }
  // The last name has no separator after it. This also keeps a name whose "(" is never closed,
  // although everything after that parenthesis is dropped.
  end_name();
  return names;
}

std::optional<std::uint32_t> skill_effort_budget(const std::optional<std::string>& effort) {
  if (!effort) return std::nullopt;
  if (*effort == "low") return 1000;
  if (*effort == "high") return 15000;
  if (*effort == "max") return 50000;
  return 5000;
}

std::string indented_context(const json& context) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; with the library's default handler
  // dump would throw instead.
  return context.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string structured_output_section(std::string_view skill_name, bool has_context) {
  // The skill's name goes in as it is written: the example only shows the
  // model the shape.
  std::string example = R"({"content":{"markdown":"...","summary":"..."},"plan":{"steps":[{"id":"step-1","title":"...","action":"...","skill":")";
  example += skill_name;
  example += R"(","data_key":"primary"}]},"data":{"primary":{}},"artifacts":[]})";
  std::string section =
      "# Structured Output\n"
      "Return any explanatory prose normally, then call `StructuredOutput` exactly once with a JSON object shaped "
      "like:\n";
  section += example;
  section += "\nUse empty arrays or empty objects when a section has no data.";
  if (has_context) section += "\n\nThe user context will be provided in a `<HOSTED_SKILL_CONTEXT>` JSON block.";
  return section;
}

std::string skill_user_text(std::string_view query, const std::optional<json>& context) {
  std::string text = blank(query) ? std::string("Execute the skill as described in the system prompt.")
                                  : std::string(query);
  // A JSON null counts as no context. structured_output_section is told separately whether there
  // is one, so its caller has to treat null the same way for the prompt and this text to agree.
  if (context && !context->is_null()) {
    text += "\n\n<HOSTED_SKILL_CONTEXT>\n";
    text += indented_context(*context);
    text += "\n</HOSTED_SKILL_CONTEXT>";
  }
  return text;
}

std::optional<HostedSkillEnvelope> structured_result(const runtime::TurnSummary& summary) {
  // The last result that reads wins: a model that corrects itself calls the
  // tool again.
  for (auto message = summary.tool_results.rbegin(); message != summary.tool_results.rend(); ++message) {
    // Blocks are walked backwards like the messages, so a later result that cannot be used does
    // not hide an earlier good one.
    for (auto block = message->blocks.rbegin(); block != message->blocks.rend(); ++block) {
      const auto* result = std::get_if<runtime::ToolResultBlock>(&*block);
      if (!result || result->is_error || result->tool_name != "StructuredOutput") continue;
      auto bounded = support::parse_json_bounded(result->output);
      if (!bounded) continue;
      const json parsed = std::move(*bounded);
      // Points into parsed, which therefore has to stay alive until the envelope has been
      // validated.
      const json* value = &parsed;
      if (parsed.is_object()) {
        // The envelope may be the whole object or sit under one of two keys, with
        // "structuredOutput" winning when both are present. Once a key is found only its value is
        // tried, not the object around it.
        if (auto found = parsed.find("structuredOutput"); found != parsed.end()) {
          value = &*found;
        } else if (auto snake = parsed.find("structured_output"); snake != parsed.end()) {
          value = &*snake;
        }
      }
      if (auto envelope = validate_envelope(*value)) return envelope;
    }
  }
  return std::nullopt;
}

HostedSkillEnvelope prose_envelope(const runtime::TurnSummary& summary, std::string_view skill_name) {
  std::string joined;
  bool first = true;
  for (const auto& message : summary.assistant_messages) {
    if (message.role != runtime::MessageRole::Assistant) continue;
    for (const auto& block : message.blocks) {
      const auto* text = std::get_if<runtime::TextBlock>(&block);
      if (!text) continue;
      // A flag decides on the separator, not whether joined is empty, so text after an empty first
      // block is still set off by a blank line.
      if (!first) joined += "\n\n";
      joined += text->text;
      first = false;
    }
  }
  HostedSkillEnvelope envelope;
  if (blank(joined)) {
    envelope.content.markdown = fmt::format("`{}` completed without structured content.", skill_name);
  } else {
    // The summary is read before the text is moved into the markdown, since joined may hold
    // nothing afterwards.
    envelope.content.summary = first_nonblank_line(joined);
    envelope.content.markdown = std::move(joined);
  }
  return envelope;
}

void add_captured_artifacts(HostedSkillEnvelope& envelope, const std::vector<json>& captured) {
  // The ids are gathered before anything is appended, so only the envelope's own artifacts keep a
  // captured one out.
  std::set<std::string> own;
  for (const auto& artifact : envelope.artifacts) own.insert(artifact.id);
  for (const auto& record : captured) {
    auto artifact = read_artifact(record);
    if (artifact && !own.count(artifact->id)) envelope.artifacts.push_back(std::move(*artifact));
  }
}

SkillExecuteResponseDraft merge_skill_outcomes(const std::vector<HostedSkillOutcome>& outcomes,
                                               std::string_view output_format) {
  SkillExecuteResponseDraft draft;
  std::vector<std::string> texts;
  for (const auto& outcome : outcomes) {
    if (!outcome) {
      // One failure marks the whole draft as failed, yet the loop goes on and the results of the
      // other skills are still merged.
      draft.status = "failed";
      draft.errors.push_back(outcome.error());
      continue;
    }
    const HostedSkillRunResult& result = *outcome;
    const std::string& name = result.skill;
    texts.push_back(result.envelope.content.markdown);
    for (const auto& step : result.envelope.plan.steps) {
      // For a skill "lint", step "step-1" with data key "primary" becomes "lint-step-1" with
      // "lint.primary". The data members below get the same prefix, so a step still points at its
      // data after the merge. The step's own skill field is replaced by the name of the skill that
      // ran.
      draft.plan.steps.push_back(HostedSkillPlanStep{fmt::format("{}-{}", name, step.id), step.title, step.action,
                                                     name, fmt::format("{}.{}", name, step.data_key)});
    }
    for (const auto& [key, value] : result.envelope.data) {
      // When two results produce the same full key, the later outcome's value stays.
      draft.data.insert_or_assign(fmt::format("{}.{}", name, key), value);
    }
    for (const auto& artifact : result.envelope.artifacts) {
      HostedSkillArtifact renamed = artifact;
      renamed.id = fmt::format("{}-{}", name, artifact.id);
      draft.artifacts.push_back(std::move(renamed));
    }
    draft.usage.input_tokens += result.usage.input_tokens;
    draft.usage.output_tokens += result.usage.output_tokens;
    // The cast makes the addition 64 bits wide even where the per-turn counts are narrower.
    draft.usage.total_tokens +=
        static_cast<std::uint64_t>(result.usage.input_tokens) + result.usage.output_tokens;
    draft.errors.insert(draft.errors.end(), result.errors.begin(), result.errors.end());
  }
  // Each success adds its text, even an empty one, so this line appears only when no skill
  // succeeded.
  if (texts.empty()) texts.emplace_back("No skill output generated.");
  draft.content.markdown = fmt::format("{}", fmt::join(texts, "\n\n"));
  // The status and the errors stay as well, so a failure remains visible in this format.
  if (is_content_format(output_format)) {
    draft.plan.steps.clear();
    draft.data.clear();
    draft.artifacts.clear();
  }
  return draft;
}

}  // namespace server
