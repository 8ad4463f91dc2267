#include "engine/tool_input.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ostream>

#include <nlohmann/json.hpp>

#include "support/json_parse.hpp"
#include "support/json_pieces.hpp"

namespace runtime {

nlohmann::json parse_input(const std::string& text) {
  auto value = support::parse_json_bounded(text);
  if (!value) return nlohmann::json(text);
  return std::move(*value);
}

std::string render_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// An input at least this large that nobody has read as a value is not read
// and kept for a preview.
constexpr std::size_t kReadForHeadBytes = std::size_t{1} << 20;

}  // namespace

struct ToolInput::Held {
  // The model's text; it is the session's too, so keeping it costs nothing.
  support::SharedText text;
  std::once_flag read;
  std::atomic<bool> was_read{false};
  nlohmann::json value;
};

ToolInput::ToolInput() : ToolInput(nlohmann::json()) {}

ToolInput::ToolInput(nlohmann::json value) : held_(std::make_shared<Held>()) {
  // Marked read, so the value given is the value.
  std::call_once(held_->read, [&] {
    held_->value = std::move(value);
    held_->was_read.store(true, std::memory_order_release);
  });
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
    held.was_read.store(true, std::memory_order_release);
  });
  return held.value;
}

std::string ToolInput::compact_head(std::size_t bytes) const {
  const Held& held = *held_;
  if (held.was_read.load(std::memory_order_acquire) || held.text.size() < kReadForHeadBytes) {
    std::string all = render_compact(value());
    all.resize(std::min(all.size(), bytes));
    return all;
  }
  const nlohmann::json once = parse_input(held.text.str());
  support::JsonPieces pieces;
  pieces.value(once);
  const auto cursor = pieces.open();
  std::string head(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    const std::size_t n = cursor->read(head.data() + got, bytes - got);
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  return head;
}

bool operator==(const ToolInput& a, const nlohmann::json& b) { return a.value() == b; }

bool operator==(const ToolInput& a, const ToolInput& b) { return a.held_ == b.held_ || a.value() == b.value(); }

std::ostream& operator<<(std::ostream& out, const ToolInput& input) { return out << input.value().dump(); }

}  // namespace runtime
