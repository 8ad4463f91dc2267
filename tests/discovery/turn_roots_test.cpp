// What each definition reader finds is what the turn's roots name: the
// user's own roots read the managed home, the configuration home and HOME
// as every CLI front end does; a folder's roots read that folder alone.

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config/turn_roots.hpp"
#include "config_homes.hpp"
#include "discovery/agents_config.hpp"
#include "discovery/extensions.hpp"
#include "discovery/output_styles.hpp"
#include "discovery/rules.hpp"
#include "discovery/skills.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

class TurnRootsTest : public testing_support::ConfigHomesTest {
 protected:
  TurnRootsTest() : ConfigHomesTest("tarvik-turn-roots-test") {}

  // One definition of each kind in every place a reader looks, named after
  // the place.
  void plant() {
    const auto skill = [](const std::string& name) { return "---\nname: " + name + "\ndescription: d\n---\nbody\n"; };
    for (const auto& [place, base] : {std::pair<std::string, fs::path>{"managed", managed()},
                                      {"user", user()},
                                      {"workspace", workspace() / ".tarvik"}}) {
      write(base / "rules" / (place + "-rule.md"), place + " rule");
      write(base / "output-styles" / (place + "-style.md"), place + " style");
      write(base / "agents" / (place + "-agent.md"), place + " agent");
      write(base / "skills" / (place + "-skill") / "SKILL.md", skill(place + "-skill"));
      write(base / "commands" / (place + "-command.md"), "a command");
    }
    write(home() / ".ardent" / "skills" / "ardent-skill" / "SKILL.md", skill("ardent-skill"));
    write(home() / ".pilcrow" / "skills" / "pilcrow-skill" / "SKILL.md", skill("pilcrow-skill"));
    const fs::path user_ext = user() / "extensions" / "solo";
    write(user_ext / "tarvik-extension.json",
          R"({"name":"solo","skills":[{"name":"extension-skill","path":"s/SKILL.md"}]})");
    write(user_ext / "s" / "SKILL.md", skill("extension-skill"));
  }

  template <typename T>
  static std::set<std::string> names(const std::vector<T>& definitions) {
    std::set<std::string> out;
    for (const auto& d : definitions) out.insert(d.name);
    return out;
  }
};

TEST_F(TurnRootsTest, EachReaderFindsWhatTheRootsName) {
  plant();
  using Names = std::set<std::string>;
  const struct {
    const char* name;
    TurnRoots roots;
    Names rules, styles, agents, skills, extensions;
  } rows[] = {
      {"the user's own roots", users_roots(workspace()),
       Names{"managed-rule", "user-rule", "workspace-rule"},
       Names{"managed-style", "user-style", "workspace-style"},
       Names{"managed-agent", "user-agent", "workspace-agent"},
       Names{"managed-skill", "managed-command", "user-skill", "user-command", "workspace-skill", "workspace-command",
             "ardent-skill", "pilcrow-skill", "extension-skill"},
       Names{"solo"}},
      {"the folder alone", folder_roots(workspace()), Names{"workspace-rule"}, Names{"workspace-style"},
       Names{"workspace-agent"}, Names{"workspace-skill", "workspace-command"}, Names{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(names(load_rules(row.roots)), row.rules);
    EXPECT_EQ(names(load_output_styles(row.roots)), row.styles);
    EXPECT_EQ(names(load_agent_definitions(row.roots)), row.agents);
    EXPECT_EQ(names(load_skills(row.roots)), row.skills);
    EXPECT_EQ(names(load_extensions(row.roots)), row.extensions);
  }
  // The readers that take a folder read the user's own roots, as before.
  EXPECT_EQ(names(load_rules(workspace())), names(load_rules(users_roots(workspace()))));
  EXPECT_EQ(names(load_skills(workspace())), names(load_skills(users_roots(workspace()))));
}

}  // namespace
}  // namespace runtime
