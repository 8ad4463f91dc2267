#pragma once

#include <string>

#include <tl/expected.hpp>

#include "support/shared_text.hpp"

// What one tool call answers: its text, or an error the model is shown as
// an error tool result. Every tool runner returns this, so it stands apart
// from the turn engine.
namespace runtime {

/// A failed tool call; the scheduler turns it into an error tool result.
struct ToolError {
  std::string message;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};

using ToolOutcome = tl::expected<std::string, ToolError>;

/// What an executor answers for a call: the tool's text held once and
/// shared by whoever keeps it (a front end's event of the call, the
/// session's result), never copied between them: an answer may be tens of
/// megabytes.
using ToolAnswer = tl::expected<support::SharedText, ToolError>;

}  // namespace runtime
