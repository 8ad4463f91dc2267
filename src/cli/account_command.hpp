#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"

// The account commands of the command line: the one-time-password sign-in,
// the two logouts, `whoami` and `account [login|logout|status]`. Lines go to
// `out` (the usage of an unknown `account` word to `err`); answers are read
// from `in_fd`.
namespace tarvik {

struct AccountIo {
  int in_fd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

/// Writes `label`, then reads one line from `fd` and returns it trimmed (""
/// at end of input). With `hide_input` and a terminal on `fd` the typed text
/// is not echoed; the terminal's mode is restored on every way out,
/// including an interrupt. Fails with the system's reason when the read
/// fails.
tl::expected<std::string, CliError> prompt_line(std::string_view label, int fd, std::FILE* out,
                                                bool hide_input = false);

/// The sign-in: the e-mail from "-e"/"--email"/"--email=" in `args` or
/// asked for, a code sent and asked for, the token saved. Fails with
/// "email is required", "verification code is required", the account
/// service's error or the store's.
RunResult run_account_login(const std::vector<std::string>& args, const AccountIo& io);

/// Deletes `credentials.json` (every saved key) and clears the credential
/// variables of this process. Fails when the file can't be deleted.
RunResult run_logout(const AccountIo& io);

/// Removes only the saved account entry and the two account variables.
RunResult run_account_logout(const AccountIo& io);

/// Which key the command line would use, masked, from the saved file and the
/// environment. Fails when `credentials.json` exists but can't be read.
RunResult run_whoami(const AccountIo& io);

/// The account status report. Fails only when the credential can't be read.
RunResult run_account_status_report(const AccountIo& io);

/// `account` with the words after it.
RunResult run_account_command(const std::vector<std::string>& words, const AccountIo& io);

/// A key as shown: first four, "...", last four characters when longer than
/// eight characters, else "****".
std::string mask_key(std::string_view key);

}  // namespace tarvik
