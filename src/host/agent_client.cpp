/*
 * Carries a conversation to the model gateway and brings its reply back as the events a turn
 * consumes. Outbound, the prompt sections are joined, the messages converted block by block and
 * the options added to form one streamed request. Inbound, host::stream_reply reads the answer,
 * passing text and tool calls to an EchoSink as they come, while a whole answer is unfolded by
 * response_to_events. The request holds views into the conversation's tool output, so the
 * conversation must stay alive and unchanged until the call returns.
 */
#include "host/agent_client.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers.hpp"
#include "host/reply_folder.hpp"
#include "host/reply_stream.hpp"
#include "support/terminal_text.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"

namespace tarvik {
namespace {

using support::overloaded;

// The visitor has no catch-all case, so a new kind of content block has to be handled here before
// this compiles.
api::InputContentBlock to_input_block(const runtime::ContentBlock& block) {
  return std::visit(
      overloaded{
          [](const runtime::TextBlock& b) -> api::InputContentBlock { return api::InputText{b.text}; },
          [](const runtime::ToolUseBlock& b) -> api::InputContentBlock {
            auto parsed = support::decode_text<nlohmann::json>(b.input);
            // The double braces make nlohmann build an object, {"raw": "..."}; single braces would
            // give the array ["raw", "..."].
            nlohmann::json input = parsed ? std::move(*parsed) : nlohmann::json{{"raw", b.input}};
            return api::InputToolUse{b.id, b.name, std::move(input)};
          },
          [](const runtime::ToolResultBlock& b) -> api::InputContentBlock {
            // The output (a search result may be megabytes) is borrowed
            // from the message, not copied.
            api::InputToolResult result{b.tool_use_id, {}, b.is_error};
            // The view reaches into the caller's message because the lambda takes its block by
            // reference; with a by-value parameter it could dangle once the lambda returns.
            result.content.emplace_back(api::ToolResultText{{}, b.output.view()});
            return result;
          },
          [](const runtime::ImageBlock& b) -> api::InputContentBlock {
            return api::InputImage{api::Base64ImageSource{b.media_type, b.data}};
          },
      },
      block);
}

}  // namespace

std::vector<runtime::AssistantEvent> response_to_events(const api::MessageResponse& response) {
  std::vector<runtime::AssistantEvent> events;
  for (const auto& block : response.content) {
    std::visit(overloaded{
                   [&](const api::OutputText& b) { events.emplace_back(runtime::TextDelta{b.text}); },
                   [&](const api::OutputToolUse& b) {
                     // The event carries the input as text, the form in which to_input_block later
                     // decodes a stored tool use.
                     events.emplace_back(runtime::ToolUseEvent{b.id, b.name, support::to_compact(b.input)});
                   },
                   [](const api::OutputThinking&) {},
                   [](const api::OutputRedactedThinking&) {},
               },
               block);
  }
  runtime::TokenUsage usage;
  usage.input_tokens = response.usage.input_tokens;
  usage.output_tokens = response.usage.output_tokens;
  events.emplace_back(runtime::UsageEvent{usage});
  // Usage and stop are added whatever the content: one text block and one tool use give four
  // events, and a response without content still gives these two.
  events.emplace_back(runtime::MessageStop{});
  return events;
}

std::string join_system_prompt(const std::vector<std::string>& sections) {
  std::string system;
  for (const auto& section : sections) {
    // The test is on the text gathered so far, not on the section's position: "", "A", "B" gives
    // "A\n\nB", while an empty section after "A" still adds its blank line.
    if (!system.empty()) system += "\n\n";
    system += section;
  }
  return system;
}

std::vector<api::InputMessage> to_input_messages(const std::vector<runtime::ConversationMessage>& messages) {
  std::vector<api::InputMessage> out;
  for (const auto& message : messages) {
    // Skipping means positions in the result can differ from those in `messages`.
    if (message.blocks.empty()) continue;
    api::InputMessage input;
    input.role = message.role == runtime::MessageRole::Assistant ? "assistant" : "user";
    for (const auto& block : message.blocks) input.content.push_back(to_input_block(block));
    out.push_back(std::move(input));
  }
  return out;
}

api::MessageRequest build_message_request(const RequestOptions& options, const runtime::ApiRequest& request) {
  api::MessageRequest out;
  out.model = options.model;
  out.max_tokens = options.max_tokens != 0 ? options.max_tokens : api::max_tokens_for_model(options.model);
  out.messages = to_input_messages(request.messages);
  // With no prompt text the member stays unset instead of being sent as an empty string.
  if (std::string system = join_system_prompt(request.system_prompt); !system.empty()) out.system = std::move(system);
  out.tools = options.tools;
  out.tool_choice = options.tool_choice;
  out.thinking = options.thinking;
  out.stream = true;
  return out;
}

AgentRunApiClient::AgentRunApiClient(api::ProviderClient client, std::string model,
                                     std::vector<api::ToolDefinition> tools, bool verbose,
                                     AgentStreams streams)
    : client_(std::move(client)), model_(std::move(model)), tools_(std::move(tools)), verbose_(verbose),
      streams_(streams) {}

api::MessageRequest AgentRunApiClient::build_request(const runtime::ApiRequest& request) const {
  // The fields are filled by position, so reordering RequestOptions would break this line. The 0
  // selects the model's own token limit, and nullopt sends no thinking setting.
  return build_message_request(RequestOptions{model_, 0, tools_, tool_choice_, std::nullopt}, request);
}

namespace {

// `agent run` echoes the model's text and names each tool call as they come
// when verbose; otherwise it shows nothing.
class EchoSink : public host::ReplySink {
 public:
  // Either handle may be null, which silences that half of the echo; the sink doesn't close them.
  EchoSink(std::FILE* text, std::FILE* calls) : text_(text), calls_(calls) {}
  void on_text(const std::string& text) override {
    if (text_) support::write_model_text(text_, text);
  }
  void on_tool_call(const runtime::ToolUseEvent& call) override {
    if (!calls_) return;
    // The tool name comes from the model's reply, so it goes through terminal_safe before it is
    // printed.
    fmt::print(calls_, "\n\n  [tool] {}\n", support::terminal_safe(calls_, call.name));
    std::fflush(calls_);
  }
  // A reply asked again whole gives the events a whole answer gives (input
  // and output counts only) and is not echoed; the run prints its answer.
  std::optional<std::vector<runtime::AssistantEvent>> on_whole_reply(const api::MessageResponse& response) override {
    return response_to_events(response);
  }

 private:
  std::FILE* text_;
  std::FILE* calls_;
};

}  // namespace

tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> AgentRunApiClient::stream(
    const runtime::ApiRequest& request) {
  EchoSink sink(verbose_ ? streams_.out : nullptr, verbose_ ? streams_.err : nullptr);
  host::ReplyStreamOptions options;
  options.idle_limit = stream_idle_;
  // The request is a temporary that lives until stream_reply returns, which covers the whole time
  // its borrowed text is needed.
  auto events = host::stream_reply(client_, build_request(request), sink, options);
  if (events) return std::move(*events);
  // Silence gets a message built from the idle limit; other failures pass on their own text.
  if (events.error().kind == host::ReplyStreamFailure::Kind::Silent) {
    return tl::make_unexpected(runtime::RuntimeError{host::silent_stream_message(stream_idle_)});
  }
  return tl::make_unexpected(runtime::RuntimeError{std::move(events.error().message)});
}

}  // namespace tarvik
