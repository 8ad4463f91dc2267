/*
 * Runs the three knowledge settings readers against one table of environment values and checks
 * which variable each takes its key from. A row sets or clears four key variables through
 * EnvOverride, calls the readers, and compares their keys with three expected columns.
 */
#include "config/service_settings.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/environment.hpp"

namespace runtime {
namespace {

// The REPL's /knowledge takes the account key first, the knowledge tool its
// own key first, the orchestrator's /knowledge the account token second;
// each reader keeps its order.
TEST(KnowledgeSettings, EachReaderKeepsItsOwnKeyOrder) {
  // Omitted trailing fields mean an unset token and no expected query key. With "acct", "qx" and
  // "tok" all set, the command and the query give "acct" while the tool gives "qx", since the
  // account key is not among its sources.
  struct Case {
    const char* name;
    std::optional<std::string> tarvik_api_key;
    std::optional<std::string> qx_api_key;
    std::optional<std::string> kb_key;
    std::optional<std::string> command_key;
    std::optional<std::string> tool_key;
    std::optional<std::string> auth_token = std::nullopt;
    std::optional<std::string> query_key = std::nullopt;
  };
  const Case cases[] = {
      {"none set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"account key before the second name", "acct", "qx", std::nullopt, "acct", "qx", "tok", "acct"},
      {"second name alone", std::nullopt, "qx", std::nullopt, "qx", "qx", std::nullopt, "qx"},
      {"an empty value is set", "", "qx", std::nullopt, "", "qx", std::nullopt, ""},
      {"the tool's own key is not the command's", std::nullopt, std::nullopt, "kb", std::nullopt, "kb"},
      {"the token before the second name", std::nullopt, "qx", std::nullopt, "qx", "qx", "tok", "tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride over;
    over.set("TARVIK_KB_URL", "https://kb.example/q");
    for (const auto& [name, value] : {std::pair{"TARVIK_API_KEY", c.tarvik_api_key}, std::pair{"QX_API_KEY", c.qx_api_key},
                                      std::pair{"TARVIK_KB_KEY", c.kb_key}, std::pair{"TARVIK_AUTH_TOKEN", c.auth_token}}) {
      // An empty string takes this branch too, because the optional holds a value; the row with ""
      // relies on that to show that an empty key still wins over "qx".
      if (value) {
        over.set(name, *value);
      } else {
        // Clearing matters: a key inherited from the surrounding environment would otherwise
        // answer for the row.
        over.unset(name);
      }
    }
    EXPECT_EQ(knowledge_command_settings().key, c.command_key);
    EXPECT_EQ(knowledge_service_settings().key, c.tool_key);
    EXPECT_EQ(knowledge_query_settings().key, c.query_key);
    EXPECT_EQ(knowledge_query_settings().url, "https://kb.example/q");
    EXPECT_EQ(knowledge_command_settings().url, "https://kb.example/q");
  }
}

}  // namespace
}  // namespace runtime
