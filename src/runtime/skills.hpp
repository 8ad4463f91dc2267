#pragma once

#include <filesystem>
#include <string>

namespace runtime {

/// Where a skill or command definition was found.
enum class SkillScope { Managed, Project, User };

/// One loaded skill or command definition.
struct SkillDefinition {
  std::string name;
  std::string description;
  SkillScope scope = SkillScope::User;
  std::filesystem::path path;
  /// Hidden from the model's catalogue.
  bool disable_model_invocation = false;
  /// Offered to the user (named in the workspace memory file).
  bool user_invocable = true;
};

}  // namespace runtime
