// Reading a skill's structured result and writing it back.

#include "server/skill_envelope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using server::validate_envelope;

// All five members are present as strings. The table below refuses a step that lacks data_key or
// holds null in its place.
const char* kStep = R"({"id":"s1","title":"T","action":"A","skill":"k","data_key":"d"})";

// The laying over is shallow: update swaps each top-level member whole. With
// `{"content":{"summary":"s"}}` the base's markdown is gone and the envelope is invalid, while the
// plan it did not name stays as it was. Text that is not JSON throws here, before the function
// under test is reached.
json with(const char* extra) {
  // A valid minimal envelope with `extra` members laid over it.
  json base = json::parse(R"({"content":{"markdown":"# Hi"},"plan":{"steps":[]}})");
  base.update(json::parse(extra));
  return base;
}

// A record may come as an object or as an array of its members in order. The positional form must
// have the full length, with null for an absent optional: two places for content, nine for an
// artifact. Absent and null differ by member: a null summary passes as an absent one does, but
// null artifacts are refused although the minimal envelope has none.
TEST(SkillEnvelope, AcceptsAndRefusesByTheRecordRules) {
  const struct {
    const char* name;
    json value;
    bool valid;
  } cases[] = {
      {"minimal", with("{}"), true},
      {"not an object", json::array({1}), false},
      {"no plan", json::parse(R"({"content":{"markdown":"x"}})"), false},
      {"no content", json::parse(R"({"plan":{"steps":[]}})"), false},
      {"content null", with(R"({"content":null})"), false},
      {"content without markdown", with(R"({"content":{"summary":"s"}})"), false},
      {"content string", with(R"({"content":"x"})"), false},
      {"markdown not a string", with(R"({"content":{"markdown":3}})"), false},
      {"summary null", with(R"({"content":{"markdown":"x","summary":null}})"), true},
      {"summary number", with(R"({"content":{"markdown":"x","summary":1}})"), false},
      {"content positional", with(R"({"content":["x",null]})"), true},
      {"content positional too short", with(R"({"content":["x"]})"), false},
      {"content positional too long", with(R"({"content":["x",null,null]})"), false},
      {"plan without steps", with(R"({"plan":{}})"), false},
      {"steps not an array", with(R"({"plan":{"steps":{}}})"), false},
      {"plan positional", with(R"({"plan":[[]]})"), true},
      {"step complete", with((std::string(R"({"plan":{"steps":[)") + kStep + "]}}").c_str()), true},
      {"step without data_key", with(R"({"plan":{"steps":[{"id":"s","title":"t","action":"a","skill":"k"}]}})"),
       false},
      {"step positional", with(R"({"plan":{"steps":[["s","t","a","k","d"]]}})"), true},
      {"step member null", with(R"({"plan":{"steps":[["s","t","a","k",null]]}})"), false},
      {"data array", with(R"({"data":[1,2]})"), true},
      {"data string", with(R"({"data":"x"})"), true},
      {"artifacts null", with(R"({"artifacts":null})"), false},
      {"artifacts object", with(R"({"artifacts":{}})"), false},
      {"artifact minimal", with(R"({"artifacts":[{"id":"a","kind":"k","title":"t","mime_type":"m"}]})"), true},
      {"artifact without mime_type", with(R"({"artifacts":[{"id":"a","kind":"k","title":"t"}]})"), false},
      {"artifact uri number", with(R"({"artifacts":[{"id":"a","kind":"k","title":"t","mime_type":"m","uri":1}]})"),
       false},
      {"artifact positional", with(R"({"artifacts":[["a","k","t","m",null,{"x":1},null,null,null]]})"), true},
      {"artifact positional short", with(R"({"artifacts":[["a","k","t","m"]]})"), false},
      {"other members ignored", with(R"({"extra":1,"content":{"markdown":"x","other":2}})"), true},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the expectation reports just two booleans.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_envelope(c.value).has_value(), c.valid);
  }
}

// A `data` that is not an object does not make the envelope invalid; it is read as an empty one.
// The array here has three items, so an empty result shows that they were dropped and not kept
// under some key.
TEST(SkillEnvelope, MinimalEnvelopeGetsDefaults) {
  auto envelope = validate_envelope(with(R"({"data":["not","an","object"]})"));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->content.markdown, "# Hi");
  EXPECT_FALSE(envelope->content.summary);
  EXPECT_TRUE(envelope->plan.steps.empty());
  EXPECT_TRUE(envelope->data.empty());
  EXPECT_TRUE(envelope->artifacts.empty());
}

// The input's members are deliberately out of order, so neither output can match by copying it.
// The comparisons are on dumped text because comparing json values would not notice the order of
// keys.
TEST(SkillEnvelope, ValueFormSortsKeysAndDirectFormKeepsRecordOrder) {
  auto envelope = validate_envelope(json::parse(R"({
    "plan": {"steps": [{"title":"T","id":"s1","skill":"k","data_key":"d","action":"A"}]},
    "content": {"summary": null, "markdown": "md"},
    "data": {"b": 2, "a": {"z": [1, "x"], "y": null}},
    "artifacts": [
      {"id":"r1","kind":"file","title":"One","mime_type":"text/plain","content":{"k":[1,2]},"uri":"u"},
      {"id":"r2","kind":"file","title":"Two","mime_type":"text/plain","content":null,"data":"ZGF0YQ=="},
      {"id":"r3","kind":"file","title":"Three","mime_type":"x","content":42}
    ]})"));
  ASSERT_TRUE(envelope);

  // Optionals read from null are left out, as r1 and r2 show for `data` and `content`, while a
  // null inside the free-form data, like `y`, is kept. Artifacts stay in input order; sorting
  // applies to keys and not to lists.
  EXPECT_EQ(envelope_to_value(*envelope).dump(),
            R"({"artifacts":[{"content":{"k":[1,2]},"id":"r1","kind":"file","mime_type":"text/plain","title":"One","uri":"u"},)"
            R"({"data":"ZGF0YQ==","id":"r2","kind":"file","mime_type":"text/plain","title":"Two"},)"
            R"({"content":42,"id":"r3","kind":"file","mime_type":"x","title":"Three"}],)"
            R"("content":{"markdown":"md"},"data":{"a":{"y":null,"z":[1,"x"]},"b":2},)"
            R"("plan":{"steps":[{"action":"A","data_key":"d","id":"s1","skill":"k","title":"T"}]}})");

  // The step came in as title, id, skill, data_key, action and leaves in the record's own order.
  EXPECT_EQ(server::plan_to_json(envelope->plan).dump(),
            R"({"steps":[{"id":"s1","title":"T","action":"A","skill":"k","data_key":"d"}]})");
  EXPECT_EQ(server::content_to_json(envelope->content).dump(), R"({"markdown":"md"})");
  // Free-form data has no record order, so its keys are sorted in the direct form as well.
  EXPECT_EQ(server::data_to_json(envelope->data).dump(), R"({"a":{"y":null,"z":[1,"x"]},"b":2})");
  // `uri` is written before `content`, although the input had them the other way round.
  EXPECT_EQ(server::artifact_to_json(envelope->artifacts[0]).dump(),
            R"({"id":"r1","kind":"file","title":"One","mime_type":"text/plain","uri":"u","content":{"k":[1,2]}})");
  EXPECT_EQ(server::artifact_to_json(envelope->artifacts[1]).dump(),
            R"({"id":"r2","kind":"file","title":"Two","mime_type":"text/plain","data":"ZGF0YQ=="})");
}

// Starts from a record built in code, so the result depends on the writer alone. After the reset
// the key disappears; it is not written as null.
TEST(SkillEnvelope, SummaryIsWrittenOnlyWhenPresent) {
  server::HostedSkillContent content{"md", "short"};
  EXPECT_EQ(server::content_to_json(content).dump(), R"({"markdown":"md","summary":"short"})");
  content.summary.reset();
  EXPECT_EQ(server::content_to_json(content).dump(), R"({"markdown":"md"})");
}

}  // namespace
