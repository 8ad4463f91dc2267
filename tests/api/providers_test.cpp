/*
 * Pins the model registry to one model and one provider. The names tried resolve to the same id,
 * limit and route, even an empty or foreign one, while provider ids must match after trimming and
 * case folding. The model is listed only when a credential is found, which is tested in an
 * isolated home so that the real environment has no say.
 */
#include "api/providers.hpp"

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "config/oauth.hpp"

namespace api {
namespace {

using Models = std::vector<std::string_view>;

TEST(ModelRegistry, OneModelForEveryName) {
  for (const char* name : {"tarvik-beta", "opus", "", "gpt-4o"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(resolve_model_alias(name), "tarvik-beta");
    EXPECT_EQ(max_tokens_for_model(name), 64000u);
    EXPECT_EQ(model_route_candidates(name),
              std::vector<ModelRouteCandidate>{(ModelRouteCandidate{"tarvik-beta", ProviderKind::Tarvik})});
  }
  EXPECT_EQ(all_models(), Models{"tarvik-beta"});
}

TEST(ModelRegistry, ProviderKindFromId) {
  struct Case {
    const char* id;
    bool tarvik;
  };
  // Trimming touches only the ends, so "tar vik" fails. U+0131 is a dotless i whose upper case is
  // a plain I, and it must not pass for one.
  const Case cases[] = {
      {"tarvik", true},         {"Tarvik", true},       {"QX", true},       {" \t tarvik\r\n", true},
      {"\u3000qx\u2028", true},  // Unicode white space is trimmed too
      {"tarvik-beta", false},   {"x tarvik", false},    {"tar vik", false}, {"", false},
      {" \n\t", false},         {"T\u0131rvik", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(provider_kind_from_id(c.id), c.tarvik ? std::optional(ProviderKind::Tarvik) : std::nullopt);
  }
}

TEST(ModelRegistry, AvailableModelsFollowTheCredentialCheck) {
  api_test::IsolatedHome home;
  EXPECT_EQ(available_models(), Models{});
  home.env.set("TARVIK_AUTH_TOKEN", "t");
  EXPECT_EQ(available_models(), Models{"tarvik-beta"});
  home.env.set("TARVIK_AUTH_TOKEN", "\xFF");  // the check fails: counts as no credential
  EXPECT_EQ(available_models(), Models{});
  // The bad variable has to go first, so that the saved login alone decides the result.
  home.env.unset("TARVIK_AUTH_TOKEN");
  ASSERT_TRUE(runtime::save_oauth_credentials({"a", std::nullopt, 1, {}}));  // expired still counts
  EXPECT_EQ(available_models(), Models{"tarvik-beta"});
}

}  // namespace
}  // namespace api
