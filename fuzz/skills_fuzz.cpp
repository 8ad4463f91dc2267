// Skill and command files on arbitrary text: a SKILL.md in its folder, a flat
// skill file and a command file, read as discovery reads them, and each
// definition's prompt filled in.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/rules.hpp"
#include "discovery/skills.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using runtime::SkillRootKind;

  if (const auto split = runtime::split_front_matter(text); split && split->front_matter) {
    (void)runtime::front_matter_entries(*split->front_matter, [](std::string_view key) { return key == "paths"; });
  }

  fuzz::write_scratch("skills/fuzzed/SKILL.md", text);
  fuzz::write_scratch("skills/flat.md", text);
  fuzz::write_scratch("commands/command.md", text);
  const auto definitions = runtime::load_skills_from_roots({
      {fuzz::scratch_dir() / "skills", SkillRootKind::Skills, runtime::DefinitionSource::Project},
      {fuzz::scratch_dir() / "commands", SkillRootKind::Commands, runtime::DefinitionSource::User},
  });
  // A front-matter "name:" may set an empty name, so names are not checked.
  for (const auto& skill : definitions) (void)runtime::execute_skill(skill, "first second $0 $ARGUMENTS");
  (void)runtime::format_skills_list(definitions);
  return 0;
}
