/*
 * Sets up a workspace folder in one pass and records for each item whether it was made, extended
 * or left alone. run_init prints what init_tarvik_md returns, which runs initialize_repo on the
 * working directory and renders its InitReport. initialize_repo opens the root as a
 * support::Beneath and works through it in a fixed order: folders, template files, .gitignore,
 * then TARVIK.md. Presence is tested before a file is created, so a second run finds things in
 * place and skips them. detect_stack opens a Beneath of its own for the markers, and its Stack
 * flags choose the sentences that render_tarvik_md puts together.
 */
#include "cli/init_command.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "config/process_settings.hpp"
#include "repl/session_files.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The settings in this template are commented out, so a fresh .tarvik/.env sets nothing until the
// user edits it. Its remark about being gitignored rests on the `.tarvik/.env` entry in
// kIgnoreBlock, so the two must change together.
constexpr std::string_view kEnvTemplate =
    "# ═══════════════════════════════════════════════════════════════════\n"
    "#  Tarvik CLI — Project Environment Configuration\n"
    "# ═══════════════════════════════════════════════════════════════════\n"
    "#\n"
    "#  Project-level Tarvik credentials. These take priority over ~/.tarvik/.env.\n"
    "#  This file is gitignored — safe to store keys here.\n"
    "#  You can also use `tarvik login` for interactive setup.\n"
    "#\n"
    "#  Docs: https://docs.tarvik.dev\n"
    "# ═══════════════════════════════════════════════════════════════════\n"
    "\n"
    "# ── Tarvik Credentials ───────────────────────────────────────\n"
    "# Uncomment and add your Tarvik credentials when you want a project override.\n"
    "\n"
    "# Tarvik (default provider — free tier available)\n"
    "# TARVIK_API_KEY=\n"
    "# TARVIK_AUTH_TOKEN=\n"
    "\n"
    "\n"
    "# ── Base URL Overrides (optional) ─────────────────────────────────\n"
    "# Use these to point to custom/proxy endpoints.\n"
    "\n"
    "# TARVIK_BASE_URL=\n";

// Written only when nothing is at .tarvik.json, so a change here reaches new workspaces and not
// those already set up.
constexpr std::string_view kProjectSettings =
    "{\n"
    "  \"permissions\": {\n"
    "    \"defaultMode\": \"dontAsk\"\n"
    "  }\n"
    "}\n";

// Entries are compared with whole lines of the user's .gitignore, the heading comment included.
// Rewording one therefore adds a second line to files that hold the old wording.
constexpr std::array<std::string_view, 5> kIgnoreBlock = {
    "# Tarvik CLI local artifacts", ".tarvik/settings.local.json", ".tarvik/sessions/", ".tarvik/.env",
    "TARVIK.local.md"};

// `path` is relative to the workspace root and is what gets created; `label` is only the text
// shown in the report.
struct Directory {
  std::string_view path;
  std::string_view label;
};

// `.tarvik` comes before the folders inside it, and the report keeps this order. initialize_repo
// picks out `.tarvik/sessions` by its path, so renaming it here needs the same change there.
constexpr Directory kDirectories[] = {
    {".tarvik", ".tarvik/"},
    {".tarvik/sessions", "sessions/"},
    {".tarvik/user-skills", "user-skills/"},
    {".tarvik/skills", "skills/"},
    {".tarvik/commands", "commands/"},
    {".tarvik/rules", "rules/"},
    {".tarvik/agents", "agents/"},
    {".tarvik/hooks", "hooks/"},
    {".tarvik/output-styles", "output-styles/"},
};

// package.json is searched for framework names; a larger one is no
// manifest of a project.
constexpr std::size_t kManifestMaxBytes = 4u << 20;

// Anything at all at `path` beneath the workspace, a link included
// whatever it names; an error when the way there leads out.
tl::expected<bool, std::string> something_at(const support::Beneath& workspace, const fs::path& path) {
  // With O_NOFOLLOW and O_PATH a link at the end of the path is opened as the link itself, so one
  // whose target is missing still counts as present.
  auto opened = workspace.open_file(path, O_PATH | O_NOFOLLOW);
  if (opened) return true;
  // Only ENOENT means the name is free. Taking another failure for absence would lead the caller
  // on to a write.
  if (opened.error().code == ENOENT) return false;
  return tl::make_unexpected(opened.error().message);
}

// The door's message when the way led out of the workspace, else the
// system's words.
std::string error_text(const support::IoError& error) {
  return error.code == support::kLeavesFolder ? error.message : support::os_error_text(error);
}

// A write's error names the file, which the system's words do not.
std::string write_error_text(const fs::path& path, const support::IoError& error) {
  // Code 0 is no system error number, so there is nothing for the system to word and the message
  // is used alone.
  if (error.code == support::kLeavesFolder || error.code == 0) return error.message;
  return fmt::format("{}: {}", path.string(), support::os_error_text(error));
}

// Splits at "\n", dropping a "\r" before it; a last line without "\n" counts.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The "\r" goes only where a "\n" followed it: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // Text that ends in "\n" leaves through the loop condition instead, so "a\n" gives one line
    // and no empty one after it.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The workspace's `.gitignore`, read and written beneath it: a link that
// stays inside is followed, one that leads out is refused and what it names
// is left as it was.
tl::expected<InitStatus, std::string> merge_gitignore(const support::Beneath& workspace) {
  const fs::path path = ".gitignore";
  auto present = something_at(workspace, path);
  if (!present) return tl::make_unexpected(present.error());
  if (!*present) {
    std::string content;
    for (auto line : kIgnoreBlock) fmt::format_to(std::back_inserter(content), "{}\n", line);
    if (auto ok = workspace.write_in_place(path, content); !ok) return tl::make_unexpected(write_error_text(path, ok.error()));
    return InitStatus::Created;
  }
  auto text = workspace.read(path);
  if (!text) return tl::make_unexpected(error_text(text.error()));
  // A read that yields no text is taken as an empty file, and all five entries are then added.
  const std::string existing = text->value_or("");
  // Checked before anything is changed, so a file that is not UTF-8 ends init with an error and
  // keeps its bytes.
  if (!support::is_valid_utf8(existing)) return tl::make_unexpected("stream did not contain valid UTF-8");
  auto lines = split_lines(existing);
  bool appended = false;
  for (auto wanted : kIgnoreBlock) {
    // The whole line must match, so `.tarvik/` or an entry with trailing spaces does not count. A
    // file that already holds four of the five gets just the missing one, at its end.
    if (std::find(lines.begin(), lines.end(), wanted) == lines.end()) {
      lines.emplace_back(wanted);
      appended = true;
    }
  }
  // With nothing missing there is no write, which leaves the file's line endings as they are.
  if (!appended) return InitStatus::Skipped;
  std::string content;
  // Each line gets a "\n", so a last line that lacked one can't run into the first entry added.
  // Lines that ended in "\r\n" come back with "\n".
  for (const auto& line : lines) content += line + "\n";
  // The user's own file: rewritten in place so links and mode stay.
  if (auto ok = workspace.write_in_place(path, content); !ok) return tl::make_unexpected(write_error_text(path, ok.error()));
  return InitStatus::Updated;
}

// `python` is true whenever `pyproject` is; the latter only selects the wording of the
// verification line. `package` depends on package.json being there, while the framework flags
// depend on its text.
struct Stack {
  bool nested_cargo = false, root_cargo = false, python = false, pyproject = false, package = false;
  bool typescript = false, next = false, react = false, vite = false, nest = false;
  bool src_dir = false, tests_dir = false, rust_dir = false;
};

// The markers are read beneath the workspace: a marker that links out of it
// counts as absent, and what it names is never read.
Stack detect_stack(const fs::path& root) {
  Stack s;
  auto workspace = support::Beneath::open(root);
  // A root that can't be opened gives the empty stack, so render_tarvik_md still returns a text,
  // the one for a project without markers.
  if (!workspace) return s;
  // Three answers: true for a directory, false for anything else that exists, nullopt for a path
  // that is absent or can't be examined.
  const auto kind_of = [&](const fs::path& path) -> std::optional<bool> {
    auto kind = workspace->kind(path);
    if (!kind || !*kind) return std::nullopt;
    return (*kind)->directory;
  };
  // Comparing an optional with a bool is false for nullopt, so an absent path is neither file nor
  // directory. `!kind_of(path)` would test for absence instead.
  const auto is_file = [&](const fs::path& path) { return kind_of(path) == false; };
  const auto is_dir = [&](const fs::path& path) { return kind_of(path) == true; };
  s.nested_cargo = is_file("rust/Cargo.toml");
  s.root_cargo = is_file("Cargo.toml");
  s.pyproject = is_file("pyproject.toml");
  s.python = s.pyproject || is_file("requirements.txt") || is_file("setup.py");
  s.package = is_file("package.json");
  std::string manifest;
  // A manifest that fails to read or isn't UTF-8 leaves `manifest` empty, so no needle is found in
  // it, while `package` stays true because the file exists.
  if (auto text = workspace->read("package.json", kManifestMaxBytes); text && *text && support::is_valid_utf8(**text)) {
    manifest = support::ascii_lower(**text);
  }
  // The text is searched and not parsed as JSON. It was lowered first, so needles must be in lower
  // case.
  auto has = [&](std::string_view needle) { return manifest.find(needle) != std::string::npos; };
  s.typescript = is_file("tsconfig.json") || has("typescript");
  // The quotes keep longer names out: a dependency on "next-auth" or "react-dom" alone sets
  // neither flag. The needles without quotes match inside longer names, as @nestjs does in
  // "@nestjs/core".
  s.next = has("\"next\"");
  s.react = has("\"react\"");
  s.vite = has("\"vite\"");
  s.nest = has("@nestjs");
  s.src_dir = is_dir("src");
  s.tests_dir = is_dir("tests");
  s.rust_dir = is_dir("rust");
  return s;
}

// An empty section adds nothing, so no heading stands without text below it. The blank line at the
// end separates it from the next heading.
void add_section(std::vector<std::string>& lines, std::string_view heading, const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  lines.emplace_back(heading);
  lines.insert(lines.end(), entries.begin(), entries.end());
  lines.emplace_back();
}

}  // namespace

// The switch has no default, so compilers can warn when a status is added without a text. The
// empty string is reached only by a value outside the enum.
std::string_view init_status_text(InitStatus status) {
  switch (status) {
    case InitStatus::Created: return "created";
    case InitStatus::Updated: return "updated";
    case InitStatus::Skipped: return "skipped (already exists)";
  }
  return "";
}

// Labels are padded to 18 columns: "skills/" gets 11 spaces and then the separating one. A longer
// label is not cut but pushes its status to the right.
std::string InitReport::render() const {
  // A path may hold bytes that are not UTF-8, so it is converted before it goes into the report.
  std::vector<std::string> lines = {"Init", fmt::format("  Project          {}", support::utf8_lossy(project_root.string()))};
  for (const auto& artifact : artifacts) {
    lines.push_back(fmt::format("  {:<18} {}", artifact.label, init_status_text(artifact.status)));
  }
  lines.emplace_back("  Next step        Review and tailor the generated guidance");
  return support::join(lines, "\n");
}

std::string render_tarvik_md(const fs::path& root) {
  const Stack s = detect_stack(root);
  std::vector<std::string> languages;
  if (s.nested_cargo || s.root_cargo) languages.emplace_back("Rust");
  if (s.python) languages.emplace_back("Python");
  // TypeScript replaces the JavaScript entry and does not join it: package.json beside
  // tsconfig.json lists TypeScript alone.
  if (s.typescript) languages.emplace_back("TypeScript");
  else if (s.package) languages.emplace_back("JavaScript/Node.js");
  std::vector<std::string> frameworks;
  if (s.next) frameworks.emplace_back("Next.js");
  if (s.react) frameworks.emplace_back("React");
  if (s.vite) frameworks.emplace_back("Vite");
  if (s.nest) frameworks.emplace_back("NestJS");

  std::vector<std::string> lines = {
      "# TARVIK.md", "",
      "This file provides guidance to Tarvik CLI (tarvik.dev) when working with code in this repository.", "",
      "## Detected stack"};
  lines.push_back(languages.empty()
                      ? "- No specific language markers were detected yet; document the primary language and "
                        "verification commands once the project structure settles."
                      : fmt::format("- Languages: {}.", support::join(languages, ", ")));
  lines.push_back(frameworks.empty() ? "- Frameworks: none detected from the supported starter markers."
                                     : fmt::format("- Frameworks/tooling markers: {}.", support::join(frameworks, ", ")));
  lines.emplace_back();

  std::vector<std::string> verification;
  // The nested workspace wins: with both rust/Cargo.toml and Cargo.toml present, only the line for
  // `rust/` is given.
  if (s.nested_cargo) {
    verification.emplace_back("- Run Rust verification from `rust/`: `cargo fmt`, `cargo clippy --workspace --all-targets -- -D warnings`, `cargo test --workspace`");
  } else if (s.root_cargo) {
    verification.emplace_back("- Run Rust verification from the repo root: `cargo fmt`, `cargo clippy --workspace --all-targets -- -D warnings`, `cargo test --workspace`");
  }
  if (s.python) {
    verification.emplace_back(s.pyproject
                                  ? "- Run the Python project checks declared in `pyproject.toml` (for example: `pytest`, `ruff check`, and `mypy` when configured)."
                                  : "- Run the repo's Python test/lint commands before shipping changes.");
  }
  if (s.package) {
    verification.emplace_back("- Run the JavaScript/TypeScript checks from `package.json` before shipping changes (`npm test`, `npm run lint`, `npm run build`, or the repo equivalent).");
  }
  if (s.src_dir && s.tests_dir) {
    verification.emplace_back("- `src/` and `tests/` are both present; update both surfaces together when behavior changes.");
  }
  add_section(lines, "## Verification", verification);

  std::vector<std::string> shape;
  if (s.rust_dir) shape.emplace_back("- `rust/` contains the Rust workspace and active CLI/runtime implementation.");
  if (s.src_dir) shape.emplace_back("- `src/` contains source files that should stay consistent with generated guidance and tests.");
  if (s.tests_dir) shape.emplace_back("- `tests/` contains validation surfaces that should be reviewed alongside code changes.");
  add_section(lines, "## Repository shape", shape);

  std::vector<std::string> notes;
  // The Next.js note takes the place of the React one when both are found; the frameworks line
  // above still names both.
  if (s.next) {
    notes.emplace_back("- Next.js detected: preserve routing/data-fetching conventions and verify production builds after changing app structure.");
  } else if (s.react) {
    notes.emplace_back("- React detected: keep component behavior covered with focused tests and avoid unnecessary prop/API churn.");
  }
  if (s.vite) notes.emplace_back("- Vite detected: validate the production bundle after changing build-sensitive configuration or imports.");
  if (s.nest) notes.emplace_back("- NestJS detected: keep module/provider boundaries explicit and verify controller/service wiring after refactors.");
  add_section(lines, "## Framework notes", notes);

  lines.emplace_back("## Working agreement");
  lines.emplace_back("- Prefer small, reviewable changes and keep generated bootstrap files aligned with actual repo workflows.");
  lines.emplace_back("- Keep shared defaults in `.tarvik.json`; reserve `.tarvik/settings.local.json` for machine-local overrides.");
  lines.emplace_back("- Do not overwrite existing `TARVIK.md` content automatically; update it intentionally when repo workflows change.");
  // The empty last element makes the joined text end in "\n".
  lines.emplace_back();
  return support::join(lines, "\n");
}

tl::expected<InitReport, std::string> initialize_repo(const fs::path& root) {
  InitReport report{root, {}};
  // Everything init makes is the workspace's: made beneath it, so a folder
  // or file that links out of it is refused rather than written through.
  auto workspace = support::Beneath::open(root);
  if (!workspace) return tl::make_unexpected(workspace.error().message);
  for (const auto& dir : kDirectories) {
    const fs::path path(dir.path);
    // Without O_NOFOLLOW a link to a folder inside the workspace counts as that folder;
    // O_DIRECTORY makes the open fail on a plain file.
    auto existing = workspace->open_file(path, O_PATH | O_DIRECTORY);
    if (existing) {
      report.artifacts.push_back({std::string(dir.label), InitStatus::Skipped});
      continue;
    }
    // A way out of the workspace ends init here. Other failures, not just a missing folder, go on
    // to the creation below, whose own error then ends the work.
    if (existing.error().code == support::kLeavesFolder) return tl::make_unexpected(existing.error().message);
    if (path == fs::path(".tarvik") / "sessions") {
      // Made as the session store makes it (private, with its .gitignore),
      // or the first session would change what init made.
      auto made = open_sessions_folder(root);
      if (!made) return tl::make_unexpected(made.error().message);
      report.artifacts.push_back({std::string(dir.label), InitStatus::Created});
      continue;
    }
    if (auto made = workspace->create_directories(path, 0777); !made) {
      return tl::make_unexpected(error_text(made.error()));
    }
    report.artifacts.push_back({std::string(dir.label), InitStatus::Created});
  }
  // These come after the folders, as .tarvik/.env needs .tarvik to exist.
  const std::pair<std::string_view, std::string_view> files[] = {{".tarvik/.env", kEnvTemplate},
                                                                 {".tarvik.json", kProjectSettings}};
  for (const auto& [relative, content] : files) {
    const fs::path path(relative);
    // The report shows the last path element only, so .tarvik/.env is listed as ".env".
    const std::string label = path.filename().string();
    auto present = something_at(*workspace, path);
    if (!present) return tl::make_unexpected(present.error());
    if (*present) {
      report.artifacts.push_back({label, InitStatus::Skipped});
      continue;
    }
    if (auto ok = workspace->write_in_place(path, content); !ok) return tl::make_unexpected(write_error_text(path, ok.error()));
    report.artifacts.push_back({label, InitStatus::Created});
  }
  // Unlike the other files, .gitignore is extended when it exists, which makes it the one item
  // that can be reported as Updated.
  auto ignore = merge_gitignore(*workspace);
  if (!ignore) return tl::make_unexpected(ignore.error());
  report.artifacts.push_back({".gitignore", *ignore});

  // Rendered even when TARVIK.md exists and the text goes unused. None of the things made above is
  // a marker, so init's own files don't change what is detected.
  const std::string guidance = render_tarvik_md(root);
  const fs::path md = "TARVIK.md";
  auto present = something_at(*workspace, md);
  if (!present) return tl::make_unexpected(present.error());
  if (*present) {
    report.artifacts.push_back({"TARVIK.md", InitStatus::Skipped});
  } else {
    if (auto ok = workspace->write_in_place(md, guidance); !ok) return tl::make_unexpected(write_error_text(md, ok.error()));
    report.artifacts.push_back({"TARVIK.md", InitStatus::Created});
  }
  return report;
}

tl::expected<std::string, std::string> init_tarvik_md() {
  auto cwd = runtime::turn_working_dir();
  if (!cwd) return tl::make_unexpected(cwd.error().message());
  auto report = initialize_repo(*cwd);
  if (!report) return tl::make_unexpected(report.error());
  return report->render();
}

RunResult run_init(std::FILE* out) {
  auto text = init_tarvik_md();
  // `out` gets the whole report or nothing, even when part of the work was done before the
  // failure.
  if (!text) return tl::make_unexpected(failure(text.error()));
  fmt::print(out, "{}\n", *text);
  return 0;
}

}  // namespace tarvik
