#include "server/router.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

Handler answer(std::string text) {
  return [text](const Request&) { return text_response(200, text); };
}

std::string run(const Router& router, const Router::Match& match) {
  (void)router;
  return match.handler ? (*match.handler)(Request{}).body : "";
}

Router sample_router() {
  Router router;
  router.add("PUT", "/me/providers/tarvik/preferred-source", answer("preferred"));
  router.add("PUT", "/me/providers/{provider}", answer("put provider"));
  router.add("POST", "/me/providers/{provider}/validate", answer("validate"));
  router.add("POST", "/v1/skills/match", answer("match"));
  router.add("GET", "/v1/skills/{name}", answer("get skill"));
  router.add("POST", "/v1/skills/{name}/run", answer("run skill"));
  router.add("GET", "/sessions/{id}", answer("get session"));
  router.add("DELETE", "/sessions/{id}", answer("delete session"));
  router.add("GET", "/health", answer("health"));
  return router;
}

TEST(Router, LiteralSegmentsWinAndBacktrackToParameters) {
  const Router router = sample_router();
  struct Case {
    const char* method;
    const char* path;
    const char* handler;                       // "" when none runs
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"PUT", "/me/providers/tarvik/preferred-source", "preferred", {}},
      // The literal branch has nothing for the rest: the parameter takes it.
      {"PUT", "/me/providers/tarvik", "put provider", {{"provider", "tarvik"}}},
      {"POST", "/me/providers/tarvik/validate", "validate", {{"provider", "tarvik"}}},
      {"POST", "/v1/skills/match/run", "run skill", {{"name", "match"}}},
      {"GET", "/v1/skills/pdf", "get skill", {{"name", "pdf"}}},
      {"HEAD", "/health", "health", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto match = router.match(c.method, c.path);
    ASSERT_EQ(match.kind, Router::Kind::Found);
    EXPECT_EQ(run(router, match), c.handler);
    EXPECT_EQ(match.params, c.params);
  }
}

TEST(Router, TellsMissingPathsFromMissingMethods) {
  const Router router = sample_router();
  struct Case {
    const char* method;
    const char* path;
    Router::Kind kind;
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/nowhere", Router::Kind::NotFound, ""},
      {"POST", "/health/extra", Router::Kind::NotFound, ""},
      {"GET", "/sessions/", Router::Kind::NotFound, ""},
      {"DELETE", "/health", Router::Kind::MethodNotAllowed, "GET,HEAD"},
      // The literal route owns the path, so a skill named "match" can't be read.
      {"GET", "/v1/skills/match", Router::Kind::MethodNotAllowed, "POST"},
      {"POST", "/sessions/abc", Router::Kind::MethodNotAllowed, "DELETE,GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto match = router.match(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind);
    EXPECT_EQ(match.allow, c.allow);
    EXPECT_EQ(match.handler, nullptr);
  }
}

}  // namespace
}  // namespace server
