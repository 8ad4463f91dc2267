#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "config/skill_definition.hpp"
#include "config/turn_roots.hpp"

// The per-thread override a hosted (multi-user) turn installs, so that the
// same engine code reads and writes that user's files and sees only that
// user's skills. Threads never inherit it: a worker acting for a hosted user
// must enter its own copy.
namespace runtime {

struct HostedExecutionContext {
  std::filesystem::path working_dir;
  std::filesystem::path config_home;
  std::vector<SkillDefinition> visible_skills;
  std::optional<std::filesystem::path> managed_home;
  /// The turn acts for a tenant of a hosted server, a stranger to this
  /// machine: its tools reach neither the host's own network nor the
  /// server's keys. False for a local server's turns.
  bool hosted = false;
  /// The turn's shell commands and code run in the sandbox, where the
  /// server's configuration home cannot be seen (every server turn; a hosted
  /// one whatever this says).
  bool confine_commands = false;
  /// The tenant's own credential, for the tools of a hosted turn that
  /// authenticate to a service; none: they send none.
  std::optional<std::string> tenant_key;
  /// The folders the turn was built from, for the tools that look for
  /// definitions on their own (the Skill tool); none: the user's own roots
  /// of `working_dir`, with `config_home` as their home.
  std::optional<TurnRoots> roots;
  /// The one door a hosted turn's own writes (not its tools': the memory
  /// layer's) pass to create in its tenant's folder: asks the tenant's room
  /// for a file of `bytes` at `path` with the folders on its way, as
  /// `writer`, then runs `write`, giving the room back when that fails. The
  /// refusal's or the failure's text; none when written. A hosted turn
  /// without one writes nothing there.
  std::function<std::optional<std::string>(std::string_view writer, const std::filesystem::path& path,
                                           std::uint64_t bytes,
                                           const std::function<std::optional<std::string>()>& write)>
      create_door;
};

/// What a hosted turn's create passes when no door is installed: refused.
inline constexpr const char* kNoCreateDoor =
    "a hosted turn creates nothing in its tenant's folder without the door that asks for its room";

/// Restores what the thread's slot held before the matching enter, on every
/// exit path. Guards must end in the reverse order of entry.
class [[nodiscard]] HostedExecutionContextGuard {
 public:
  explicit HostedExecutionContextGuard(std::optional<HostedExecutionContext> previous)
      : previous_(std::move(previous)) {}
  HostedExecutionContextGuard(const HostedExecutionContextGuard&) = delete;
  HostedExecutionContextGuard& operator=(const HostedExecutionContextGuard&) = delete;
  ~HostedExecutionContextGuard();

 private:
  std::optional<HostedExecutionContext> previous_;
};

/// Installs `context` on this thread until the returned guard ends.
HostedExecutionContextGuard enter_hosted_execution_context(HostedExecutionContext context);

/// A copy of the context installed on this thread; none when there is none.
/// For work this thread hands to another thread on the same user's behalf.
std::optional<HostedExecutionContext> current_hosted_execution_context();

/// Whether this thread acts for a tenant of a hosted server (a context with
/// `hosted` set is installed).
bool current_context_is_hosted();

/// The installed context's home, else `user_config_home()`.
std::optional<std::filesystem::path> current_config_home();

/// The installed context's working directory, else the process's current
/// directory (its read error is passed through).
tl::expected<std::filesystem::path, std::error_code> current_working_dir();

/// The process's own working directory, whatever context this thread has
/// installed: the name of the folder the process holds (see
/// `hold_process_workspace`), else the kernel's name for it, whose read error
/// is passed through. For state the whole process shares and fixes once,
/// which no single hosted turn may decide.
tl::expected<std::filesystem::path, std::error_code> process_working_dir();

/// Opens the folder the process works in (".", never its name) once and
/// holds it for the whole process (`support::hold_process_folder`): a front
/// end's workspace, which its readers and programs then reach through that
/// descriptor, never by its name again. The name shown and trusted is read
/// from the folder held. Why it cannot be held (deleted, say) otherwise;
/// then nothing is held, and a front end must not start.
tl::expected<void, std::string> hold_process_workspace();

/// The installed context's roots; a context without them gives the user's
/// own roots of its folder and home, no context those of the process's
/// working directory ("." when it can't be read).
TurnRoots current_turn_roots();

/// Runs `write` for a file of `bytes` at `path` as `writer`: through the
/// installed hosted context's door when this thread acts for a hosted
/// tenant (refused, `kNoCreateDoor`, when it has none), else at once. The
/// refusal's or the failure's text; none when written.
std::optional<std::string> create_through_door(std::string_view writer, const std::filesystem::path& path,
                                               std::uint64_t bytes,
                                               const std::function<std::optional<std::string>()>& write);

/// The installed context's skills (possibly empty); none without a context.
std::optional<std::vector<SkillDefinition>> current_visible_skills();

}  // namespace runtime
