#pragma once

#include <string>

// The one error a REPL operation hands back to the loop, which ends the REPL
// with it; `message` is its display text.
namespace tarvik {

struct ReplError {
  std::string message;
  bool operator==(const ReplError&) const = default;
};

}  // namespace tarvik
