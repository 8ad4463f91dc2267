/*
 * Runs tools::run_knowledge against an HTTP server on loopback, to which the fixture points
 * TARVIK_KB_URL. The fixture also clears the key variables, so a test must set a key, or enter a
 * hosted context that has one, before a request can go out. The server's handler stores each
 * request body and answers with the current status and body, which a test may replace first. Tests
 * then compare the returned JSON or error text with what the server received.
 */
#include "exec/knowledge.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "config/execution_context.hpp"
#include "loopback_server.hpp"

namespace {

using nlohmann::json;

// Cleared before each test, so that a key in the environment of whoever runs the tests cannot
// change the results.
constexpr const char* kKeyVariables[] = {"TARVIK_KB_KEY", "QX_API_KEY", "TARVIK_API_KEY", "TARVIK_AUTH_TOKEN"};

// Two sub-questions of three results each, the second with odd members.
constexpr const char* kAnswer = R"({
  "sub_questions": [
    {"question": "one", "results": [
      {"chunk_id": "a1", "text": "A one", "snippet": "a1", "score": 0.9, "category_label": "docs",
       "citation_label": "[1]", "extra": true},
      {"chunk_id": "a2", "text": "A two", "snippet": "a2", "score": 3},
      {"chunk_id": "a3"}
    ]},
    {"question": "two", "results": [
      {"chunk_id": 5, "text": null, "score": "high", "category_label": 1},
      {"chunk_id": "b2"},
      {"chunk_id": "b3"}
    ]},
    {"question": "no results key"},
    "not an object"
  ]
})";

class KnowledgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kKeyVariables) env_.unset(name);
    // The handler runs on the server's side while the test goes on in its own thread, so the
    // bodies and the reply are touched under the mutex. The route is in place before the server
    // starts.
    server_.server().Post("/v1/knowledge/query", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      bodies_.push_back(req.body);
      res.status = reply_status_;
      res.set_content(reply_body_, "application/json");
    });
    server_.start();
    env_.set("TARVIK_KB_URL", server_.url("/v1/knowledge/query"));
  }

  // Status and body change under one lock, so no request is answered with the status of one reply
  // and the body of another.
  void reply(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_status_ = status;
    reply_body_ = std::move(body);
  }

  // A failed call is recorded and gives a null JSON value, so the error is never read as an
  // answer.
  json ask(tools::KnowledgeInput input) {
    auto out = tools::run_knowledge(std::move(input));
    EXPECT_TRUE(out) << out.error().message;
    return out ? json::parse(*out) : json();
  }

  std::string error_of(tools::KnowledgeInput input) {
    auto out = tools::run_knowledge(std::move(input));
    EXPECT_FALSE(out);
    return out ? std::string() : out.error().message;
  }

  // Keeps the order of the results. `out` must hold "results" and each item "chunk_id", since a
  // const JSON object cannot be indexed by a key it lacks.
  static std::vector<std::string> chunk_ids(const json& out) {
    std::vector<std::string> ids;
    for (const auto& item : out["results"]) ids.push_back(item["chunk_id"]);
    return ids;
  }

  runtime::EnvOverride env_;
  testing_support::LoopbackServer server_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  int reply_status_ = 200;
  std::string reply_body_ = kAnswer;
};

TEST_F(KnowledgeTest, WithoutAKeyNothingIsSent) {
  EXPECT_EQ(error_of({"q", std::nullopt, std::nullopt}),
            "TARVIK_API_KEY not set. Run `tarvik login` and select Tarvik to set your API key.");
  // The missing key is noticed before any request is made.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(KnowledgeTest, PicksTheFirstKeyInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    const char* authorization;
  };
  const Case cases[] = {
      {"own key first", {{"TARVIK_KB_KEY", "kb"}, {"QX_API_KEY", "qx"}}, "Bearer kb"},
      {"second choice before the third", {{"QX_API_KEY", "qx"}, {"TARVIK_API_KEY", "api"}}, "Bearer qx"},
      {"auth token last", {{"TARVIK_AUTH_TOKEN", "tok"}}, "Bearer tok"},
      {"an empty value counts", {{"TARVIK_KB_KEY", ""}, {"QX_API_KEY", "qx"}}, "Bearer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keys of a case last only for its own round. The auth token row depends on this: a
    // QX_API_KEY left from an earlier row would be picked first.
    runtime::EnvOverride scope;
    for (const auto& [name, value] : c.set) scope.set(name, value);
    ask({"q", std::nullopt, std::nullopt});
    const auto request = server_.requests().back();
    std::string authorization = request.get_header_value("Authorization");
    // "Bearer " with an empty key may lose its trailing space on the way.
    while (!authorization.empty() && authorization.back() == ' ') authorization.pop_back();
    EXPECT_EQ(authorization, c.authorization);
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
  }
}

TEST_F(KnowledgeTest, AHostedTurnSendsTheTenantsOwnKeyOrNone) {
  // Every key the server's own environment could lend.
  for (const char* name : kKeyVariables) env_.set(name, std::string("server-") + name);
  struct Case {
    const char* name;
    bool hosted;
    std::optional<std::string> tenant_key;
    std::optional<std::string> authorization;  // none: nothing may be sent
  };
  const Case cases[] = {
      {"a tenant with a key of its own", true, "tenant-key", "Bearer tenant-key"},
      {"a tenant without one", true, std::nullopt, std::nullopt},
      {"a local server's turn keeps the environment's key", false, "ignored", "Bearer server-TARVIK_KB_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::HostedExecutionContext context;
    context.working_dir = context.config_home = "/nonexistent";
    context.hosted = c.hosted;
    context.tenant_key = c.tenant_key;
    // The context holds while the guard lives, which is to the end of this round, so the next case
    // starts without it.
    const auto guard = runtime::enter_hosted_execution_context(std::move(context));
    const std::size_t before = server_.requests().size();
    if (!c.authorization) {
      EXPECT_EQ(error_of({"q", std::nullopt, std::nullopt}),
                "Knowledge needs your own Tarvik API key, and none is stored for your account. Store one with PUT "
                "/me/providers/tarvik.");
      // An unchanged count shows that the turn was refused before anything left, not after the
      // service had answered.
      EXPECT_EQ(server_.requests().size(), before);
      continue;
    }
    ask({"q", std::nullopt, std::nullopt});
    ASSERT_EQ(server_.requests().size(), before + 1);
    EXPECT_EQ(server_.requests().back().get_header_value("Authorization"), *c.authorization);
  }
}

TEST_F(KnowledgeTest, SendsTheQueryAndFlattensTheAnswer) {
  env_.set("TARVIK_KB_KEY", "secret-key");
  // Neither a bound nor a mode is given, so the 5 and "progressive" in the body below are the
  // defaults.
  auto text = tools::run_knowledge({"what is q", std::nullopt, std::nullopt});
  ASSERT_TRUE(text) << text.error().message;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(bodies_.back(), R"({"max_results":5,"mode":"progressive","query":"what is q"})");
  }
  // Plain json sorts its keys; ordered_json keeps them as written, which the check of their order
  // needs.
  const auto out = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "results", "total_count", "mode", "durationMs"}));
  EXPECT_EQ(out["query"], "what is q");
  EXPECT_EQ(out["mode"], "progressive");
  // kAnswer holds six results, and the default bound of 5 takes three from the first sub-question
  // and two from the second.
  EXPECT_EQ(out["total_count"], 5);
  EXPECT_EQ(out["results"][0].dump(),
            R"({"chunk_id":"a1","text":"A one","snippet":"a1","score":0.9,"category":"docs","citation":"[1]"})");
  // An integer score comes out as 3.0, a missing category as "general" and a missing citation as
  // an empty string.
  EXPECT_EQ(out["results"][1].dump(),
            R"({"chunk_id":"a2","text":"A two","snippet":"a2","score":3.0,"category":"general","citation":""})");
  // Members of the wrong type read as if missing.
  EXPECT_EQ(out["results"][3].dump(),
            R"({"chunk_id":"","text":"","snippet":"","score":0.0,"category":"general","citation":""})");
  EXPECT_EQ(text->find("secret-key"), std::string::npos);
}

TEST_F(KnowledgeTest, StopsAtTheBound) {
  env_.set("TARVIK_KB_KEY", "k");
  struct Case {
    std::size_t max_results;
    std::vector<std::string> ids;
  };
  // The bound runs across sub-questions: 4 takes all three results of the first and one of the
  // second, whose numeric chunk_id reads as "". A bound of 100 gives the six there are.
  const Case cases[] = {
      {0, {}},
      {4, {"a1", "a2", "a3", ""}},
      {100, {"a1", "a2", "a3", "", "b2", "b3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_results);
    const json out = ask({"q", c.max_results, "deep"});
    EXPECT_EQ(chunk_ids(out), c.ids);
    EXPECT_EQ(out["total_count"], c.ids.size());
    EXPECT_EQ(out["mode"], "deep");
    std::lock_guard<std::mutex> lock(mutex_);
    // The service is sent the bound as well, but this server answers the same whatever it is, so
    // the cut seen above is made by run_knowledge itself.
    EXPECT_EQ(json::parse(bodies_.back())["max_results"], c.max_results);
  }
}

TEST_F(KnowledgeTest, MapsStatusesToFixedMessages) {
  env_.set("TARVIK_KB_KEY", "k");
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success with no items
  };
  // A 503 counts as a success with no items, whatever its body. So does valid JSON without
  // "sub_questions", even with a "results" list at the top, while a 200 whose body is not JSON is
  // an error. The service's own words, such as "internal detail", do not reach the message.
  const Case cases[] = {
      {503, "warming up", ""},
      {200, R"({"results": [{"chunk_id": "top"}]})", ""},
      {200, "[1, 2]", ""},
      {401, "bad key", "Authentication failed. Check your TARVIK_API_KEY or run `tarvik login`."},
      {500, "internal detail", "Knowledge base returned an error. Try again later."},
      {404, "", "Knowledge base returned an error. Try again later."},
      {200, "not json", "Received an unexpected response from the knowledge base."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    reply(c.status, c.body);
    auto out = tools::run_knowledge({"q", std::nullopt, std::nullopt});
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().message;
      const json record = json::parse(*out);
      EXPECT_EQ(record["results"], json::array());
      EXPECT_EQ(record["total_count"], 0);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, c.error);
    }
  }
}

TEST_F(KnowledgeTest, UnreachableServiceIsTemporarilyUnavailable) {
  env_.set("TARVIK_KB_KEY", "k");
  // Port 1 on loopback: nothing listens, the connection is refused at once.
  env_.set("TARVIK_KB_URL", "http://127.0.0.1:1/v1/knowledge/query");
  // A refused connection is an error, unlike a 503, which gives an empty result.
  EXPECT_EQ(error_of({"q", std::nullopt, std::nullopt}),
            "Knowledge base is temporarily unavailable. The service may be warming up \u2014 try again in a moment.");
}

TEST_F(KnowledgeTest, KeyNeverGoesOverPlainHttpToAnotherHost) {
  env_.set("TARVIK_KB_KEY", "secret-key");
  // The other tests send their key over plain http to loopback, so it is the foreign host that
  // brings the refusal. The message names that host without its port.
  env_.set("TARVIK_KB_URL", "http://kb.example.com:8000/v1/knowledge/query");
  const std::string error = error_of({"q", std::nullopt, std::nullopt});
  EXPECT_EQ(error,
            "Refusing to send the API key over plain http to kb.example.com. Set TARVIK_KB_URL to an https address.");
  EXPECT_EQ(error.find("secret-key"), std::string::npos);
}

TEST_F(KnowledgeTest, DefaultEndpointIsHttps) {
  env_.unset("TARVIK_KB_URL");
  const std::string endpoint = tools::knowledge_endpoint();
  EXPECT_EQ(endpoint.substr(0, 8), "https://");
  EXPECT_NE(endpoint.find(":8000/v1/knowledge/query"), std::string::npos);
}

TEST_F(KnowledgeTest, OversizedAnswerIsUnexpected) {
  env_.set("TARVIK_KB_KEY", "k");
  // One byte past the limit, with status 200, so the status is not what causes the error.
  reply(200, std::string(tools::kKnowledgeBodyLimit + 1, ' '));
  EXPECT_EQ(error_of({"q", std::nullopt, std::nullopt}), "Received an unexpected response from the knowledge base.");
}

}  // namespace
