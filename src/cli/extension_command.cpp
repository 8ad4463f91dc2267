/*
 * Reads the words after `extension`, passes the work to the installer functions and writes one
 * report to the given stream. run_extension_cli is the entry point: it settles help, list and
 * install first, then the subcommands that need a name. Argument and installer errors are returned
 * without writing anything to the stream. Successful outcomes go through write_all, so status 0
 * also means the text was written and flushed.
 */
#include "cli/extension_command.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace tarvik {

namespace install = runtime::extension_install;

namespace {

// The flush brings out errors that buffering would hide, such as a full disk. A failed write is a
// Failure even when the install or removal it reports has already happened.
RunResult write_all(std::FILE* out, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return tl::make_unexpected(failure(std::strerror(errno)));
  }
  return 0;
}

RunResult fail(std::string message) { return tl::make_unexpected(failure(std::move(message))); }

std::string listing(const std::vector<install::InstalledExtension>& installed) {
  if (installed.empty()) return "No extensions installed. Use `tarvik extension install <source>`.\n";
  std::string text = fmt::format("Installed extensions ({}):\n", installed.size());
  for (const auto& extension : installed) {
    text += fmt::format("  {} {}{}\n    {}\n", extension.name, extension.version, extension.is_git ? " (git)" : "",
                        extension.description);
  }
  return text;
}

std::string not_installed(const std::string& name) { return fmt::format("No installed extension named `{}`.\n", name); }

// Takes the first exact, case-sensitive match. An unknown name is an ordinary answer with status
// 0, not a Failure.
RunResult info(const install::ExtensionStore& store, const std::string& name, std::FILE* out) {
  for (const auto& extension : install::list_installed(store)) {
    if (extension.name != name) continue;
    return write_all(out, fmt::format("Name:    {}\nVersion: {}\nSource:  {}\nRoot:    {}\nDescription: {}\n",
                                      extension.name, extension.version, extension.is_git ? "git" : "local",
                                      extension.root.string(), extension.description));
  }
  return write_all(out, not_installed(name));
}

RunResult install_from(const install::ExtensionStore& store, const std::vector<std::string>& words, std::FILE* out) {
  bool force = false;
  std::optional<std::string> source;
  // Starts at 1 because words[0] is the subcommand itself. The flag may stand on either side of
  // the source: `install -f ./ext` and `install ./ext --force` both set force. The installer is
  // called only after the loop has accepted every word.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--force" || word == "-f") {
      force = true;
    } else if (!source) {
      source = word;
    } else {
      return fail(fmt::format("unexpected extra argument: {}", word));
    }
  }
  if (!source) return fail("missing <path-or-git-url> argument");
  auto installed = is_git_extension_source(*source) ? install::install_git(store, *source, force)
                                                    : install::install_local(store, *source, force);
  if (!installed) return fail(std::move(installed.error()));
  return write_all(out, fmt::format("Installed `{}` {} at {}\n", installed->name, installed->version,
                                    installed->root.string()));
}

}  // namespace

std::string extension_usage() {
  return "Usage:\n"
         "  tarvik extension list\n"
         "  tarvik extension install <path-or-git-url> [--force]\n"
         "  tarvik extension uninstall <name>\n"
         "  tarvik extension update <name>\n"
         "  tarvik extension info <name>\n";
}

// Looks at the spelling only, not at the disk, so a local directory given as "./tools.git" goes to
// the git installer. The comparison is case-sensitive.
bool is_git_extension_source(std::string_view source) {
  return source.starts_with("git@") || source.starts_with("ssh://") || source.starts_with("http://") ||
         source.starts_with("https://") || source.ends_with(".git");
}

RunResult run_extension_cli(const std::vector<std::string>& words, const install::ExtensionStore& store,
                            std::FILE* out) {
  const std::string command = words.empty() ? "help" : words.front();
  if (command == "help" || command == "-h" || command == "--help") return write_all(out, extension_usage() + "\n");
  if (command == "list" || command == "ls") return write_all(out, listing(install::list_installed(store)));
  if (command == "install") return install_from(store, words, out);

  const bool takes_name = command == "info" || command == "show" || command == "update" || command == "upgrade" ||
                          command == "uninstall" || command == "remove";
  // Tested before the name, so a misspelt subcommand without a name is reported as unknown and not
  // as lacking an argument.
  if (!takes_name) return fail(fmt::format("unknown extension subcommand: `{}`\n\n{}", command, extension_usage()));
  if (words.size() < 2) return fail("missing <name> argument");
  const std::string& name = words[1];

  if (command == "info" || command == "show") return info(store, name, out);
  if (command == "update" || command == "upgrade") {
    auto updated = install::update(store, name);
    if (!updated) return fail(std::move(updated.error()));
    return write_all(out, fmt::format("Updated `{}` to {}\n", updated->name, updated->version));
  }
  // Only uninstall and remove get this far. A new word added to takes_name needs its own branch
  // above, or it would delete the named extension.
  auto removed = install::uninstall(store, name);
  if (!removed) return fail(std::move(removed.error()));
  // Two levels of result: an error was returned above, while a false value means there was nothing
  // by that name, which is reported with status 0.
  return write_all(out, *removed ? fmt::format("Removed `{}`.\n", name) : not_installed(name));
}

}  // namespace tarvik
