// Entry point of the tarvik executable. Until the full command line lands it
// answers --version and says what it cannot do yet.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "cli/build_info.hpp"

namespace {

std::string version_report() {
  return fmt::format(
      "Tarvik CLI\n  Version          {}\n  Git SHA          {}\n  Target           {}\n  Build date       {}",
      cli::build_info::kVersion, cli::build_info::kGitSha, cli::build_info::kTarget,
      cli::build_info::kBuildDate);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      fmt::print("{}\n", version_report());
      return 0;
    }
  }
  fmt::print(stderr, "[tarvik] only --version is available in this build\n");
  return 2;
}
