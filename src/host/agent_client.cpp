#include "host/agent_client.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers.hpp"
#include "support/terminal_text.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"

namespace tarvik {
namespace {

using support::overloaded;

runtime::TokenUsage to_token_usage(const api::Usage& usage) {
  return runtime::TokenUsage{usage.input_tokens, usage.output_tokens, usage.cache_creation_input_tokens,
                             usage.cache_read_input_tokens};
}

api::InputContentBlock to_input_block(const runtime::ContentBlock& block) {
  return std::visit(
      overloaded{
          [](const runtime::TextBlock& b) -> api::InputContentBlock { return api::InputText{b.text}; },
          [](const runtime::ToolUseBlock& b) -> api::InputContentBlock {
            auto parsed = support::decode_text<nlohmann::json>(b.input);
            nlohmann::json input = parsed ? std::move(*parsed) : nlohmann::json{{"raw", b.input}};
            return api::InputToolUse{b.id, b.name, std::move(input)};
          },
          [](const runtime::ToolResultBlock& b) -> api::InputContentBlock {
            return api::InputToolResult{b.tool_use_id, {api::ToolResultText{b.output}}, b.is_error};
          },
          [](const runtime::ImageBlock& b) -> api::InputContentBlock {
            return api::InputImage{api::Base64ImageSource{b.media_type, b.data}};
          },
      },
      block);
}

// A gateway may report the input counts in message_start and only the output
// count in message_delta, or repeat every count in message_delta: a count a
// later report leaves at zero keeps the earlier one, and none is added twice.
api::Usage merge_usage(const api::Usage& earlier, const api::Usage& later) {
  const auto pick = [](std::uint32_t before, std::uint32_t after) { return after != 0 ? after : before; };
  return api::Usage{pick(earlier.input_tokens, later.input_tokens),
                    pick(earlier.cache_creation_input_tokens, later.cache_creation_input_tokens),
                    pick(earlier.cache_read_input_tokens, later.cache_read_input_tokens),
                    pick(earlier.output_tokens, later.output_tokens)};
}

}  // namespace

void push_output_block(const api::OutputContentBlock& block, std::vector<runtime::AssistantEvent>& events,
                       std::optional<PendingToolCall>& pending, std::FILE* echo) {
  std::visit(overloaded{
                 [&](const api::OutputText& b) {
                   if (b.text.empty()) return;
                   if (echo) support::write_model_text(echo, b.text);
                   events.emplace_back(runtime::TextDelta{b.text});
                 },
                 [&](const api::OutputToolUse& b) {
                   const bool empty_object = b.input.is_object() && b.input.empty();
                   pending = PendingToolCall{b.id, b.name, empty_object ? std::string() : support::to_compact(b.input)};
                 },
                 [](const api::OutputThinking&) {},
                 [](const api::OutputRedactedThinking&) {},
             },
             block);
}

std::vector<runtime::AssistantEvent> response_to_events(const api::MessageResponse& response) {
  std::vector<runtime::AssistantEvent> events;
  for (const auto& block : response.content) {
    std::visit(overloaded{
                   [&](const api::OutputText& b) { events.emplace_back(runtime::TextDelta{b.text}); },
                   [&](const api::OutputToolUse& b) {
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
  events.emplace_back(runtime::MessageStop{});
  return events;
}

std::string join_system_prompt(const std::vector<std::string>& sections) {
  std::string system;
  for (const auto& section : sections) {
    if (!system.empty()) system += "\n\n";
    system += section;
  }
  return system;
}

bool has_content(const std::vector<runtime::AssistantEvent>& events) {
  for (const auto& event : events) {
    if (const auto* text = std::get_if<runtime::TextDelta>(&event); text && !text->text.empty()) return true;
    if (std::holds_alternative<runtime::ToolUseEvent>(event)) return true;
  }
  return false;
}

std::vector<api::InputMessage> to_input_messages(const std::vector<runtime::ConversationMessage>& messages) {
  std::vector<api::InputMessage> out;
  for (const auto& message : messages) {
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
  return build_message_request(RequestOptions{model_, 0, tools_, tool_choice_, std::nullopt}, request);
}

tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> AgentRunApiClient::stream(
    const runtime::ApiRequest& request) {
  auto message_request = build_request(request);
  auto stream = client_.stream_message(message_request);
  if (!stream) return tl::make_unexpected(runtime::RuntimeError{stream.error().message()});

  std::vector<runtime::AssistantEvent> events;
  std::optional<PendingToolCall> pending;
  api::Usage usage;
  bool saw_stop = false;
  std::FILE* echo = verbose_ ? streams_.out : nullptr;
  for (;;) {
    auto next = stream->next_event();
    if (!next) return tl::make_unexpected(runtime::RuntimeError{next.error().message()});
    if (!*next) break;
    std::visit(
        overloaded{
            [&](const api::MessageStartEvent& e) {
              usage = e.message.usage;
              for (const auto& block : e.message.content) push_output_block(block, events, pending, echo);
            },
            [&](const api::ContentBlockStartEvent& e) {
              push_output_block(e.content_block, events, pending, echo);
            },
            [&](const api::ContentBlockDeltaEvent& e) {
              if (const auto* text = std::get_if<api::TextDelta>(&e.delta)) {
                if (text->text.empty()) return;
                if (echo) support::write_model_text(echo, text->text);
                events.emplace_back(runtime::TextDelta{text->text});
              } else if (const auto* json = std::get_if<api::InputJsonDelta>(&e.delta)) {
                if (pending) pending->input += json->partial_json;
              }
            },
            [&](const api::ContentBlockStopEvent&) {
              if (!pending) return;
              if (verbose_) {
                fmt::print(streams_.err, "\n\n  [tool] {}\n", support::terminal_safe(streams_.err, pending->name));
                std::fflush(streams_.err);
              }
              events.emplace_back(runtime::ToolUseEvent{pending->id, pending->name, std::move(pending->input)});
              pending.reset();
            },
            [&](const api::MessageDeltaEvent& e) {
              usage = merge_usage(usage, e.usage);
              events.emplace_back(runtime::UsageEvent{to_token_usage(usage)});
            },
            [&](const api::MessageStopEvent&) {
              events.emplace_back(runtime::MessageStop{});
              saw_stop = true;
            },
        },
        **next);
  }

  if (saw_stop) return events;
  if (has_content(events)) {
    events.emplace_back(runtime::MessageStop{});
    return events;
  }

  message_request.stream = false;
  auto response = client_.send_message(message_request);
  if (!response) return tl::make_unexpected(runtime::RuntimeError{response.error().message()});
  return response_to_events(*response);
}

}  // namespace tarvik
