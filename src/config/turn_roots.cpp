#include "config/turn_roots.hpp"

#include "config/config_paths.hpp"
#include "config/environment.hpp"

namespace runtime {

TurnRoots users_roots(const std::filesystem::path& workspace) {
  TurnRoots roots;
  roots.workspace = workspace;
  roots.managed_home = managed_config_home();
  roots.config_home = user_config_home();
  // Read from the environment itself, as raw_home_dir() and
  // pilcrow_home_override() do: the process settings sit above the
  // execution context, which holds a turn's roots.
  if (auto home = home_dir(EnvForm::Raw)) roots.home = std::filesystem::path(*home);
  if (auto pilcrow = env_text("ROREZ_EZID")) roots.pilcrow_home = std::filesystem::path(*pilcrow);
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

bool reads_users_files(const TurnRoots& roots) {
  return roots.config_home || roots.home || roots.managed_home || roots.folders_above || roots.users_places;
}

}  // namespace runtime
