#include "config/config_paths.hpp"

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

using testing_support::EnvScope;
namespace fs = std::filesystem;

TEST(ConfigPaths, OverrideWinsEvenWhenEmpty) {
  EnvScope env;
  env.set("TARVIK_CONFIG_HOME", "").set("HOME", "/home/u").unset("USERPROFILE");
  EXPECT_EQ(user_config_home(), fs::path());
  EXPECT_EQ(default_config_home(), fs::path());
  EXPECT_EQ(*secret_store_config_home(), fs::path());
  EXPECT_EQ(*credentials_home_dir(), fs::path());
  EXPECT_EQ(trust_home_config_dir(), fs::path());
  EXPECT_EQ(settings_config_home(), "");
}

TEST(ConfigPaths, EmptyHomeJoinsRelativeButSettingsConcatenate) {
  EnvScope env;
  env.unset("TARVIK_CONFIG_HOME").set("HOME", "").unset("USERPROFILE");
  EXPECT_EQ(default_config_home(), fs::path(".tarvik"));
  EXPECT_EQ(user_config_home(), fs::path(".tarvik"));
  EXPECT_EQ(settings_config_home(), "/.tarvik");
}

TEST(ConfigPaths, UserProfileFallback) {
  EnvScope env;
  env.unset("TARVIK_CONFIG_HOME").unset("HOME").set("USERPROFILE", "C:\\Users\\u");
  EXPECT_EQ(default_config_home(), fs::path("C:\\Users\\u/.tarvik"));
  EXPECT_EQ(settings_config_home(), "C:\\Users\\u/.tarvik");
  EXPECT_EQ(get_home_dir(), fs::path("C:\\Users\\u"));
}

TEST(ConfigPaths, InvalidUtf8OverrideOnlyCountsForRawRules) {
  EnvScope env;
  env.set("TARVIK_CONFIG_HOME", "/tmp/\xFF").set("HOME", "/home/u").unset("USERPROFILE");
  EXPECT_EQ(default_config_home(), fs::path("/tmp/\xFF"));
  EXPECT_EQ(*secret_store_config_home(), fs::path("/tmp/\xFF"));
  EXPECT_EQ(user_config_home(), fs::path("/home/u/.tarvik"));
  EXPECT_EQ(trust_home_config_dir(), fs::path("/home/u/.tarvik"));
  EXPECT_EQ(settings_config_home(), "/home/u/.tarvik");
}

TEST(ConfigPaths, NothingSet) {
  EnvScope env;
  env.unset("TARVIK_CONFIG_HOME").unset("HOME").unset("USERPROFILE");
  EXPECT_FALSE(user_config_home());
  EXPECT_EQ(default_config_home(), fs::path(".tarvik"));
  EXPECT_EQ(secret_store_config_home().error().message, "HOME/USERPROFILE not set");
  EXPECT_EQ(credentials_home_dir().error().message, "neither HOME nor USERPROFILE is set");
  EXPECT_FALSE(trust_home_config_dir());
  EXPECT_EQ(settings_config_home(), "");
}

TEST(ConfigPaths, ManagedHomeNeedsADirectory) {
  auto dir = support::TempDir::create("tarvik-managed");
  ASSERT_TRUE(dir);
  const bool etc_exists = fs::is_directory("/etc/tarvik-cli");
  const std::optional<fs::path> fallback =
      etc_exists ? std::optional<fs::path>("/etc/tarvik-cli") : std::nullopt;
  EnvScope env;
  env.set("TARVIK_MANAGED_CONFIG", dir->path().string());
  EXPECT_EQ(managed_config_home(), dir->path());
  support::write_file_atomic(dir->path() / "file", "x");
  env.set("TARVIK_MANAGED_CONFIG", (dir->path() / "file").string());
  EXPECT_EQ(managed_config_home(), fallback);
  env.set("TARVIK_MANAGED_CONFIG", (dir->path() / "missing").string());
  EXPECT_EQ(managed_config_home(), fallback);
}

}  // namespace
}  // namespace runtime
