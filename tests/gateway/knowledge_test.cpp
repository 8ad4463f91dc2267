/*
 * Calls knowledge_reply directly with an authorization text and a JSON body, then checks the
 * returned status and JSON with no server in between. One test covers how deep a body may nest,
 * the other runs a table of refusals and answers through one loop.
 */
#include "gateway/knowledge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nested_json.hpp"

namespace gateway {
namespace {

// A request body nested past the bound is refused like any body that is not
// a question, never built.
TEST(StandInKnowledge, ABodyNestedPastTheBoundIsRefused) {
  const auto deep = knowledge_reply("Bearer k", R"({"query":"q","context":)" + nested_json(100'000) + "}");
  EXPECT_EQ(deep.status, 400);
  // The same shape at depth 100 is answered, so the 400 above comes from the depth and not from
  // the extra context field.
  const auto shallow = knowledge_reply("Bearer k", R"({"query":"q","context":)" + nested_json(100) + "}");
  EXPECT_EQ(shallow.status, 200);
}

TEST(StandInKnowledge, AnswersAQuestionWithItsOwnWordsInTheServicesShape) {
  struct Case {
    const char* name;
    const char* authorization;
    const char* body;
    int status;
    std::size_t results;
  };
  // Three results are both the default and the ceiling: asking for 2 gives 2, asking for 10 still
  // gives 3.
  const Case cases[] = {
      {"no key", "", R"({"query":"q"})", 401, 0},
      {"not a bearer key", "Basic abc", R"({"query":"q"})", 401, 0},
      {"not JSON", "Bearer k", "query=q", 400, 0},
      {"no question", "Bearer k", R"({"max_results":5})", 400, 0},
      {"question not text", "Bearer k", R"({"query":5})", 400, 0},
      {"default count", "Bearer k", R"({"query":"how to X"})", 200, 3},
      {"fewer asked for", "Bearer k", R"({"max_results":2,"mode":"progressive","query":"how to X"})", 200, 2},
      {"more asked for", "Bearer", R"({"max_results":10,"mode":"progressive","query":"how to X"})", 200, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = knowledge_reply(c.authorization, c.body);
    EXPECT_EQ(reply.status, c.status);
    const auto answer = nlohmann::json::parse(reply.body);
    // Refused rows leave here, because operator[] on a const json does not create a missing key
    // and must not be asked for one.
    if (c.status != 200) {
      EXPECT_TRUE(answer["detail"].is_string());
      continue;
    }
    const auto& results = answer["sub_questions"][0]["results"];
    ASSERT_EQ(results.size(), c.results);
    EXPECT_EQ(results[0]["text"], "Stand-in knowledge 1 about: how to X");
    EXPECT_EQ(results[0]["chunk_id"], "kb-1");
    EXPECT_EQ(answer["query"], "how to X");
  }
}

}  // namespace
}  // namespace gateway
