/*
 * Dispatches the account words, runs the passwordless sign-in and prints the account reports.
 * Sign-in settles the e-mail, calls the start endpoint and, unless that reply already yields a
 * token, prompts for a code and posts it with the session to the confirm endpoint; the token is
 * saved before success is printed. The whoami report works from the credentials file and the
 * environment, while the status report asks the account service when the credential is not an API
 * key. Hidden prompts share two process-wide variables with a signal handler, so at most one
 * EchoOff may be active at a time.
 */
#include "cli/account_command.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/account_credential.hpp"
#include "api/account_service.hpp"
#include "api/account_status.hpp"
#include "config/config_paths.hpp"
#include "config/environment.hpp"
#include "config/oauth.hpp"
#include "config/secret_store.hpp"
#include "config/service_settings.hpp"
#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Printed by the reports as fixed text; it is not looked up in the saved settings.
constexpr std::string_view kDefaultModel = "tarvik-beta";

// The terminal mode to put back when a signal ends the process while a
// hidden answer is being typed; the handler may only touch these.
termios g_saved_mode{};
// -1 means that no hidden prompt is active and the handler must leave the terminal alone. The type
// is one that a handler may read while the main code is writing it.
volatile sig_atomic_t g_restore_fd = -1;

// Putting the default action back before raising makes the process end by the same signal, so its
// parent sees the real cause. The signal is blocked while its handler runs, so the raised one
// takes effect when the handler returns.
extern "C" void restore_terminal_and_reraise(int sig) {
  if (g_restore_fd >= 0) ::tcsetattr(g_restore_fd, TCSADRAIN, &g_saved_mode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The position in this list is also the index into EchoOff::previous_, which pairs each signal
// with the action to put back.
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Turns echo off on a terminal for as long as it lives. The line feed the
// user types is still echoed (ECHONL), so the next output starts on a new
// line. Nothing happens when `fd` is not a terminal (a pipe).
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    termios mode{};
    // On this early return active_ stays false and no shared state or handler has been touched, so
    // the destructor has nothing to undo.
    if (!::isatty(fd) || ::tcgetattr(fd, &mode) != 0) return;
    // The order matters: the mode is stored, then the descriptor, then the handlers are installed,
    // and echo goes off last. A signal that arrives once echo is off therefore finds everything it
    // needs to restore the terminal.
    g_saved_mode = mode;
    g_restore_fd = fd;
    struct sigaction action{};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      ::sigaction(kRestoringSignals[i], &action, &previous_[i]);
    }
    termios quiet = mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd, TCSADRAIN, &quiet) == 0;
    // The destructor does nothing while active_ is false, so the handlers must be given back here
    // when the mode could not be set.
    if (!active_) release();
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSADRAIN, &g_saved_mode);
    // The handlers are released only after the terminal is back to its old mode. A signal between
    // the two steps just sets the same mode a second time.
    release();
  }
  // A copy would restore the terminal and the handlers a second time, possibly while another
  // prompt is still hidden.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void release() {
    // Cleared first, so a signal that comes before the old handlers are back still ends the
    // process but no longer changes the terminal.
    g_restore_fd = -1;
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
    }
  }
  int fd_;
  bool active_ = false;
  struct sigaction previous_[std::size(kRestoringSignals)]{};
};

// One byte at a time, so that nothing past the line is taken from a pipe
// that a second prompt reads next.
tl::expected<std::string, CliError> read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    // A signal whose handler returns can interrupt the read; no byte was taken then, so the read
    // is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(failure(std::strerror(errno)));
    // End of input also ends the line and keeps what was read: "abc" without a line feed gives
    // "abc". An empty line and immediate end of input both give "", so callers can't tell them
    // apart.
    if (n == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

std::string trimmed(std::string_view text) { return std::string(support::trim_unicode(text)); }

// The e-mail given by "-e"/"--email" and the next word, or "--email=...";
// a later one wins.
std::optional<std::string> email_from_args(const std::vector<std::string>& args) {
  std::optional<std::string> email;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-e" || arg == "--email") {
      // A flag with no word after it discards an earlier address too, and the sign-in then asks
      // for one.
      if (i + 1 >= args.size()) return std::nullopt;
      // The next word is taken as it is, even if it starts with a dash, and the increment keeps it
      // from being examined as a flag itself.
      email = args[++i];
    } else if (arg.size() >= 8 && arg.starts_with("--email=")) {
      // Repeated prefixes are all removed: "--email=--email=ann" gives "ann". A bare "--email="
      // gives an empty string rather than no value, so the sign-in fails with "email is required"
      // instead of prompting.
      std::string_view rest = arg;
      while (rest.starts_with("--email=")) rest.remove_prefix(8);
      email = std::string(rest);
    }
  }
  return email;
}

void print_sign_in_header(std::FILE* out) {
  fmt::print(out, "\n  \x1b[38;5;45m\x1b[1mTarvik CLI \x1b[0m\x1b[2m— Account sign in\x1b[0m\n\n");
}

void print_account_success(std::FILE* out, const std::string& email) {
  fmt::print(out, "\n");
  fmt::print(out, "  \x1b[38;5;45m✓\x1b[0m \x1b[1mSigned in as {}\x1b[0m\n", email);
  fmt::print(out, "\n");
  fmt::print(out, "  You can now run:\n");
  fmt::print(out, "    \x1b[1mtarvik\x1b[0m                 start the TUI\n");
  fmt::print(out, "    \x1b[1mtarvik \"<prompt>\"\x1b[0m      one-shot prompt\n");
  fmt::print(out, "    \x1b[1mtarvik account status\x1b[0m  show plan + credits\n");
  fmt::print(out, "\n");
  fmt::print(out, "  \x1b[2mYour JWT and refresh metadata are saved at ~/.tarvik/credentials.json.\x1b[0m\n");
  fmt::print(out, "  \x1b[2mThe CLI refreshes the JWT before calling {}.\x1b[0m\n", api::kAccountApiHost);
  fmt::print(out, "\n");
}

nlohmann::json sign_in_body(const std::string& email) {
  // Each inner pair starts with a string, so nlohmann::json builds an object here, not an array of
  // arrays. Both sign-in calls start from this body; the confirm call adds the code and the
  // session.
  return {{"email", email}, {"intent", "signin"}, {"application", "tarvik"}, {"tarvik", true},
          {"client", "tarvik-cli"}};
}

// Without a configured home this falls back to ".tarvik" under the current working directory. The
// full logout and whoami both use it, so they look at the same file.
fs::path credentials_dir() { return runtime::credentials_config_home().value_or(fs::path(".") / ".tarvik"); }

// A member reached through `path`; none when a step is missing.
const nlohmann::json* member(const nlohmann::json& root, std::initializer_list<std::string_view> path) {
  // The result points into `root` and is valid only while `root` lives unchanged. A member whose
  // value is JSON null is still found, so callers check the type themselves; an array or scalar in
  // the middle of the path ends the search.
  const nlohmann::json* node = &root;
  for (auto key : path) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// Accepts a null node so that the result of member() can be passed straight in. Values that are
// not strings or are blank after trimming are passed over: with {"email": " ", "userEmail": "ann
// "} and those two keys in that order, the result is "ann".
std::optional<std::string> first_trimmed(const nlohmann::json* node, std::initializer_list<std::string_view> keys) {
  if (!node || !node->is_object()) return std::nullopt;
  for (auto key : keys) {
    const auto it = node->find(key);
    if (it == node->end() || !it->is_string()) continue;
    std::string text = trimmed(it->get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

void print_status_report(std::FILE* out, const api::AccountStatus& status) {
  const nlohmann::json& payload = status.payload;
  const auto& credential = status.credential;
  fmt::print(out, "  \x1b[1mTarvik account\x1b[0m\n");
  fmt::print(out, "    Auth:           Web JWT ({})\n", credential.env_var);
  if (const auto* source = member(payload, {"source"}); source && source->is_string()) {
    fmt::print(out, "    API:            {}/{}\n", api::kAccountApiHost, source->get<std::string>());
  }
  // The payload's spelling and nesting vary, so each value is looked up from the top level inwards
  // and the first hit wins. The e-mail saved with the credential is the last resort.
  std::optional<std::string> email = first_trimmed(&payload, {"email", "userEmail", "user_email"});
  if (!email) email = first_trimmed(member(payload, {"user"}), {"email", "userEmail", "user_email"});
  if (!email) email = credential.email;
  if (email) fmt::print(out, "    Email:          {}\n", *email);
  std::optional<std::string> plan = first_trimmed(&payload, {"plan", "tier", "userPlan", "user_plan"});
  if (!plan) plan = first_trimmed(member(payload, {"balance", "plan"}), {"name", "plan", "tier"});
  if (!plan) plan = first_trimmed(member(payload, {"subscription"}), {"name", "plan", "tier"});
  if (plan) fmt::print(out, "    Plan:           {}\n", *plan);
  std::optional<double> credits =
      api::pick_f64(payload, {"creditsRemaining", "credits_remaining", "credits", "remaining", "balance"});
  // "balance" may be a number, which the lookup above covers, or an object, which is searched here
  // and then through its "total" member. An amount already found is kept.
  if (const auto* balance = member(payload, {"balance"}); !credits && balance) {
    credits = api::pick_f64(*balance, {"totalAvailable", "total_available", "available", "remaining"});
  }
  if (const auto* total = member(payload, {"balance", "total"}); !credits && total) {
    credits = api::pick_f64(*total, {"available", "remaining"});
  }
  // nearbyint rounds half to even in the default rounding mode.
  if (credits) fmt::print(out, "    Credits left:   \x1b[38;5;45m{:.0f}\x1b[0m\n", std::nearbyint(*credits));
  const auto* models = member(payload, {"models"});
  // The list is accepted under "data" when "models" is missing or is not an array; without an
  // array under either name the line is left out.
  if (!models || !models->is_array()) models = member(payload, {"data"});
  if (models && models->is_array()) fmt::print(out, "    Models visible: {}\n", models->size());
  fmt::print(out, "    Default model:  {}\n", kDefaultModel);
  if (credential.expires_at_ms) {
    // Milliseconds become whole seconds, cut towards zero: 90500 ms left shows 90s. A time already
    // past is shown as 0s, not as a negative number.
    const std::int64_t left = (*credential.expires_at_ms - api::now_ms()) / 1000;
    fmt::print(out, "    JWT refresh:    automatic ({}s until current expiry)\n", left < 0 ? 0 : left);
  }
  fmt::print(out, "\n");
}

}  // namespace

tl::expected<std::string, CliError> prompt_line(std::string_view label, int fd, std::FILE* out, bool hide_input) {
  fmt::print(out, "{}", label);
  // The label has no line feed, so without the flush it could sit in the buffer while the program
  // already waits for the answer.
  if (std::fflush(out) != 0) return tl::make_unexpected(failure(std::strerror(errno)));
  // Declared outside the `if` so that echo stays off through the read and comes back when the
  // function returns, on the error path as well.
  std::optional<EchoOff> quiet;
  if (hide_input) quiet.emplace(fd);
  auto line = read_line(fd);
  if (!line) return line;
  return trimmed(*line);
}

RunResult run_account_login(const std::vector<std::string>& args, const AccountIo& io) {
  std::optional<std::string> given = email_from_args(args);
  print_sign_in_header(io.out);
  if (!given) {
    auto typed = prompt_line("  Email: ", io.in_fd, io.out);
    if (!typed) return tl::make_unexpected(std::move(typed.error()));
    given = std::move(*typed);
  }
  // The trimmed, lower-case form is the one sent, matched and shown from here on. The emptiness
  // test comes after trimming, so a blank argument, a blank answer and end of input are all
  // refused before any network call.
  const std::string email = support::unicode_lower(support::trim_unicode(*given));
  if (email.empty()) return tl::make_unexpected(failure("email is required"));

  const std::string auth_base = api::account_auth_base_url();
  auto start = api::account_exchange(auth_base, "/v2/auth/passwordless/start", sign_in_body(email).dump(),
                                     "sign-in start");
  if (!start) return tl::make_unexpected(failure(std::move(start.error().message)));

  // The start reply may already carry a token; in that case the code prompt and the confirm call
  // are skipped.
  auto token = api::extract_tarvik_account_token(start->reply, email, start->refresh_cookie);
  if (!token) {
    const auto* session = member(start->reply, {"session"});
    // Checked before the prompt, because the code can't be confirmed without the session and the
    // user would type it for nothing.
    if (!session || !session->is_string()) {
      return tl::make_unexpected(failure("upstream did not return a verification session"));
    }
    const auto* destination = member(start->reply, {"codeDelivery", "destination"});
    // The destination is for display only; the typed address stands in when the reply does not
    // name one.
    const std::string shown = destination && destination->is_string() ? destination->get<std::string>() : email;
    fmt::print(io.out, "\n  Sent a verification code to \x1b[1m{}\x1b[0m.\n\n", shown);
    // The code is a password for the next few minutes: not left on screen.
    auto code = prompt_line("  Code: ", io.in_fd, io.out, true);
    if (!code) return tl::make_unexpected(std::move(code.error()));
    if (code->empty()) return tl::make_unexpected(failure("verification code is required"));
    nlohmann::json body = sign_in_body(email);
    body["code"] = *code;
    // The session is copied back exactly as received, without trimming or reading it.
    body["session"] = *session;
    auto confirm = api::account_exchange(auth_base, "/v2/auth/passwordless/confirm", body.dump(), "sign-in verify");
    if (!confirm) return tl::make_unexpected(failure(std::move(confirm.error().message)));
    token = api::extract_tarvik_account_token(confirm->reply, email, confirm->refresh_cookie);
    if (!token) return tl::make_unexpected(failure("sign-in succeeded but did not return an Tarvik access token"));
  }
  // A token that can't be stored makes the whole sign-in fail, even though the service accepted
  // it, since later runs would not find it.
  if (auto saved = api::save_oauth_credential(*token); !saved) {
    return tl::make_unexpected(failure(std::move(saved.error().message)));
  }
  print_account_success(io.out, email);
  return 0;
}

RunResult run_logout(const AccountIo& io) {
  (void)runtime::clear_oauth_credentials();
  const fs::path file = credentials_dir() / "credentials.json";
  std::error_code ec;
  // symlink_status looks at the name itself and not at its target, so a link whose target is gone
  // is still found, and fs::remove then deletes the link.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec) {
    // remove also returns false, with no error set, when the file vanished after the check; that
    // counts as removed.
    if (!fs::remove(file, ec) && ec) {
      return tl::make_unexpected(failure(fmt::format("remove {}: {}", file.string(), ec.message())));
    }
  }
  for (const char* name : {"TARVIK_AUTH_TOKEN", "TARVIK_API_KEY", "TARVIK_MODE", "ARDENT_API_KEY", "OPENAI_API_KEY",
                           "GEMINI_API_KEY", "XAI_API_KEY"}) {
    runtime::unset_env(name);
  }
  fmt::print(io.out, "\n  \x1b[38;5;45m✓\x1b[0m \x1b[1mLogged out successfully.\x1b[0m\n\n");
  fmt::print(io.out, "  Run \x1b[1mtarvik login\x1b[0m to sign in again.\n\n");
  return 0;
}

RunResult run_account_logout(const AccountIo& io) {
  auto removed = runtime::remove_managed_provider_credential("Tarvik");
  // An error returns here, before the variables are cleared. A false value is no error: it means
  // there was no entry to remove, and the variables are cleared all the same.
  if (!removed) return tl::make_unexpected(failure(std::move(removed.error().message)));
  runtime::unset_env("TARVIK_AUTH_TOKEN");
  runtime::unset_env("TARVIK_API_KEY");
  fmt::print(io.out, "\n");
  if (*removed) {
    fmt::print(io.out, "  \x1b[38;5;45m✓\x1b[0m \x1b[1mSigned out.\x1b[0m\n");
  } else {
    fmt::print(io.out, "  Not signed in (no Tarvik credential to remove).\n");
  }
  fmt::print(io.out, "\n");
  return 0;
}

std::string mask_key(std::string_view key) {
  // Lengths are counted in characters and turned into byte offsets, so a multi-byte character is
  // never cut. Up to eight characters, four at each end would reveal the whole key. Nine give
  // "abcd...fghi" for "abcdefghi", and `chars - 4` can't wrap below zero.
  const std::size_t chars = support::utf8_char_count(key);
  if (chars <= 8) return "****";
  const std::size_t head = support::utf8_prefix_bytes_for_chars(key, 4);
  const std::size_t tail_start = support::utf8_prefix_bytes_for_chars(key, chars - 4);
  return fmt::format("{}...{}", key.substr(0, head), key.substr(tail_start));
}

RunResult run_whoami(const AccountIo& io) {
  std::FILE* out = io.out;
  fmt::print(out, "\n  \x1b[38;5;45m\x1b[1mTarvik CLI \x1b[0m\x1b[2m— Account Status\x1b[0m\n\n");
  const fs::path file = credentials_dir() / "credentials.json";
  auto text = support::read_file(file);
  // The read has three outcomes: an error, success without a value when there is no file, and the
  // text. The missing file is handled first because it is a normal answer, not a failure.
  if (text && !*text) {
    fmt::print(out,
               "  \x1b[2mNo Tarvik credentials configured. Run \x1b[0m\x1b[1mtarvik login\x1b[0m\x1b[2m to get "
               "started.\x1b[0m\n\n");
    return 0;
  }
  if (!text) return tl::make_unexpected(failure(std::move(text.error().message)));
  // Text that does not parse, or whose top level is not an object, is treated as an empty object,
  // so the report goes on to the environment instead of failing.
  nlohmann::json root = support::parse_json_bounded(**text).value_or(nlohmann::json::object());
  if (!root.is_object()) root = nlohmann::json::object();

  std::optional<std::string> key;
  if (const auto* entry = member(root, {"providers", "Tarvik"}); entry && entry->is_object()) {
    const auto preview = entry->find("api_key_preview");
    const auto plain = entry->find("api_key");
    // A preview takes precedence over the full key. If it is present but not a string, the full
    // key is not tried and the file yields no key.
    if (preview != entry->end()) {
      if (preview->is_string()) key = preview->get<std::string>();
    } else if (plain != entry->end() && plain->is_string()) {
      key = plain->get<std::string>();
    }
  }
  if (key && key->empty()) key.reset();
  if (!key) {
    const auto vars = runtime::account_credential_variables();
    const auto& chosen = vars.api_key ? vars.api_key : vars.auth_token;
    // The environment can hold arbitrary bytes, so the value goes through utf8_lossy before
    // mask_key counts its characters.
    if (chosen && !chosen->empty()) key = support::utf8_lossy(*chosen);
  }
  if (!key) {
    fmt::print(out, "  \x1b[2m✗ Tarvik\x1b[0m\n\n");
    fmt::print(out, "  \x1b[2mNo Tarvik account is logged in.\x1b[0m\n");
    fmt::print(out,
               "  \x1b[2mRun \x1b[0m\x1b[1mtarvik login\x1b[0m\x1b[2m or set "
               "\x1b[0m\x1b[1mTARVIK_API_KEY\x1b[0m\x1b[2m.\x1b[0m\n\n");
    return 0;
  }
  const auto* active = member(root, {"active_provider"});
  // A missing, non-string or empty active provider counts as this one, and two spellings of the
  // name are accepted. The result decides nothing but the [active] tag.
  const bool ours = !active || !active->is_string() || active->get<std::string>().empty() ||
                    active->get<std::string>() == "tarvik" || active->get<std::string>() == "Tarvik";
  fmt::print(out, "  \x1b[38;5;46m✓\x1b[0m \x1b[1mTarvik\x1b[0m{}\n", ours ? " \x1b[38;5;46m[active]\x1b[0m" : "");
  fmt::print(out, "    \x1b[2mKey:\x1b[0m  {}  \x1b[2m(TARVIK_API_KEY / TARVIK_AUTH_TOKEN)\x1b[0m\n", mask_key(*key));
  fmt::print(out, "\n  \x1b[2mTarvik authenticated.\x1b[0m\n");
  fmt::print(out, "  \x1b[2mModel:\x1b[0m {}\n\n", kDefaultModel);
  return 0;
}

RunResult run_account_status_report(const AccountIo& io) {
  std::FILE* out = io.out;
  auto loaded = api::load_tarvik_account_credential();
  if (!loaded) return tl::make_unexpected(failure(std::move(loaded.error().message)));
  // No stored credential is a normal state with its own advice, unlike a credential that could not
  // be read.
  if (!*loaded) {
    fmt::print(out, "\n  Not signed in.\n\n");
    fmt::print(out,
               "  Run \x1b[1mtarvik account login\x1b[0m to sign in with OTP, or set "
               "\x1b[1mTARVIK_API_KEY\x1b[0m.\n\n");
    return 0;
  }
  const auto& credential = **loaded;
  // An API key is reported from local data alone; the account service is not called on this path.
  if (credential.is_api_key) {
    fmt::print(out, "\n  \x1b[1mTarvik account\x1b[0m\n");
    fmt::print(out, "    Auth:           API key ({})\n", credential.env_var);
    fmt::print(out, "    Model calls:    {} with x-api-key\n", api::kAccountApiHost);
    fmt::print(out, "    Default model:  {}\n", kDefaultModel);
    fmt::print(out,
               "    Balance:        run \x1b[1mtarvik account login\x1b[0m to fetch web-account credits with an OTP "
               "JWT\n\n");
    return 0;
  }
  auto status = api::run_account_status(credential);
  fmt::print(out, "\n");
  // A failed service call is printed as part of the report and the command still returns 0,
  // because the credential itself was readable.
  if (!status) {
    fmt::print(out, "  \x1b[38;5;208m!\x1b[0m  Could not reach Tarvik account API: {}\n", status.error().message);
    fmt::print(out, "     OTP JWTs are refreshed from {}; API keys are sent as x-api-key.\n", api::kAccountWebHost);
    fmt::print(out, "     Run \x1b[1mtarvik account login\x1b[0m again if the JWT refresh cookie has expired.\n\n");
    return 0;
  }
  print_status_report(out, *status);
  return 0;
}

RunResult run_account_command(const std::vector<std::string>& words, const AccountIo& io) {
  // An absent word and an empty one both lead to the status report.
  const std::string first = words.empty() ? std::string() : words.front();
  if (first.empty() || first == "status") return run_account_status_report(io);
  // `begin() + 1` is valid because a match with "login" proves there is at least one word. The
  // words after it are passed on as arguments; the other subcommands ignore theirs.
  if (first == "login") return run_account_login({words.begin() + 1, words.end()}, io);
  if (first == "logout") return run_account_logout(io);
  fmt::print(io.err, "\n  unknown subcommand `{}`\n\n  Usage:\n", first);
  fmt::print(io.err, "    tarvik account login [--email <addr>]\n    tarvik account logout\n");
  fmt::print(io.err, "    tarvik account status\n\n");
  return 0;
}

}  // namespace tarvik
