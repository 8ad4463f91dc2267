/*
 * Turns the JSON text of one message into an Action. `read_action` starts the decoding, and
 * `decode_json` offers `read_tagged` a table with one reader per message kind, each pairing a tag
 * word with the members to fill. A reader builds its own struct and moves it into the Action only
 * once the whole struct has been read.
 */
#include "events/action.hpp"

#include "support/json_decode.hpp"

namespace events {

namespace {

using support::field;

support::DecodeStatus no_fields(support::JsonSource& src, std::string_view name) {
  // A variant without fields takes whatever else the message carries and
  // ignores it, as every variant does with members it does not know.
  return src.read_map("struct " + std::string(name), [](support::MapAccess& map) -> support::DecodeStatus {
    // Each key's value has to be consumed before the next key is asked for, even when nobody wants
    // it. A member such as "x": 1 is read as a key and its value skipped; an empty key then means
    // the object has ended, which is success.
    for (;;) {
      auto key = map.next_key();
      if (!key) return tl::make_unexpected(std::move(key.error()));
      if (!*key) return {};
      auto skipped = map.next_value([](support::JsonSource& value) { return value.skip(); });
      if (!skipped) return skipped;
    }
  });
}

template <class T, class... Fields>
support::TaggedVariant<Action> variant(const char* name, Fields... fields) {
  // The reader outlives this call, so it captures by copy. For `name` that copies only the
  // pointer, so callers must pass a string that lives on, as the literals below do.
  return {T::kTag, [=](support::JsonSource& rest, Action& out) -> support::DecodeStatus {
            T value{};
            support::DecodeStatus status;
            // Chosen at compile time by the number of fields listed: ClearChat and Quit, with
            // none, take the first branch.
            if constexpr (sizeof...(Fields) == 0) {
              status = no_fields(rest, name);
            } else {
              status = support::read_object_record(rest, value, name, fields...);
            }
            // Moving a T in also selects that alternative of the variant. On failure `out` is left
            // as it was and the half-filled value is dropped.
            if (status) out = std::move(value);
            return status;
          }};
}

}  // namespace

// The JSON names are spelled out here because they differ from the C++ ones: "effortBudget" fills
// `effort_budget`. An alternative added to Action needs an entry here too, or no message can
// produce it.
support::DecodeStatus decode_json(support::JsonSource& src, Action& out) {
  return support::read_tagged<Action>(
      src, out, "Action", "type",
      {variant<SubmitPrompt>("SubmitPrompt", field("text", &SubmitPrompt::text),
                             field("effortBudget", &SubmitPrompt::effort_budget),
                             field("modelOverride", &SubmitPrompt::model_override)),
       variant<PermissionResponse>("PermissionResponse", field("requestId", &PermissionResponse::request_id),
                                   field("allow", &PermissionResponse::allow)),
       variant<ModifyToolArgs>("ModifyToolArgs", field("requestId", &ModifyToolArgs::request_id),
                               field("newArgs", &ModifyToolArgs::new_args)),
       variant<CancelAgent>("CancelAgent", field("agentId", &CancelAgent::agent_id)),
       variant<SlashCommand>("SlashCommand", field("command", &SlashCommand::command)),
       variant<UpdateModel>("UpdateModel", field("model", &UpdateModel::model),
                            field("provider", &UpdateModel::provider)),
       variant<HydrateSession>("HydrateSession", field("sessionJson", &HydrateSession::session_json)),
       variant<UpdatePermissions>("UpdatePermissions", field("mode", &UpdatePermissions::mode)),
       variant<MoeDispatch>("MoeDispatch", field("commands", &MoeDispatch::commands)),
       variant<InjectSkill>("InjectSkill", field("command", &InjectSkill::command)),
       variant<VoiceTranscribed>("VoiceTranscribed", field("text", &VoiceTranscribed::text)),
       variant<KnowledgeFeedback>("KnowledgeFeedback", field("queryId", &KnowledgeFeedback::query_id),
                                  field("rating", &KnowledgeFeedback::rating),
                                  field("comment", &KnowledgeFeedback::comment),
                                  field("correction", &KnowledgeFeedback::correction)),
       variant<AskUserResponse>("AskUserResponse", field("requestId", &AskUserResponse::request_id),
                                field("response", &AskUserResponse::response)),
       variant<ToggleContextFile>("ToggleContextFile", field("path", &ToggleContextFile::path),
                                  field("action", &ToggleContextFile::action)),
       variant<ChangeRouting>("ChangeRouting", field("category", &ChangeRouting::category),
                              field("tier", &ChangeRouting::tier)),
       variant<ClearChat>("ClearChat"),
       variant<RunInBackground>("RunInBackground", field("text", &RunInBackground::text)),
       variant<Quit>("Quit")});
}

tl::expected<Action, ActionError> read_action(std::string_view text) {
  auto action = support::decode_text<Action>(text);
  // Only the decoder's message text is passed on to the caller.
  if (!action) return tl::make_unexpected(ActionError{std::move(action.error().message)});
  return std::move(*action);
}

}  // namespace events
