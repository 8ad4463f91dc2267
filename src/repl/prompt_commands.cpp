/*
 * Each run_ function here checks its arguments, answers a missing one with a usage text and a
 * successful result, and otherwise builds a prompt and hands it to `ctx.turn`, whose result
 * becomes the command's own unless work follows the turn. The knowledge command makes a web
 * request before its turn and picks the prompt from the outcome. The diagram command works after
 * its turn: it reads the answer back through `ctx.last_answer`, so that call must follow the turn.
 * Functions keep no state between calls; everything they need arrives in the context and the
 * arguments.
 */
#include "repl/prompt_commands.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "exec/knowledge.hpp"
#include "repl/git_workflow.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFence = "```";
// Limits only the names put in the prompt; counting goes on past it.
constexpr std::size_t kAddDirListed = 100;
// The directory itself is level 0; files three levels below it are listed.
constexpr int kAddDirDeepest = 2;  // recursion depth of the deepest listed entries

// Where a user without a key is sent, and what a key looks like there.
constexpr std::string_view kKeyPage = "https://account.tarvik.dev/api-keys";
constexpr std::string_view kKeyPlaceholder = "tvk_...";

tl::unexpected<CommandError> fail(std::string message) { return tl::make_unexpected(CommandError{std::move(message)}); }

// An empty string among the parts becomes a blank line in the prompt.
std::string lines(const std::vector<std::string>& parts) { return support::join(parts, "\n"); }

std::string translate_prompt(const std::string& language, const std::string& text) {
  return lines({fmt::format("Translate the following text to {}.", language), "", "Rules:",
                "- Return ONLY the translated text, nothing else",
                "- Preserve formatting, line breaks, markdown, and code blocks",
                fmt::format("- Use natural, fluent {} — not literal word-by-word translation", language),
                "- Keep technical terms, brand names, and code identifiers untranslated", "", "Text to translate:",
                text});
}

// `results` is the service's reply body exactly as received; it is neither parsed nor checked
// before it goes between the JSON fences.
std::string synthesis_prompt(const std::string& query, const std::string& results) {
  return lines({fmt::format("The user asked: \"{}\"", query), "", "The knowledge base returned these results:",
                "```json", results, "```", "",
                "Synthesize a comprehensive, actionable answer from these results. Include source citations. Be "
                "specific and practical."});
}

std::string fallback_prompt(const std::string& query) {
  return "Answer this query as an expert consultant. Be specific and actionable:\n\n" + query;
}

std::string diagram_prompt(const std::string& description) {
  return lines({fmt::format("Generate a Mermaid diagram for: {}", description), "", "Requirements:",
                "1. Choose the best diagram type (graph TD, sequenceDiagram, classDiagram, erDiagram, "
                "stateDiagram-v2, flowchart, gantt, pie, mindmap)",
                "2. Use clear, descriptive node labels — never single letters",
                "3. Show all meaningful relationships and data flows",
                "4. Return ONLY a ```mermaid code block, no explanation before or after"});
}

// A case-sensitive substring test on the whole answer, not only on its fenced block. "Diagram"
// also covers names such as erDiagram and stateDiagram-v2.
bool names_a_diagram(std::string_view answer) {
  for (std::string_view word : {"graph", "Diagram", "sequenceDiagram", "classDiagram"}) {
    if (answer.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// A missing key counts as a handled outcome, not an error: the help is printed, success is
// returned and no turn runs.
CommandResult<> print_missing_key(std::FILE* out) {
  print_text(out, fmt::format("  \x1b[33m[!]\x1b[0m TARVIK_API_KEY not set.\n\n"
                              "  Set your key to access the knowledge base:\n"
                              "    export TARVIK_API_KEY={0}\n"
                              "  Or: set TARVIK_API_KEY={0}\n\n"
                              "  Get your key at: {1}\n",
                              kKeyPlaceholder, kKeyPage));
  return {};
}

// `count` covers every regular file the walk reached, `bytes` those whose size could be read, and
// `listed` just the first kAddDirListed in the order the file system gave them.
struct DirectoryListing {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> listed;
};

// `root` is the path that is opened, `shown_root` the text the user typed, which the listed names
// start with. A directory that cannot be opened gives an empty listing, and an error while
// advancing ends the walk with what was gathered so far.
DirectoryListing walk_directory(const fs::path& root, const std::string& shown_root) {
  DirectoryListing listing;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Entries directly in the root have depth 0, so a/b/c.txt (depth 2) is still seen while a
    // directory at that depth is not entered. This must come before the `continue` below, since
    // directories are skipped there, and be repeated for each entry because advancing resets it.
    if (it.depth() >= kAddDirDeepest) it.disable_recursion_pending();
    std::error_code status_ec;
    // A link is never followed: a link to a file is not a file here.
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    ++listing.count;
    // Errors about a single file get their own code: the loop condition tests `ec`, so sharing it
    // would let one unreadable size end the walk. Such a file stays counted and adds no bytes.
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (!size_ec) listing.bytes += size;
    if (listing.listed.size() < kAddDirListed) {
      // With `src` typed and the root /work/src, the entry /work/src/a/b.cpp is shown as
      // src/a/b.cpp.
      const std::string shown = (fs::path(shown_root) / it->path().lexically_relative(root)).string();
      listing.listed.push_back("- " + support::replace_all(shown, "\\", "/"));
    }
  }
  return listing;
}

}  // namespace

// The lines are collected as views into `text` and copied only at the end. For
// "Here:\n```mermaid\ngraph TD\nA-->B\n```" the result is "graph TD\nA-->B", without the fence
// lines or the language tag.
std::string first_fenced_block(std::string_view text) {
  std::vector<std::string_view> block;
  bool inside = false;
  std::size_t start = 0;
  // `<=` lets a text that ends in a line break yield one final empty line, so an unclosed
  // "```\na\n" gives "a\n". The `last` flag ends the loop there.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kFence)) {
      if (inside) break;
      inside = true;
    } else if (inside) {
      block.push_back(line);
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i) out += '\n';
    out += block[i];
  }
  return out;
}

// For example, "diagram", 1700000000 and ".mmd" give "diagram-1700000000.mmd", while -5 seconds
// gives "diagram-0.mmd".
std::string timestamped_name(std::string_view prefix, std::int64_t seconds, std::string_view suffix) {
  return fmt::format("{}-{}{}", prefix, seconds < 0 ? 0 : seconds, suffix);
}

CommandResult<> run_translate(const PromptCommandContext& ctx, const std::optional<std::string>& language,
                              const std::optional<std::string>& text) {
  // The language is tested first because the second usage text repeats it.
  if (!language) {
    print_text(ctx.out, "Usage: /translate <language> <text>\n  Example: /translate Spanish Hello, how are you?\n");
    return {};
  }
  if (!text) {
    print_text(ctx.out, fmt::format("Usage: /translate {} <text>\n", *language));
    return {};
  }
  return ctx.turn(translate_prompt(*language, *text));
}

CommandResult<> run_knowledge(const PromptCommandContext& ctx, const std::optional<std::string>& query,
                              const runtime::KnowledgeServiceSettings& service, const WebRequestSettings& web) {
  if (!query) {
    print_text(ctx.out, "  \x1b[1mTarvik Knowledge Base\x1b[0m\n\n"
                        "  Usage: /knowledge <query>\n"
                        "  Example: /knowledge how to create Meta Ads strategy for D2C\n\n"
                        "  Searches the hosted Tarvik knowledge base for expert\n"
                        "  strategies, course insights, and actionable guidance.\n\n"
                        "  \x1b[2mRequires TARVIK_API_KEY environment variable.\x1b[0m\n");
    return {};
  }
  if (!service.key) return print_missing_key(ctx.out);
  const std::string endpoint = service.url.value_or(std::string(tools::kDefaultKnowledgeUrl));
  // The query is shortened for this display only; the service and the prompts get it in full.
  print_text(ctx.out, fmt::format("  \x1b[38;5;45m[>]\x1b[0m Searching knowledge base...\n  \x1b[2mQuery: {}\x1b[0m\n\n",
                                  truncate_for_prompt(*query, 80)));

  auto answer = query_knowledge(*query, endpoint, *service.key, web);
  // No HTTP status exists in this case, so it has to be handled before the status checks below.
  if (!answer) {
    print_text(ctx.out, "  \x1b[33m[!]\x1b[0m Knowledge base is temporarily unavailable.\n"
                        "  \x1b[2mFalling back to AI-only answer...\x1b[0m\n\n");
    return ctx.turn(fallback_prompt(*query));
  }
  // Any 2xx status counts as results, even with an empty body.
  if (answer->status >= 200 && answer->status <= 299) return ctx.turn(synthesis_prompt(*query, answer->body));
  if (answer->status == 401) {
    print_text(ctx.out, "  \x1b[31m[x]\x1b[0m Authentication failed. Check your TARVIK_API_KEY.\n");
    return {};
  }
  // 503 differs from other failures, such as 404 or 500, only in its notice; both go on to the
  // fallback turn below.
  if (answer->status == 503) {
    print_text(ctx.out, "  \x1b[33m[!]\x1b[0m Knowledge base is not yet available.\n"
                        "  \x1b[2mThe hosted KB backend is under development.\x1b[0m\n"
                        "  \x1b[2mFalling back to AI-only answer...\x1b[0m\n\n");
  } else {
    print_text(ctx.out, "  \x1b[33m[!]\x1b[0m Knowledge base returned an error. Falling back to AI...\n\n");
  }
  return ctx.turn(fallback_prompt(*query));
}

CommandResult<> run_diagram(const PromptCommandContext& ctx, const std::optional<std::string>& description) {
  if (!description) {
    print_text(ctx.out, "Usage: /diagram <description>\n  Example: /diagram user authentication flow with JWT\n");
    return {};
  }
  // A failed turn is passed on at once, so an older answer is never read and saved in its place.
  if (auto done = ctx.turn(diagram_prompt(*description)); !done) return done;
  const std::string answer = ctx.last_answer();
  // An answer without a diagram, or one that names a diagram but has no fenced text, ends the
  // command successfully with nothing written.
  if (!names_a_diagram(answer)) return {};
  const std::string block = first_fenced_block(answer);
  if (block.empty()) return {};
  // The clock is read after the turn, so the name carries the time of saving rather than of
  // asking.
  const std::string file = timestamped_name("diagram", ctx.now_seconds(), ".mmd");
  // The answer's file goes beneath the workspace: a link planted at its name
  // that leads out of it is refused.
  auto workspace = support::Beneath::open(ctx.cwd);
  // From here on a failure is reported as the command's error although the turn itself has already
  // succeeded.
  if (!workspace) return fail(workspace.error().message);
  if (auto written = workspace->write_in_place(file, block); !written) {
    return fail(written.error().message);
  }
  print_text(ctx.out, fmt::format("\n  Diagram saved: {}\n", file));
  return {};
}

CommandResult<> run_add_dir(const PromptCommandContext& ctx, const std::optional<std::string>& path) {
  if (!path) {
    print_text(ctx.out, "Usage: /add-dir <directory-path>\n");
    return {};
  }
  // An absolute `path` replaces `cwd` entirely under the path operator; a relative one is appended
  // to it.
  const fs::path root = ctx.cwd / *path;
  std::error_code ec;
  // The system reads a path only up to a NUL: the text would name the
  // directory before it, not the one the user wrote.
  if (path->find('\0') != std::string::npos || !fs::is_directory(root, ec)) {
    print_text(ctx.out, fmt::format("  Not a directory: {}\n", *path));
    return {};
  }
  const auto listing = walk_directory(root, *path);
  // The totals describe the whole walk, so 250 files are announced as 250 with 100 names beneath;
  // an empty directory still runs a turn, with 0 files.
  return ctx.turn(fmt::format(
      "I'm adding the directory `{}` to our conversation context.\nIt contains {} files ({} bytes total).\n\nFiles:\n"
      "{}\n\nAcknowledge this directory has been added to context.",
      *path, listing.count, listing.bytes, support::join(listing.listed, "\n")));
}

}  // namespace tarvik
