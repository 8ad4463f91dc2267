#include "config/service_settings.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/environment.hpp"

namespace runtime {
namespace {

// The REPL's /knowledge takes the account key first, the knowledge tool its
// own key first; each reader keeps its order.
TEST(KnowledgeSettings, EachReaderKeepsItsOwnKeyOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> tarvik_api_key;
    std::optional<std::string> qx_api_key;
    std::optional<std::string> kb_key;
    std::optional<std::string> command_key;
    std::optional<std::string> tool_key;
  };
  const Case cases[] = {
      {"none set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"account key before the second name", "acct", "qx", std::nullopt, "acct", "qx"},
      {"second name alone", std::nullopt, "qx", std::nullopt, "qx", "qx"},
      {"an empty value is set", "", "qx", std::nullopt, "", "qx"},
      {"the tool's own key is not the command's", std::nullopt, std::nullopt, "kb", std::nullopt, "kb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride over;
    over.unset("TARVIK_AUTH_TOKEN").set("TARVIK_KB_URL", "https://kb.example/q");
    for (const auto& [name, value] : {std::pair{"TARVIK_API_KEY", c.tarvik_api_key}, std::pair{"QX_API_KEY", c.qx_api_key},
                                      std::pair{"TARVIK_KB_KEY", c.kb_key}}) {
      if (value) {
        over.set(name, *value);
      } else {
        over.unset(name);
      }
    }
    EXPECT_EQ(knowledge_command_settings().key, c.command_key);
    EXPECT_EQ(knowledge_service_settings().key, c.tool_key);
    EXPECT_EQ(knowledge_command_settings().url, "https://kb.example/q");
  }
}

}  // namespace
}  // namespace runtime
