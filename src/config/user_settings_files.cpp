#include "config/user_settings_files.hpp"

#include <sys/stat.h>

#include "config/config.hpp"
#include "config/config_paths.hpp"

namespace runtime {

namespace fs = std::filesystem;

const UserSettingsFiles::File* UserSettingsFiles::find(const fs::path& path) const {
  for (const auto& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

UserSettingsFiles read_user_settings_files(const fs::path& config_home) {
  std::vector<fs::path> paths;
  for (const fs::path& home : {config_home, default_config_home()}) {
    for (const auto& entry : ConfigLoader{fs::path("."), home}.discover()) {
      if (entry.source == ConfigSource::User) paths.push_back(entry.path);
    }
  }
  if (const std::string home = settings_config_home(); !home.empty()) {
    paths.push_back(fs::path(home) / "settings.json");
    if (auto user_home = get_home_dir()) paths.push_back(*user_home / ".ardent" / "settings.json");
  }
  UserSettingsFiles out;
  for (auto& path : paths) {
    if (out.find(path) != nullptr) continue;
    UserSettingsFiles::File file;
    struct stat st {};
    file.exists = ::stat(path.c_str(), &st) == 0;
    if (file.exists) file.text = support::read_regular_file(path);
    file.path = std::move(path);
    out.files.push_back(std::move(file));
  }
  return out;
}

}  // namespace runtime
