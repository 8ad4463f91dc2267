#pragma once

#include <string>

#include <tl/expected.hpp>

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

}  // namespace runtime
