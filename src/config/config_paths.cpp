#include "config/config_paths.hpp"

#include <system_error>

#include "config/command_env.hpp"
#include "config/environment.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

enum class Join {
  Path,  // fs::path "/": "/home/u/" and "/home/u" give the same, "" gives ".tarvik"
  Text,  // text "+ /.tarvik": kept byte for byte as the settings files' home
};

// The one configuration-home rule: TARVIK_CONFIG_HOME as is, else the home
// directory (HOME, else USERPROFILE) joined with ".tarvik", every value read
// in `form`; none when nothing is set. Callers differ only in the form, the
// join and what they make of none.
std::optional<fs::path> config_home_by(EnvForm form, Join join) {
  if (auto v = env_read("TARVIK_CONFIG_HOME", form)) return fs::path(*v);
  const auto home = home_dir(form);
  if (!home) return std::nullopt;
  return join == Join::Path ? fs::path(*home) / ".tarvik" : fs::path(*home + "/.tarvik");
}

bool is_existing_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> user_config_home() { return config_home_by(EnvForm::Text, Join::Path); }

std::optional<fs::path> managed_config_home() {
  if (auto v = env_text("TARVIK_MANAGED_CONFIG"); v && is_existing_dir(*v)) return fs::path(*v);
  const fs::path fixed = "/etc/tarvik-cli";
  if (is_existing_dir(fixed)) return fixed;
  return std::nullopt;
}

fs::path default_config_home() {
  return config_home_by(EnvForm::Raw, Join::Path).value_or(fs::path(".tarvik"));
}

tl::expected<fs::path, HomeError> secret_store_config_home() {
  if (auto home = config_home_by(EnvForm::Raw, Join::Path)) return *home;
  return tl::make_unexpected(HomeError{"HOME/USERPROFILE not set"});
}

tl::expected<fs::path, HomeError> credentials_home_dir() {
  if (auto home = config_home_by(EnvForm::Raw, Join::Path)) return *home;
  return tl::make_unexpected(HomeError{"neither HOME nor USERPROFILE is set"});
}

std::optional<fs::path> get_home_dir() {
  if (auto home = home_dir(EnvForm::Text)) return fs::path(*home);
  return std::nullopt;
}

std::optional<fs::path> trust_home_config_dir() { return config_home_by(EnvForm::Text, Join::Path); }

std::string settings_config_home() {
  if (auto home = config_home_by(EnvForm::Text, Join::Text)) return home->string();
  return {};
}

namespace {

// The engine's per-user files outside the configuration loader look for
// their base in this order, USERPROFILE before HOME on every platform.
fs::path per_user_base() {
  for (const char* name : {"TARVIK_CONFIG_HOME", "USERPROFILE", "HOME"}) {
    if (auto v = env_text(name)) return fs::path(*v);
  }
  return fs::path(".");
}

}  // namespace

fs::path sessions_db_path() {
  if (auto v = env_text("TARVIK_SESSIONS_DB")) return fs::path(*v);
  return per_user_base() / ".tarvik" / "sessions.db";
}

fs::path learning_db_home() { return user_config_dir_compat().value_or(fs::path(".tarvik")); }

fs::path control_home() {
  if (auto v = env_text("TARVIK_CONTROL_HOME")) return fs::path(*v);
  return per_user_base() / ".tarvik";
}

WorkspaceMarkers workspace_markers(const std::filesystem::path& cwd) {
  const auto exists = [](const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
  };
  return WorkspaceMarkers{exists(cwd / "TARVIK.md"), exists(cwd / ".tarvik" / "settings.json")};
}

}  // namespace runtime
