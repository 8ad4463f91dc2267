#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/shared_text.hpp"

// A tool call's input as the scheduler and the hooks see it: the model's
// JSON text read into a value, and a value written back as compact text.
namespace runtime {

/// The text parsed as one JSON document; anything else, including JSON nested
/// deeper than the bound on outside JSON, becomes a JSON string holding the
/// text unchanged.
nlohmann::json parse_input(const std::string& text);

/// Compact JSON with object members in byte order of their keys.
std::string render_compact(const nlohmann::json& value);

/// A call's input as a JSON value (`parse_input` of the model's text, or a
/// value a person or a hook put in its place). The text is read into a value
/// only when someone asks for it, once, and copies share that one value: a
/// call's input may be megabytes (a whole file to write), and the record of
/// the call is copied for every change an observer is told of, while most
/// turns have nobody who reads it as a value at all.
class ToolInput {
 public:
  ToolInput();
  ToolInput(nlohmann::json value);  // NOLINT: a value stands for itself
  static ToolInput from_text(support::SharedText text);

  /// The value; reads the text on the first call of any copy. Thread-safe.
  const nlohmann::json& value() const;

  /// The first `bytes` bytes of the value's compact text (`render_compact`),
  /// for a preview. A large input nobody has read as a value is read for
  /// this alone and let go, and only the head written; a number in exponent
  /// form is then written as a request writes it ("1e300" for "1e+300").
  std::string compact_head(std::size_t bytes) const;
  const nlohmann::json& operator*() const { return value(); }
  const nlohmann::json* operator->() const { return &value(); }

  friend bool operator==(const ToolInput& a, const nlohmann::json& b);
  friend bool operator==(const ToolInput& a, const ToolInput& b);
  friend std::ostream& operator<<(std::ostream& out, const ToolInput& input);

 private:
  struct Held;
  std::shared_ptr<Held> held_;
};

}  // namespace runtime
