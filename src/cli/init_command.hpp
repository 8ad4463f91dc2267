#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"

// `tarvik init` prepares a workspace for the agent: the `.tarvik/` folders,
// a project `.env` template, `.tarvik.json`, ignore entries for local
// artifacts and a starter TARVIK.md derived from the stack it finds. It
// never overwrites anything.
namespace tarvik {

enum class InitStatus { Created, Updated, Skipped };

struct InitArtifact {
  std::string label;
  InitStatus status = InitStatus::Created;
  bool operator==(const InitArtifact&) const = default;
};

struct InitReport {
  std::filesystem::path project_root;
  std::vector<InitArtifact> artifacts;

  /// The report lines joined by "\n", without a final newline.
  std::string render() const;
};

/// "created", "updated" or "skipped (already exists)".
std::string_view init_status_text(InitStatus status);

/// Initialises `root`; the first file-system error (as the system words it)
/// ends the work, and what was done before stays.
tl::expected<InitReport, std::string> initialize_repo(const std::filesystem::path& root);

/// The TARVIK.md text for the stack found under `root`.
std::string render_tarvik_md(const std::filesystem::path& root);

/// Initialises the working directory and returns the rendered report; the
/// first failure (no working directory, a file that can't be written) as
/// the system words it.
tl::expected<std::string, std::string> init_tarvik_md();

/// `init` on the working directory: the rendered report and "\n" on `out`.
RunResult run_init(std::FILE* out);

}  // namespace tarvik
