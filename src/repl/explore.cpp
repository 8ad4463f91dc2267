/*
 * Collects a repository's history and layout, prints a summary where there is enough data, and
 * ends a successful exploration with one run_turn call on a prompt built from that data.
 * run_explore only sorts out what the target is and passes it on. explore_local asks git through
 * git_in. explore_github asks gh and, when its first request fails, falls back to a temporary bare
 * clone that yields two logs and no summary. A command that reports an error through its result
 * ends the exploration with that error, apart from that first request.
 */
#include "repl/explore.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/folder_trust.hpp"
#include "exec/git_commands.hpp"
#include "repl/git_workflow.hpp"
#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmDash = "\u2014";

// Returns a copy because callers pass temporaries, such as the result of utf8_lossy, that a view
// would outlive.
std::string trimmed(std::string_view text) { return std::string(support::trim_unicode(text)); }

// Repository text (names, messages, paths) must not drive the terminal.
std::string safe(const CommandContext& ctx, std::string_view text) { return support::terminal_safe(ctx.out, text); }

void print(const CommandContext& ctx, std::string_view text) { print_text(ctx.out, text); }

// The explored repository is judged by its own folder's trust, not the
// workspace's: it may be any directory on the machine. Where there is no
// repository, or no commit yet, git's answer is empty; a repository git
// cannot read is said with git's words, never analysed as an empty one.
CommandResult<std::string> git_in(const CommandContext& ctx, const std::string& path, std::vector<std::string> args) {
  // The option has to stand before the subcommand. git starts in ctx.cwd, so a relative path is
  // resolved against the same directory as dir below.
  args.insert(args.begin(), {"-C", path});
  // An absolute path replaces ctx.cwd in this join. With cwd /w, "../x" becomes /x, and "."
  // becomes "/w/", which the next line turns into /w.
  fs::path dir = (ctx.cwd / path).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // "." normalises to a trailing "/"
  const bool trusted = runtime::discover_trust(dir).state == runtime::TrustState::Trusted;
  auto read = runtime::read_git(ctx.cwd, args, trusted);
  if (!read) return tl::make_unexpected(CommandError{std::move(read.error().message)});
  // Failure has two levels: read itself is an error when read_git could not do its work, while
  // git's own refusal arrives in read->failure. Only the kind Failed becomes an error here; the
  // other kinds give the empty answer below.
  if (read->failure && read->failure->kind == support::GitFailure::Kind::Failed) {
    return tl::make_unexpected(CommandError{fmt::format("git could not read the repository {}: {}", path,
                                                        trimmed(support::utf8_lossy(read->failure->said)))});
  }
  if (read->failure) return std::string();
  return support::utf8_lossy(read->result.out);
}

std::string fence(std::string_view heading, std::string_view body) {
  return fmt::format("{}\n```\n{}\n```", heading, body);
}

// Counts the files by the text after the last dot, in lower case, so a.CPP and b.cpp both count as
// cpp. Lines without a dot are left out.
std::vector<std::pair<std::string, std::size_t>> extension_table(std::string_view files) {
  std::map<std::string, std::size_t> counts;
  for (std::string_view line : support::split_lines(files)) {
    const std::size_t dot = line.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view ext = line.substr(dot + 1);
    // Nine bytes is the longest that counts: "gitignore" just passes, while a longer tail is
    // skipped.
    if (ext.size() > 9) continue;
    ++counts[support::ascii_lower(ext)];
  }
  std::vector<std::pair<std::string, std::size_t>> sorted(counts.begin(), counts.end());
  // The map delivers the extensions in alphabetical order, and the stable sort keeps that order
  // among equal counts: md 1, hpp 3, cpp 3 come out as cpp, hpp, md.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

void print_languages(const CommandContext& ctx, const std::string& languages) {
  print(ctx, "  \x1b[1mLanguages:\x1b[0m\n");
  // Text that does not parse becomes a null value, which is no object, so only the heading and the
  // blank line are printed.
  const auto parsed = support::parse_json_bounded(languages).value_or(nlohmann::json());
  if (parsed.is_object()) {
    // The shares need the total first, hence two passes. It covers every language, also those
    // beyond the eight shown, so the printed shares may add up to less than 100.
    double total = 0;
    for (const auto& [name, value] : parsed.items()) {
      if (value.is_number()) total += value.get<double>();
    }
    std::size_t shown = 0;
    for (const auto& [name, value] : parsed.items()) {  // keys in byte order
      if (shown++ == 8) break;
      // The test on total keeps an object whose values are all zero from dividing by zero.
      const double share = value.is_number() && total > 0 ? value.get<double>() / total * 100.0 : 0.0;
      // One mark stands for three percent, rounded down: 50% gives 16 marks, 100% gives 33, and
      // less than 3% none.
      const std::string bar(static_cast<std::size_t>(std::floor(share / 3.0)), '#');
      print(ctx, fmt::format("    {:>12}  {} ({:.1f}%)\n", safe(ctx, name), bar, share));
    }
  }
  print(ctx, "\n");
}

}  // namespace

// Tells the kinds of target apart, and the order of the tests decides: a missing path with a slash
// and no scheme is taken as owner/repo, then an existing directory is local, then the host's name
// marks a URL. A target that fits none is reported on screen and still returns success.
CommandResult<> run_explore(const CommandContext& ctx, const std::optional<std::string>& target,
                            const ExploreHost& host) {
  if (!target) {
    print(ctx, fmt::format("  \x1b[1mSmart Repo Explorer\x1b[0m\n\n"
                           "  Usage: /explore <github-url-or-local-path>\n"
                           "  Examples:\n"
                           "    /explore {}/octocat/Hello-World\n"
                           "    /explore owner/repo\n"
                           "    /explore .                     (current directory)\n\n"
                           "  Analyzes a repository from its git history to produce:\n"
                           "    - Architecture overview & tech stack\n"
                           "    - Commit patterns & active areas\n"
                           "    - Key contributors & development velocity\n"
                           "    - File change heatmap & module structure\n",
                           host.base_url));
    return {};
  }
  const std::string& t = *target;
  if (t == ".") return explore_local(ctx, t);
  // With an error code is_directory does not throw; a path that cannot be examined counts as no
  // directory.
  std::error_code ec;
  const fs::path resolved = ctx.cwd / t;
  // An empty target names no directory, not the workspace itself.
  const bool is_dir = !t.empty() && fs::is_directory(resolved, ec);
  // "owner/repo" and "src/repl" look the same, so the disk decides: a path that exists falls
  // through to the directory test, and one that is missing or cannot be looked up goes to GitHub.
  // The test for "://" keeps URLs out of this branch.
  if (t.find("://") == std::string::npos && t.find('/') != std::string::npos) {
    std::error_code lookup;
    const auto status = fs::status(resolved, lookup);
    if (lookup || !fs::exists(status)) return explore_github(ctx, t, host);
  }
  if (is_dir) return explore_local(ctx, t);
  if (t.find(host.name) != std::string::npos) {
    // A URL ending in "/octocat/Hello-World.git/" first loses the slash, which would otherwise
    // hide the ".git", then the ".git" itself. Everything up to and including the host name and
    // its slash is cut next, leaving "octocat/Hello-World". repo is only a view into t, so the
    // call below makes a string of it.
    std::string_view repo = t;
    while (repo.ends_with('/')) repo.remove_suffix(1);
    while (repo.ends_with(".git")) repo.remove_suffix(4);
    const std::string marker = host.name + "/";
    if (const std::size_t at = repo.rfind(marker); at != std::string_view::npos) repo.remove_prefix(at + marker.size());
    return explore_github(ctx, std::string(repo), host);
  }
  print(ctx, fmt::format("  \x1b[31m[x]\x1b[0m Not a valid GitHub URL, owner/repo, or local path: {}\n", safe(ctx, t)));
  return {};
}

CommandResult<> explore_local(const CommandContext& ctx, const std::string& path) {
  print(ctx, fmt::format("  \x1b[38;5;45m[>]\x1b[0m Exploring local repository: {}\n\n", safe(ctx, path)));
  // All the queries run before any of the summary is printed, so an error in a later one leaves no
  // half report behind the heading.
  auto recent = git_in(ctx, path, {"log", "--oneline", "--no-merges", "-50"});
  if (!recent) return tl::make_unexpected(recent.error());
  auto changes = git_in(ctx, path, {"log", "--oneline", "--stat", "--no-merges", "-30"});
  if (!changes) return tl::make_unexpected(changes.error());
  // Without a revision, shortlog summarises a log read from standard input
  // when that is not a terminal (here it is empty): name HEAD.
  auto contributors = git_in(ctx, path, {"shortlog", "-sn", "--no-merges", "-20", "HEAD"});
  if (!contributors) return tl::make_unexpected(contributors.error());
  auto branches = git_in(ctx, path, {"branch", "-a", "--no-color"});
  if (!branches) return tl::make_unexpected(branches.error());
  auto files = git_in(ctx, path, {"ls-files"});
  if (!files) return tl::make_unexpected(files.error());
  // A limit of one would not do here: git picks the commits before it reverses them, so it would
  // yield the latest. The whole list is read and its first line used.
  auto first = git_in(ctx, path, {"log", "--reverse", "--format=%ci"});
  if (!first) return tl::make_unexpected(first.error());
  auto latest = git_in(ctx, path, {"log", "--format=%ci", "-1"});
  if (!latest) return tl::make_unexpected(latest.error());
  auto total = git_in(ctx, path, {"rev-list", "--count", "HEAD"});
  if (!total) return tl::make_unexpected(total.error());

  const auto first_lines = support::split_lines(*first);
  std::string out = fmt::format(
      "  \x1b[1;38;5;45m== Repository Analysis ==\x1b[0m\n\n  \x1b[1mTimeline:\x1b[0m\n    First commit:  {}\n"
      "    Latest commit: {}\n    Total commits: {}\n\n",
      trimmed(first_lines.empty() ? std::string_view() : first_lines.front()), trimmed(*latest), trimmed(*total));
  out += "  \x1b[1mTech Stack (by file count):\x1b[0m\n";
  const auto table = extension_table(*files);
  for (std::size_t i = 0; i < table.size() && i < 10; ++i) {
    // One mark stands for one file, up to 30; the number behind it is the full count. 120 files
    // show 30 marks and "(120)".
    out += fmt::format("    {:>8}  {} ({})\n", safe(ctx, table[i].first), std::string(std::min<std::size_t>(table[i].second, 30), '#'),
                       table[i].second);
  }
  out += "\n";
  if (!trimmed(*contributors).empty()) {
    out += "  \x1b[1mTop Contributors:\x1b[0m\n";
    const auto lines = support::split_lines(*contributors);
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) out += fmt::format("    {}\n", safe(ctx, trimmed(lines[i])));
    out += "\n";
  }
  const auto branch_lines = support::split_lines(*branches);
  // Counts the lines of "branch -a", so remote-tracking branches are included. With eight lines,
  // five are listed and "... and 3 more" follows.
  out += fmt::format("  \x1b[1mBranches:\x1b[0m {}\n", branch_lines.size());
  for (std::size_t i = 0; i < branch_lines.size() && i < 5; ++i) {
    out += fmt::format("    {}\n", safe(ctx, trimmed(branch_lines[i])));
  }
  if (branch_lines.size() > 5) out += fmt::format("    ... and {} more\n", branch_lines.size() - 5);
  out += "\n";
  print(ctx, out);

  // The prompt takes the commit, change and contributor outputs whole, while the screen shows only
  // the first few contributors and no commits.
  const std::string prompt = support::join(
      {
          "You are analyzing a repository. Based on the following data, provide:",
          fmt::format("1. **Architecture Overview** {} key modules, crate/package structure, entry points", kEmDash),
          fmt::format("2. **Tech Stack** {} languages, frameworks, build tools detected", kEmDash),
          fmt::format("3. **Development Patterns** {} what areas are most active, what's stable", kEmDash),
          fmt::format("4. **Key Features** {} what this project does based on commit messages", kEmDash),
          fmt::format("5. **Health Assessment** {} commit frequency, contributor diversity, code hygiene", kEmDash),
          "",
          "Be concise and specific. No generic filler.",
          "",
          fence("--- RECENT COMMITS (newest first) ---", *recent),
          "",
          fence("--- FILE CHANGE PATTERNS (last 30 commits) ---", *changes),
          "",
          fence("--- CONTRIBUTORS ---", *contributors),
      },
      "\n");
  return run_turn(ctx, prompt);
}

CommandResult<> explore_github(const CommandContext& ctx, const std::string& repo, const ExploreHost& host) {
  print(ctx, fmt::format("  \x1b[38;5;45m[>]\x1b[0m Exploring GitHub repository: {}\n\n", safe(ctx, repo)));
  // Without a filter gh hands over the JSON as it came, which the languages request relies on
  // because print_languages parses it.
  const auto api = [&](const std::string& path, std::optional<std::string> filter) {
    std::vector<std::string> args{"api", path};
    if (filter) {
      args.push_back("--jq");
      args.push_back(*filter);
    }
    return run_gh(ctx.cwd, args, ctx.workspace_trusted);
  };

  auto metadata = api("repos/" + repo,
                      "[.full_name, .description, .language, .stargazers_count, .forks_count, .open_issues_count, "
                      ".created_at, .pushed_at, .default_branch, .topics] | @tsv");
  // The first request doubles as the test whether gh can be used for this repository. If it could
  // not be run or did not succeed, control goes on to the clone below and no error is returned.
  if (metadata && succeeded(*metadata)) {
    const std::string meta = trimmed(support::utf8_lossy(metadata->out));
    if (!meta.empty()) print(ctx, "  \x1b[2mFetched repo metadata via GitHub API\x1b[0m\n");
    std::vector<std::string> outputs;
    // The results are read by position below, so the order of these entries must match the indexes
    // 0 to 4. The commits filter keeps seven characters of the hash and the first line of the
    // message, much like git's --oneline. The filters contain a bracket followed by a quote, which
    // would end a plain raw string; the jq delimiter prevents that.
    const std::pair<std::string, std::optional<std::string>> calls[] = {
        {"repos/" + repo + "/commits?per_page=50", R"jq(.[] | "\(.sha[0:7]) \(.commit.message | split("\n") | .[0])")jq"},
        {"repos/" + repo + "/stats/contributors", R"jq(.[] | "\(.author.login) \(.total)")jq"},
        {"repos/" + repo + "/languages", std::nullopt},
        {"repos/" + repo + "/releases?per_page=5", R"jq(.[] | "\(.tag_name) \(.published_at[0:10]) \(.name)")jq"},
        {"repos/" + repo + "/git/trees/HEAD", R"jq(.tree[] | "\(.type) \(.path)")jq"},
    };
    for (const auto& [path, filter] : calls) {
      auto run = api(path, filter);
      // Only an error from run_gh itself stops here. The exit status is not consulted, and the
      // output is kept in either case so that the positions stay right.
      if (!run) return tl::make_unexpected(run.error());
      outputs.push_back(support::utf8_lossy(run->out));
    }
    // These references hold because outputs no longer grows after the loop.
    const std::string& commits = outputs[0];
    const std::string& contributors = outputs[1];
    const std::string& languages = outputs[2];
    const std::string& releases = outputs[3];
    const std::string& tree = outputs[4];

    print(ctx, fmt::format("  \x1b[1;38;5;45m== Repository Analysis: {} ==\x1b[0m\n\n", safe(ctx, repo)));
    // An empty object means that no language was found, and would print a heading with nothing
    // under it.
    if (!trimmed(languages).empty() && languages != "{}") print_languages(ctx, languages);
    if (!trimmed(tree).empty()) {
      std::string out = "  \x1b[1mRoot Structure:\x1b[0m\n";
      const auto lines = support::split_lines(tree);
      for (std::size_t i = 0; i < lines.size() && i < 20; ++i) {
        // Each line is a type and a path: "tree src" prints as "+ src", while "blob README.md"
        // gets a space in place of the plus. A line of one word is shown whole.
        const auto words = support::split_unicode(lines[i], support::is_unicode_whitespace);
        const std::string_view entry = words.size() > 1 ? words[1] : lines[i];
        out += fmt::format("    {} {}\n", lines[i].starts_with("tree") ? "+" : " ", safe(ctx, entry));
      }
      print(ctx, out + "\n");
    }
    if (!trimmed(releases).empty()) {
      std::string out = "  \x1b[1mRecent Releases:\x1b[0m\n";
      const auto lines = support::split_lines(releases);
      for (std::size_t i = 0; i < lines.size() && i < 5; ++i) out += fmt::format("    {}\n", safe(ctx, lines[i]));
      print(ctx, out + "\n");
    }
    const std::string prompt = support::join(
        {
            fmt::format("You are analyzing the GitHub repository **{}**. Based on the data below, provide:", repo),
            fmt::format("1. **What This Project Does** {} purpose, key features, target users", kEmDash),
            fmt::format("2. **Architecture** {} module structure, entry points, key directories", kEmDash),
            fmt::format("3. **Tech Stack** {} languages, frameworks, tools", kEmDash),
            fmt::format("4. **Development Activity** {} active areas, commit patterns, release cadence", kEmDash),
            fmt::format("5. **Community** {} contributors, stars/forks context, health", kEmDash),
            "",
            "Be concise and specific. Focus on actionable insights.",
            "",
            "--- REPO METADATA ---",
            meta,
            "",
            "--- LANGUAGES ---",
            languages,
            "",
            "--- ROOT TREE ---",
            tree,
            "",
            fence("--- RECENT COMMITS (last 50) ---", commits),
            "",
            fence("--- CONTRIBUTORS ---", contributors),
            "",
            "--- RELEASES ---",
            releases,
        },
        "\n");
    // Returning here keeps the clone below for the case where the first request failed.
    return run_turn(ctx, prompt);
  }

  print(ctx, "  \x1b[33m[!]\x1b[0m gh CLI not available or repo not found. Trying git clone...\n");
  // The clone goes into a fresh private directory: a fixed name in the
  // shared temp directory could be planted by someone else, and a clone
  // left by an interrupted run would make the next one fail.
  auto made = support::TempDir::create("tarvik-explore");
  if (!made) return tl::make_unexpected(CommandError{made.error().message});
  // The optional lets the directory be given up before the function ends; on an early return it
  // goes with the scope.
  std::optional<support::TempDir> area(std::move(*made));
  // The slash is replaced so that the name stays a single path component: "octocat/Hello-World"
  // becomes "qx-explore-octocat-Hello-World".
  const fs::path dir = area->path() / ("qx-explore-" + support::replace_all(repo, "/", "-"));
  const std::string url = fmt::format("{}/{}.git", host.base_url, repo);
  print(ctx, fmt::format("  Cloning (bare) {}...\n", safe(ctx, url)));
  // git clone reads no configuration of the directory it starts in, and a
  // fresh bare clone holds only what clone wrote: the user's git setup
  // (credential helpers, ssh) applies to these three.
  auto clone = run_git(ctx.cwd, {"clone", "--bare", "--depth=50", url, dir.string()}, true);
  if (!clone) return tl::make_unexpected(clone.error());
  // git ran but refused, for instance because the repository does not exist. That is told on
  // screen and counts as a finished command, unlike a git that could not be run.
  if (!succeeded(*clone)) {
    print(ctx, fmt::format("  \x1b[31m[x]\x1b[0m Clone failed: {}\n", safe(ctx, support::utf8_lossy(clone->err))));
    return {};
  }
  // git starts in ctx.cwd, so --git-dir has to name the clone; otherwise the workspace's own
  // repository could be read. The clone was cut at depth 50, so both logs speak for recent history
  // only.
  auto log = lenient_git_output(ctx.cwd, {"--git-dir", dir.string(), "log", "--oneline", "--no-merges", "-50"}, true);
  if (!log) return tl::make_unexpected(log.error());
  auto contributors =
      lenient_git_output(ctx.cwd, {"--git-dir", dir.string(), "shortlog", "-sn", "--no-merges", "-20", "HEAD"}, true);
  if (!contributors) return tl::make_unexpected(contributors.error());
  area.reset();  // the clone is only needed for its two logs
  // Only the two logs are at hand on this path, so the prompt has no sections for metadata,
  // languages, tree or releases.
  const std::string prompt = support::join(
      {
          fmt::format("You are analyzing the GitHub repository **{}** from its commit history. Provide:", repo),
          fmt::format("1. **What This Project Does** {} purpose and key features", kEmDash),
          fmt::format("2. **Architecture** {} module structure based on file paths in commits", kEmDash),
          fmt::format("3. **Development Patterns** {} active areas, commit themes", kEmDash),
          fmt::format("4. **Key Features** {} what capabilities the commits reveal", kEmDash),
          "",
          "Be concise and specific.",
          "",
          fence("--- RECENT COMMITS ---", *log),
          "",
          fence("--- CONTRIBUTORS ---", *contributors),
      },
      "\n");
  return run_turn(ctx, prompt);
}

}  // namespace tarvik
