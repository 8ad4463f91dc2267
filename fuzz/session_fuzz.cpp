// The session file reader and the session record reader on arbitrary text.
// A session that reads must write back and read again unchanged, in both
// forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/json.hpp"
#include "engine/session.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = runtime::JsonValue::parse(text)) {
    auto again = runtime::JsonValue::parse(value->render());
    fuzz::check(again.has_value(), "a rendered value parses");
    fuzz::check(*again == *value, "a rendered value parses unchanged");
  }

  if (auto session = runtime::Session::load_from_path(fuzz::write_scratch("session.json", text))) {
    auto again = runtime::Session::from_json(runtime::JsonValue::parse(session->to_json().render()).value());
    fuzz::check(again.has_value(), "a saved session loads");
    fuzz::check(*again == *session, "a saved session loads unchanged");
  }

  if (auto session = runtime::session_from_record_text(text)) {
    auto again = runtime::session_from_record_text(runtime::session_record_text(*session));
    fuzz::check(again.has_value(), "a session record reads back");
    fuzz::check(*again == *session, "a session record reads back unchanged");
  }
  return 0;
}
