/*
 * Decodes hook settings from JSON by handing lists of fields to support::read_record, and tells
 * whether any event has a matcher. The table kHookSettingsEvents pairs each event's key with a
 * member pointer; decoding and the matcher check both walk it, so they cover the same events.
 */
#include "config/hook_settings.hpp"

#include <algorithm>
#include <utility>

#include "support/json_decode.hpp"

namespace runtime {

using support::field;

namespace {

template <std::size_t... I>
support::DecodeStatus read_events(support::JsonSource& src, HookSettings& out,
                                  std::index_sequence<I...>) {
  return support::read_record(
      src, out, "HookSettings",
      field(kHookSettingsEvents[I].key, kHookSettingsEvents[I].list).or_default()...);
}

}  // namespace

bool has_any_matcher(const HookSettings& hooks) {
  // A matcher whose own hooks list is empty still counts, since only the event lists are tested.
  return std::any_of(kHookSettingsEvents.begin(), kHookSettingsEvents.end(),
                     [&](const HookEventField& e) { return !(hooks.*e.list).empty(); });
}

support::DecodeStatus decode_json(support::JsonSource& src, HookEntry& out) {
  return support::read_record(src, out, "HookEntry", field("type", &HookEntry::type),
                              field("command", &HookEntry::command).or_default(),
                              field("url", &HookEntry::url).or_default(),
                              field("headers", &HookEntry::headers).or_default(),
                              field("allowed_env_vars", &HookEntry::allowed_env_vars).or_default(),
                              field("prompt", &HookEntry::prompt).or_default(),
                              field("model", &HookEntry::model).or_default(),
                              field("timeout", &HookEntry::timeout).or_default());
}

support::DecodeStatus decode_json(support::JsonSource& src, HookMatcher& out) {
  // The JSON key "if" is a C++ keyword, hence the differently named member.
  return support::read_record(src, out, "HookMatcher",
                              field("matcher", &HookMatcher::matcher).or_default(),
                              field("if", &HookMatcher::if_condition).or_default(),
                              field("hooks", &HookMatcher::hooks).or_default());
}

support::DecodeStatus decode_json(support::JsonSource& src, HookSettings& out) {
  return read_events(src, out, std::make_index_sequence<kHookSettingsEvents.size()>());
}

}  // namespace runtime
