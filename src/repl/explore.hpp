#pragma once

#include <optional>
#include <string>

#include "repl/command_context.hpp"

// /explore: a quick picture of a repository for the model. Facts come from
// the local history with git, or from the code host through `gh` (with a
// shallow bare clone when gh can't help); a short summary is printed and the
// raw facts go to the model as an ordinary turn.
namespace tarvik {

/// The code host /explore knows; tests point it at a stand-in.
struct ExploreHost {
  std::string name = "github.com";
  std::string base_url = "https://github.com";
};

/// /explore: the usage without a target; "." or a directory explored
/// locally; an owner/name pair or a host address explored on the host.
CommandResult<> run_explore(const CommandContext& ctx, const std::optional<std::string>& target,
                            const ExploreHost& host = {});

/// Explores the repository at `path` (relative to the workspace).
CommandResult<> explore_local(const CommandContext& ctx, const std::string& path);

/// Explores `repo` (owner/name) on the code host.
CommandResult<> explore_github(const CommandContext& ctx, const std::string& repo, const ExploreHost& host = {});

}  // namespace tarvik
