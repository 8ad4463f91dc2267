#pragma once

#include <string>

#include <tl/expected.hpp>

namespace tarvik {

/// How start-up reports a failure of `run`.
enum class CliErrorKind {
  Usage,        // the command line is wrong: shown with the usage hint
  Unavailable,  // the chosen mode is not part of this build: one plain line
  Failure,      // a called operation failed
};

/// The one error `run` hands back to start-up; `message` is its display text.
struct CliError {
  CliErrorKind kind = CliErrorKind::Failure;
  std::string message;

  bool operator==(const CliError&) const = default;
};

/// What `run` and every mode hand back: the status to end the process with,
/// or the error for start-up to report (status 1).
using RunResult = tl::expected<int, CliError>;

inline CliError usage_error(std::string message) { return {CliErrorKind::Usage, std::move(message)}; }

inline CliError failure(std::string message) { return {CliErrorKind::Failure, std::move(message)}; }

/// "<what> is not available in this build".
inline CliError unavailable(const std::string& what) {
  return {CliErrorKind::Unavailable, what + " is not available in this build"};
}

}  // namespace tarvik
