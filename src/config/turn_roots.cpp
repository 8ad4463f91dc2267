#include "config/turn_roots.hpp"

#include "config/config_paths.hpp"
#include "config/process_settings.hpp"

namespace runtime {

TurnRoots users_roots(const std::filesystem::path& workspace) {
  TurnRoots roots;
  roots.workspace = workspace;
  roots.managed_home = managed_config_home();
  roots.config_home = user_config_home();
  roots.home = raw_home_dir();
  roots.pilcrow_home = pilcrow_home_override();
  roots.folders_above = true;
  roots.users_places = true;
  return roots;
}

TurnRoots users_roots(const std::filesystem::path& workspace, const std::filesystem::path& config_home) {
  TurnRoots roots = users_roots(workspace);
  roots.config_home = config_home;
  return roots;
}

TurnRoots folder_roots(const std::filesystem::path& folder) {
  TurnRoots roots;
  roots.workspace = folder;
  return roots;
}

}  // namespace runtime
