#include "repl/live_cli.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <variant>

#include "api/account_facts.hpp"
#include "engine/hooks.hpp"
#include "repl/banner.hpp"
#include "repl/line_editor.hpp"
#include "repl/raw_mode.hpp"
#include "support/interrupt.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

// A reply held back until its paragraph ends shows up whole, as the turn
// ends: a Control+C pressed in answer to it reaches the prompt a moment
// later. For that long it is taken as meant for the reply, not as leaving.
constexpr std::chrono::milliseconds kLateCtrlC{1000};

std::vector<std::string> completion_candidates() {
  std::vector<std::string> out;
  for (const auto& spec : commands::slash_command_specs()) {
    out.push_back("/" + std::string(spec.name));
    for (auto alias : spec.aliases) out.push_back("/" + std::string(alias));
  }
  out.push_back("/vim");
  return out;
}

// Hooks are run as configured when the REPL starts; their outcome never
// stops the REPL.
runtime::HookRunner hooks_of(const LiveCli& cli) {
  return runtime::HookRunner::from_feature_config(cli.runtime().engine.config.feature_config);
}

ReplResult<void> leave(LiveCli& cli, const char* reason) {
  // A Ctrl-C answered earlier must not stop the hook's own program.
  support::clear_interrupt();
  (void)hooks_of(cli).run_session_end(reason);
  return cli.save_session();
}

void show_banner(const LiveCli& cli) {
  const auto& options = cli.options();
  const std::string dir = options.cwd.empty() ? std::string("<unknown>") : options.cwd.string();
  const auto facts = banner_facts(api::fetch_startup_account_info(cli.model()), dir, options.version);
  const BannerSleep sleep = options.banner_sleep
                                ? BannerSleep(options.banner_sleep)
                                : BannerSleep([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  animate_startup_banner(options.out, facts, sleep);
}

}  // namespace

ReplResult<void> run_repl(ReplOptions options) {
  auto cli = LiveCli::create(std::move(options));
  if (!cli) return tl::make_unexpected(cli.error());
  input::LineEditor editor("> ", completion_candidates());
  // From here on Ctrl-C cancels what runs (a turn, a tool call, a program a
  // command waits on) and the loop goes back to the prompt; at the prompt
  // the line editor reads the key itself.
  input::CtrlCInterrupts ctrl_c;
  {
    // The banner takes its time; what the person types meanwhile waits for
    // the first prompt instead of landing, echoed, inside the box.
    input::HeldKeys held(STDIN_FILENO);
    show_banner(*cli);
    (void)hooks_of(*cli).run_session_start(cli->session_handle().id);
  }

  for (;;) {
    auto outcome = editor.read_line();
    // Whatever was interrupted has been answered by now.
    support::clear_interrupt();
    if (!outcome) return tl::make_unexpected(ReplError{outcome.error().message});
    if (std::holds_alternative<input::Cancel>(*outcome)) continue;
    if (std::holds_alternative<input::Exit>(*outcome)) return leave(*cli, "eof");

    const std::string& entered = std::get<input::Submit>(*outcome).text;
    const std::string text(support::trim_unicode(entered));
    if (text.empty()) continue;
    if (text == "/exit" || text == "/quit") return leave(*cli, "user_exit");

    auto command = commands::SlashCommand::parse(text);
    if (!command) {
      editor.state().history.push_back(entered);
      auto done = cli->run_turn(text);
      if (!done) return done;
      editor.ctrl_c_cancels_until(std::chrono::steady_clock::now() + kLateCtrlC);
      continue;
    }
    auto save = cli->handle_repl_command(std::move(*command));
    editor.ctrl_c_cancels_until(std::chrono::steady_clock::now() + kLateCtrlC);
    if (!save && support::interrupt_raised()) {
      // The person stopped the command; its failure is not the REPL's.
      std::fprintf(cli->err(), "Cancelled: %s\n", save.error().message.c_str());
      std::fflush(cli->err());
      continue;
    }
    if (!save) return tl::make_unexpected(save.error());
    if (*save) {
      if (auto saved = cli->save_session(); !saved) return saved;
    }
  }
}

}  // namespace tarvik
