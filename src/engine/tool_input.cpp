#include "engine/tool_input.hpp"

#include <mutex>
#include <ostream>

#include <nlohmann/json.hpp>

#include "support/json_parse.hpp"

namespace runtime {

nlohmann::json parse_input(const std::string& text) {
  auto value = support::parse_json_bounded(text);
  if (!value) return nlohmann::json(text);
  return std::move(*value);
}

std::string render_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct ToolInput::Held {
  support::SharedText text;
  std::once_flag read;
  nlohmann::json value;
};

ToolInput::ToolInput() : ToolInput(nlohmann::json()) {}

ToolInput::ToolInput(nlohmann::json value) : held_(std::make_shared<Held>()) {
  // Marked read, so the value given is the value.
  std::call_once(held_->read, [&] { held_->value = std::move(value); });
}

ToolInput ToolInput::from_text(support::SharedText text) {
  ToolInput input;
  input.held_ = std::make_shared<Held>();
  input.held_->text = std::move(text);
  return input;
}

const nlohmann::json& ToolInput::value() const {
  Held& held = *held_;
  std::call_once(held.read, [&held] {
    held.value = parse_input(held.text.str());
    // The value stands for the text from now on; the model's text itself
    // lives on in the session.
    held.text = support::SharedText();
  });
  return held.value;
}

bool operator==(const ToolInput& a, const nlohmann::json& b) { return a.value() == b; }

bool operator==(const ToolInput& a, const ToolInput& b) { return a.held_ == b.held_ || a.value() == b.value(); }

std::ostream& operator<<(std::ostream& out, const ToolInput& input) { return out << input.value().dump(); }

}  // namespace runtime
