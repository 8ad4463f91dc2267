#include "discovery/rules.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config_paths.hpp"
#include "discovery/definition_folder.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRuleDepth = 5;

std::string slashes_forward(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Front matter knows one key, `paths:`, given inline ("[a, "b"]") or as the
// "- item" lines that follow it.
std::vector<std::string> parse_paths(std::string_view front_matter) {
  std::vector<std::string> paths;
  bool in_list = false;
  for (std::string_view raw : support::split_lines(front_matter)) {
    const std::string_view line = support::trim_unicode(raw);
    if (line.starts_with("paths:")) {
      std::string_view value = support::trim_unicode(line.substr(6));
      in_list = !value.starts_with("[");
      if (in_list) continue;
      append_inline_front_matter_list(value, paths);
    } else if (in_list) {
      if (line.starts_with("- ")) {
        const std::string_view item = unquote_front_matter_value(support::trim_unicode(line.substr(2)));
        if (!item.empty()) paths.emplace_back(item);
      } else if (!line.empty() && !line.starts_with("-")) {
        in_list = false;
      }
    }
  }
  return paths;
}

void read_rule_file(const DefinitionFolder& folder, const fs::path& rel, RuleSource source,
                    std::vector<RuleDefinition>& out) {
  auto text = folder.read_text(rel);
  if (!text) return;
  auto split = split_front_matter(*text);
  if (!split) return;

  fs::path name = rel;
  name.replace_extension();
  RuleDefinition rule;
  rule.name = slashes_forward(support::utf8_lossy(name.string()));
  if (split->front_matter) rule.paths = parse_paths(*split->front_matter);
  rule.content = std::string(split->body);
  rule.path = folder.path() / rel;
  rule.source = source;
  out.push_back(std::move(rule));
}

}  // namespace

bool definition_within_root(const fs::path& file, const fs::path& root, std::string_view area) {
  // A name that leads nowhere (missing, a link to nothing) is no definition
  // and is not said; one that leads round (a loop) or can't be followed is
  // said as what it is, not as a link out.
  if (support::resolves_within(file, root)) return true;
  std::error_code ec;
  (void)fs::canonical(file, ec);
  if (ec) {
    if (ec.value() == ELOOP) {
      report_skipped(area, file, link_loop_reason());
    } else if (ec.value() != ENOENT && ec.value() != ENOTDIR) {
      report_skipped(area, file, ec.message());
    }
    return false;
  }
  report_skipped(area, file, fmt::format("a link out of {}", support::utf8_lossy(root.string())));
  return false;
}

std::string_view rule_source_label(RuleSource source) {
  switch (source) {
    case RuleSource::Managed: return "managed";
    case RuleSource::Project: return "project";
    case RuleSource::User: return "user";
  }
  return "user";
}

std::optional<FrontMatterSplit> split_front_matter(std::string_view text) {
  const std::string_view trimmed = support::trim_unicode(text);
  if (!trimmed.starts_with("---")) return FrontMatterSplit{std::nullopt, text};
  const std::string_view rest = trimmed.substr(3);
  const std::size_t close = rest.find("---");
  if (close == std::string_view::npos) return std::nullopt;
  return FrontMatterSplit{support::trim_unicode(rest.substr(0, close)), support::trim_unicode(rest.substr(close + 3))};
}

std::string_view unquote_front_matter_value(std::string_view value) {
  for (char quote : {'"', '\''}) {
    while (!value.empty() && value.front() == quote) value.remove_prefix(1);
    while (!value.empty() && value.back() == quote) value.remove_suffix(1);
  }
  return value;
}

void append_inline_front_matter_list(std::string_view value, std::vector<std::string>& out) {
  while (value.starts_with("[")) value.remove_prefix(1);
  while (value.ends_with("]")) value.remove_suffix(1);
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = unquote_front_matter_value(support::trim_unicode(value.substr(0, comma)));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

bool RuleDefinition::matches_path(std::string_view target) const {
  if (paths.empty()) return true;
  const std::string normalized = slashes_forward(std::string(target));
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& pattern) {
    return glob_match_recursive(slashes_forward(pattern), normalized);
  });
}

void load_rules_from(const DefinitionFolder& folder, RuleSource source, std::vector<RuleDefinition>& out) {
  walk_definition_files(folder, kMaxRuleDepth, [&](const fs::path& rel) {
    if (rel.extension() == ".md") read_rule_file(folder, rel, source, out);
  });
}

std::vector<RuleDefinition> load_rules(const fs::path& working_dir) { return load_rules(users_roots(working_dir)); }

std::vector<RuleDefinition> load_rules(const TurnRoots& roots) {
  const fs::path& working_dir = roots.workspace;
  std::vector<RuleDefinition> loaded;
  // The user's and the managed rules are theirs to link where they like; a
  // workspace's come with a repository and are read only inside it.
  if (const auto& managed = roots.managed_home) {
    if (auto folder = DefinitionFolder::anywhere(*managed / "rules", "rules")) {
      load_rules_from(*folder, RuleSource::Managed, loaded);
    }
  }
  if (const auto& user = roots.config_home) {
    if (auto folder = DefinitionFolder::anywhere(*user / "rules", "rules")) load_rules_from(*folder, RuleSource::User, loaded);
  }
  if (auto folder = DefinitionFolder::in_workspace(working_dir, fs::path(".tarvik") / "rules", "rules")) {
    load_rules_from(*folder, RuleSource::Project, loaded);
  }
  return apply_source_precedence(std::move(loaded));
}

std::vector<const RuleDefinition*> rules_for_path(const std::vector<RuleDefinition>& rules, std::string_view path) {
  std::vector<const RuleDefinition*> matching;
  for (const auto& rule : rules) {
    if (rule.matches_path(path)) matching.push_back(&rule);
  }
  return matching;
}

std::string format_rules_list(const std::vector<RuleDefinition>& rules) {
  if (rules.empty()) {
    return "No rules found.\n"
           "\n"
           "Create rules by adding .md files to:\n"
           ".tarvik/rules/  (project-level)\n"
           "~/.tarvik/rules/ (user-level)\n"
           "\n"
           "Format:\n"
           "---\n"
           "paths:\n"
           "- \"src/**/*.rs\"\n"
           "---\n"
           "Your rule instructions here.\n"
           "Rules without paths are always active.";
  }
  const auto global = std::count_if(rules.begin(), rules.end(), [](const auto& r) { return r.paths.empty(); });
  std::string out = fmt::format("Rules ({} total: {} global, {} path-scoped):\n\n", rules.size(), global,
                                static_cast<std::ptrdiff_t>(rules.size()) - global);
  for (const auto& rule : rules) {
    const std::string scope =
        rule.paths.empty() ? std::string("global") : fmt::format("{}", fmt::join(rule.paths, ", "));
    // A workspace's names and patterns reach a terminal: no control of theirs does.
    out += support::strip_terminal_controls(
        fmt::format("  {} — {} [{}]\n", rule.name, scope, rule_source_label(rule.source)));
  }
  return out;
}

// Decided from the ends of both strings backwards, so each pair of pattern
// suffix and path suffix is settled once: the cost is the product of the
// lengths however many stars a (workspace-supplied) pattern holds, where
// plain backtracking goes exponential. Row i holds, for every path offset j,
// whether pattern[i..] matches path[j..]; rows i+1 and i+3 are all a row
// needs, so four rows are kept in rotation.
bool glob_match_recursive(std::string_view pattern, std::string_view path) {
  const std::size_t plen = pattern.size();
  const std::size_t slen = path.size();
  std::array<std::vector<char>, 4> rows;
  for (auto& row : rows) row.assign(slen + 1, 0);
  auto row_of = [&](std::size_t i) -> std::vector<char>& { return rows[i % 4]; };

  row_of(plen)[slen] = 1;  // empty pattern: only the empty path
  // Where the run of stars that ends the pattern begins: a suffix matches
  // the empty rest of a path exactly when it lies inside that run.
  std::size_t trailing_stars = plen;
  while (trailing_stars > 0 && pattern[trailing_stars - 1] == '*') --trailing_stars;
  for (std::size_t i = plen; i-- > 0;) {
    auto& cur = row_of(i);
    const std::string_view rest = pattern.substr(i);
    const bool any_dirs = rest.starts_with("**/");

    if (any_dirs) {
      const auto& next = row_of(i + 3);
      bool after_some_slash = false;
      cur[slen] = next[slen];
      for (std::size_t j = slen; j-- > 0;) {
        if (path[j] == '/' && next[j + 1]) after_some_slash = true;
        cur[j] = next[j] || after_some_slash;
      }
    } else if (rest == "**") {
      std::fill(cur.begin(), cur.end(), 1);
    } else if (rest[0] == '*') {
      // One star (or a "**" before other text, taken as one): the rest of the
      // pattern may start at any offset up to and including the next '/'.
      const auto& next = row_of(i + 1);
      bool star_run = next[slen];
      cur[slen] = i >= trailing_stars;
      for (std::size_t j = slen; j-- > 0;) {
        star_run = next[j] || (path[j] != '/' && star_run);
        cur[j] = star_run;
      }
    } else {
      const auto& next = row_of(i + 1);
      const char want = rest[0];
      cur[slen] = 0;
      for (std::size_t j = 0; j < slen; ++j) {
        const bool byte_ok = want == '?' ? path[j] != '/' : path[j] == want;
        cur[j] = byte_ok && next[j + 1];
      }
    }
  }
  return row_of(0)[0] != 0;
}

}  // namespace runtime
