#include "config/config_paths.hpp"

#include <system_error>

#include "support/env.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

enum class Form { Text, Raw };

std::optional<std::string> read(const char* name, Form form) {
  return form == Form::Text ? support::env_text(name) : support::env_raw(name);
}

// The rule most modules share: the override as is, else a home variable
// joined with ".tarvik".
std::optional<fs::path> joined_home(Form form) {
  if (auto v = read("TARVIK_CONFIG_HOME", form)) return fs::path(*v);
  if (auto v = read("HOME", form)) return fs::path(*v) / ".tarvik";
  if (auto v = read("USERPROFILE", form)) return fs::path(*v) / ".tarvik";
  return std::nullopt;
}

bool is_existing_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> user_config_home() { return joined_home(Form::Text); }

std::optional<fs::path> managed_config_home() {
  if (auto v = support::env_text("TARVIK_MANAGED_CONFIG"); v && is_existing_dir(*v)) return fs::path(*v);
  const fs::path fixed = "/etc/tarvik-cli";
  if (is_existing_dir(fixed)) return fixed;
  return std::nullopt;
}

fs::path default_config_home() { return joined_home(Form::Raw).value_or(fs::path(".tarvik")); }

tl::expected<fs::path, HomeError> secret_store_config_home() {
  if (auto home = joined_home(Form::Raw)) return *home;
  return tl::make_unexpected(HomeError{"HOME/USERPROFILE not set"});
}

tl::expected<fs::path, HomeError> credentials_home_dir() {
  if (auto home = joined_home(Form::Raw)) return *home;
  return tl::make_unexpected(HomeError{"neither HOME nor USERPROFILE is set"});
}

std::optional<fs::path> get_home_dir() {
  if (auto v = support::env_text("HOME")) return fs::path(*v);
  if (auto v = support::env_text("USERPROFILE")) return fs::path(*v);
  return std::nullopt;
}

std::optional<fs::path> trust_home_config_dir() {
  if (auto v = support::env_text("TARVIK_CONFIG_HOME")) return fs::path(*v);
  if (auto home = get_home_dir()) return *home / ".tarvik";
  return std::nullopt;
}

std::string settings_config_home() {
  if (auto v = support::env_text("TARVIK_CONFIG_HOME")) return *v;
  if (auto v = support::env_text("HOME")) return *v + "/.tarvik";
  if (auto v = support::env_text("USERPROFILE")) return *v + "/.tarvik";
  return {};
}

}  // namespace runtime
