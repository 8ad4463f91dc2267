#include "acp/acp_server.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp/jsonrpc.hpp"
#include "acp/session_update.hpp"
#include "orchestrator/labels.hpp"
#include "store/session_json.hpp"
#include "support/os_error.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace runtime::acp_server {
namespace {

using nlohmann::json;

// The loop's one input: requests from the reader and events from the
// orchestrator, merged in arrival order, and the end of either.
struct RequestsEnded {};
struct EventsEnded {};
using Input = std::variant<JsonRpcRequest, RequestsEnded, events::UiEvent, EventsEnded>;

// Requests read but not yet answered; the reader waits while this many are.
constexpr std::size_t kRequestCapacity = 64;
constexpr std::size_t kInboxCapacity = 256;
constexpr std::string_view kDefaultSessionId = "acp-session-1";
// How often a prompt still running after the end of input looks whether the
// client is still there.
constexpr std::chrono::milliseconds kPeerCheck{200};

enum class Flow { Continue, End };
using Step = tl::expected<Flow, support::IoError>;

// How an end event ends a prompt.
struct RunEnd {
  std::string agent_id;
  std::string stop_reason;
};

std::optional<RunEnd> run_end(const events::UiEvent& event) {
  if (const auto* e = std::get_if<events::StreamEnd>(&event)) return RunEnd{e->agent_id, "end_turn"};
  if (const auto* e = std::get_if<events::AgentCompleted>(&event)) return RunEnd{e->agent_id, "end_turn"};
  if (const auto* e = std::get_if<events::AgentFailed>(&event)) {
    return RunEnd{e->agent_id, fmt::format("error: {}", e->error)};
  }
  return std::nullopt;
}

const std::string* json_string(const json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

class Server {
 public:
  Server(support::Sender<events::Action> action_tx, std::optional<AcpPersistence> persistence, const ServerIo& io,
         support::Receiver<Input> inbox, support::Receiver<std::monostate> slots, const std::atomic<bool>* closing)
      : action_tx_(std::move(action_tx)),
        persistence_(std::move(persistence)),
        diag_(io.diagnostics),
        out_fd_(io.out_fd),
        out_(io.out_fd, closing, io.stall_limit),
        inbox_(std::move(inbox)),
        slots_(std::move(slots)) {
    if (persistence_) current_session_ = persistence_->session_id;
  }

  Step serve() {
    for (;;) {
      while (!pending_.empty()) {
        auto line = compact(pending_.front());
        pending_.pop_front();
        if (auto written = out_.write_line(line); !written) return tl::make_unexpected(written.error());
      }
      if (!held_.empty()) {
        auto request = std::move(held_.front());
        held_.pop_front();
        auto step = handle(request);
        if (!step || *step == Flow::End) return step;
        continue;
      }
      if (requests_ended_ || events_ended_) return Flow::End;
      auto input = inbox_.recv();
      if (!input) return Flow::End;
      Step step = Flow::Continue;
      std::visit(support::overloaded{
                     [&](JsonRpcRequest& request) { step = handle(request); },
                     [&](RequestsEnded&) { requests_ended_ = true; },
                     [&](events::UiEvent& event) { idle_event(event); },
                     [&](EventsEnded&) { events_ended_ = true; },
                 },
                 *input);
      if (!step || *step == Flow::End) return step;
    }
  }

 private:
  Step handle(const JsonRpcRequest& request) {
    // The request is answered now: the reader may read one more.
    slots_.try_recv();
    const json id = request.id.value_or(json(nullptr));
    const auto& m = request.method;
    if (m == "initialize") return reply(id, initialize_result());
    if (m == "authenticate") return reply(id, json{{"ok", true}, {"agent", TARVIK_VERSION_TEXT}});
    if (m == "newSession") return new_session(id);
    if (m == "loadSession") return load_session(id, request.params);
    if (m == "prompt") return prompt(id, request.params);
    if (m == "cancel") return cancel(id);
    if (m == "setSessionMode") return set_mode(id, request.params);
    if (m == "setSessionModel") return set_model(id, request.params);
    if (m == "shutdown") {
      auto step = reply(id, json{{"ok", true}});
      if (!step) return step;
      return Flow::End;
    }
    return fail(id, kMethodNotFound, fmt::format("method not found: {}", m));
  }

  static json initialize_result() {
    return json{{"agent", json{{"name", "Tarvik CLI"}, {"version", TARVIK_VERSION_TEXT}}},
                {"capabilities", json{{"sessionTypes", json::array({"interactive"})},
                                      {"prompts", true},
                                      {"cancel", true},
                                      {"tools", true},
                                      {"streaming", true}}}};
  }

  Step reply(const json& id, const json& result) {
    if (auto written = send_result(out_, id, result); !written) return tl::make_unexpected(written.error());
    return Flow::Continue;
  }

  Step fail(const json& id, int code, std::string_view message) {
    if (auto written = send_error(out_, id, code, message); !written) return tl::make_unexpected(written.error());
    return Flow::Continue;
  }

  // A reply after which the server ends: the orchestrator takes no more.
  Step channel_closed(const json& id) {
    auto step = fail(id, kServerError, "action channel closed");
    if (!step) return step;
    return Flow::End;
  }

  std::string next_session_id() { return fmt::format("acp-session-{}", session_counter_++); }

  Step new_session(const json& id) {
    std::string session_id = persistence_ ? persistence_->session_id : next_session_id();
    current_session_ = session_id;
    std::string conversation_id = persistence_ ? persistence_->conversation_id : session_id;
    return reply(id, json{{"sessionId", std::move(session_id)}, {"conversationId", std::move(conversation_id)}});
  }

  Step load_session(const json& id, const json& params) {
    std::optional<std::string> wanted;
    if (const auto* given = json_string(params, "sessionId")) {
      wanted = *given;
    } else {
      wanted = current_session_;
    }
    if (!wanted) return fail(id, kInvalidParams, "loadSession requires `sessionId` or an active session");
    if (!persistence_) return fail(id, kServerError, "session persistence is not configured for this ACP server");
    auto row = persistence_->store.load_session(*wanted);
    if (!row) return fail(id, kLoadFailed, fmt::format("loadSession failed: {}", row.error().message));
    if (!*row) return fail(id, kSessionNotFound, fmt::format("no session `{}` in store", *wanted));
    return reply(id, session_store::stored_session_detail(**row));
  }

  Step set_mode(const json& id, const json& params) {
    const auto* mode = json_string(params, "mode");
    if (!mode || mode->empty()) return fail(id, kInvalidParams, "setSessionMode requires `mode`");
    if (!action_tx_.send(events::UpdatePermissions{*mode})) return channel_closed(id);
    return reply(id, json{{"mode", *mode}});
  }

  Step set_model(const json& id, const json& params) {
    const auto* model = json_string(params, "model");
    if (!model || model->empty()) return fail(id, kInvalidParams, "setSessionModel requires `model`");
    std::optional<std::string> provider;
    if (const auto* given = json_string(params, "provider")) provider = *given;
    if (!action_tx_.send(events::UpdateModel{*model, provider})) return channel_closed(id);
    return reply(id, json{{"model", *model}, {"provider", provider ? json(*provider) : json(nullptr)}});
  }

  Step cancel(const json& id) {
    // No prompt of this client runs. Whether the primary agent does is the
    // orchestrator's to say: a cancel without an agent stops its running
    // turn, and the reply says whether there was one.
    if (!action_tx_.send(events::CancelAgent{std::nullopt})) return reply(id, json{{"cancelled", false}});
    auto cancelled = await_cancel_answer();
    if (!cancelled) return tl::make_unexpected(cancelled.error());
    return reply(id, json{{"cancelled", *cancelled}});
  }

  // Takes what arrives until the orchestrator answers a cancel without an
  // agent: the agent it stopped failing, or the message that nothing ran.
  // Events go out as they come, before the reply; requests wait their turn.
  tl::expected<bool, support::IoError> await_cancel_answer() {
    for (;;) {
      auto input = inbox_.recv();
      if (!input) return false;
      if (auto* event = std::get_if<events::UiEvent>(&*input)) {
        idle_event(*event);
        while (!pending_.empty()) {
          auto line = compact(pending_.front());
          pending_.pop_front();
          if (auto written = out_.write_line(line); !written) return tl::make_unexpected(written.error());
        }
        if (const auto* failed = std::get_if<events::AgentFailed>(event)) {
          if (failed->error == orchestrator::kCancelledByUser) return true;
        }
        if (const auto* message = std::get_if<events::SystemMessage>(event)) {
          if (message->content == orchestrator::kNothingToCancel) return false;
        }
      } else if (std::holds_alternative<EventsEnded>(*input)) {
        events_ended_ = true;
        return false;
      } else if (std::holds_alternative<RequestsEnded>(*input)) {
        requests_ended_ = true;
      } else {
        held_.push_back(std::move(std::get<JsonRpcRequest>(*input)));
      }
    }
  }

  // -- Agent runs ---------------------------------------------------------
  //
  // An agent counts as running from its status change to Running until its
  // first end event. End events of an agent that is not running are left
  // over from a run that has already ended (the agent_completed that follows
  // a stream_end, the answer to a cancel whose run had just finished) and
  // never end a prompt.

  void note_running(const events::UiEvent& event) {
    const auto* change = std::get_if<events::AgentStatusChanged>(&event);
    if (!change || change->status != events::AgentStatus::Running) return;
    running_.insert(change->agent_id);
    latest_running_ = change->agent_id;
  }

  // The end of a running agent's run, which ends a prompt.
  //
  // A run that succeeds sends stream_end and then agent_completed. The
  // prompt ends on the first; the second may come after the next prompt's
  // run has already started, and must not end that prompt: it is owed by
  // the run that ended and taken as such whenever it comes.
  std::optional<std::string> note_end(const events::UiEvent& event) {
    auto end = run_end(event);
    if (!end) return std::nullopt;
    if (std::holds_alternative<events::AgentCompleted>(event)) {
      if (auto owed = completions_owed_.find(end->agent_id); owed != completions_owed_.end()) {
        if (--owed->second == 0) completions_owed_.erase(owed);
        return std::nullopt;
      }
    }
    if (running_.erase(end->agent_id) == 0) return std::nullopt;
    if (latest_running_ == end->agent_id) latest_running_.reset();
    if (std::holds_alternative<events::StreamEnd>(event)) ++completions_owed_[end->agent_id];
    return std::move(end->stop_reason);
  }

  void idle_event(const events::UiEvent& event) {
    if (std::holds_alternative<events::Tick>(event)) return;
    note_running(event);
    const auto ended = note_end(event);
    const std::string session = current_session_.value_or(std::string(kDefaultSessionId));
    for (auto& notification : notifications_for(session, event, ended)) pending_.push_back(std::move(notification));
  }

  // -- Tool calls ---------------------------------------------------------
  //
  // A client keeps a `tool_call` open until its `tool_result`. A call that
  // never reaches its tool (refused by the permission policy or a hook, its
  // approval timed out) ends only in the scheduler's table, and a run that
  // ends (a cancel, a failed model call) leaves the calls it had announced
  // without an end; each gets a failed result with the reason here. A late
  // end of a call answered so is dropped, so no call gets two.

  static json owed_result(const std::string& session, const std::string& agent_id, const std::string& call_id,
                          std::string reason) {
    return *ui_event_to_notification(
        session, events::UiEvent(events::ToolCallEnd{agent_id, call_id, std::move(reason), true,
                                                      std::chrono::nanoseconds{0}, std::nullopt}));
  }

  // The notifications for `event`: results owed to open calls first, then
  // the event's own. `ended` is the stop reason when the event ends a run.
  std::vector<json> notifications_for(const std::string& session, const events::UiEvent& event,
                                      const std::optional<std::string>& ended) {
    std::vector<json> out;
    bool own = true;
    const auto close = [&](const std::string& call_id, std::string reason) {
      const auto it = std::find_if(open_calls_.begin(), open_calls_.end(),
                                   [&](const OpenCall& c) { return c.call_id == call_id; });
      if (it == open_calls_.end()) return;
      out.push_back(owed_result(session, it->agent_id, it->call_id, std::move(reason)));
      answered_calls_.insert(it->call_id);
      open_calls_.erase(it);
    };
    if (const auto* start = std::get_if<events::ToolCallStart>(&event)) {
      open_calls_.push_back(OpenCall{start->call_id, start->agent_id});
    } else if (const auto* end = std::get_if<events::ToolCallEnd>(&event)) {
      if (answered_calls_.erase(end->call_id) > 0) {
        own = false;
      } else {
        std::erase_if(open_calls_, [&](const OpenCall& c) { return c.call_id == end->call_id; });
      }
    } else if (const auto* update = std::get_if<events::ToolCallUpdate>(&event)) {
      own = answered_calls_.count(update->call_id) == 0;
    } else if (const auto* table = std::get_if<events::ToolCallsUpdate>(&event)) {
      for (const auto& row : table->calls) {
        if (row.status != "error" && row.status != "cancelled") continue;
        const std::string reason = row.output_preview && !row.output_preview->empty()
                                       ? *row.output_preview
                                       : fmt::format("tool call {}", row.status == "error" ? "refused" : "cancelled");
        close(row.call_id, reason);
      }
    }
    if (ended) {
      const std::string agent = agent_of(event);
      const std::string reason = ended->rfind("error: ", 0) == 0 ? ended->substr(7)
                                 : *ended == "end_turn"           ? std::string("the turn ended before the tool ran")
                                                                  : *ended;
      std::vector<std::string> ids;
      for (const auto& c : open_calls_) {
        if (c.agent_id == agent) ids.push_back(c.call_id);
      }
      for (const auto& call_id : ids) close(call_id, reason);
    }
    if (own) {
      if (auto notification = ui_event_to_notification(session, event)) out.push_back(std::move(*notification));
    }
    return out;
  }

  static std::string agent_of(const events::UiEvent& event) {
    if (const auto* e = std::get_if<events::StreamEnd>(&event)) return e->agent_id;
    if (const auto* e = std::get_if<events::AgentCompleted>(&event)) return e->agent_id;
    if (const auto* e = std::get_if<events::AgentFailed>(&event)) return e->agent_id;
    return {};
  }

  void send_cancel_to(const std::string& agent_id) {
    // A closed channel is no reason to refuse: the reply says cancelled.
    action_tx_.send(events::CancelAgent{agent_id});
  }

  Step prompt(const json& id, const json& params) {
    auto parsed = read_prompt_params(params);
    if (!parsed) return fail(id, kInvalidParams, fmt::format("invalid prompt params: {}", parsed.error().message));
    std::string session_id;
    if (!parsed->session_id.empty()) {
      session_id = parsed->session_id;
    } else if (current_session_) {
      session_id = *current_session_;
    } else {
      session_id = next_session_id();
      current_session_ = session_id;
    }
    std::string text = prompt_text(*parsed);
    if (support::trim_unicode(text).empty()) {
      return fail(id, kInvalidParams, "prompt is empty (provide `content` or `text`)");
    }
    if (!action_tx_.send(events::SubmitPrompt{std::move(text), std::nullopt, std::nullopt})) return channel_closed(id);

    auto stop_reason = await_run_end(session_id);
    if (!stop_reason) return tl::make_unexpected(stop_reason.error());
    // A turn that could not be stored is not answered as if it had been: a
    // later load would give the client the old conversation.
    if (auto failed = checkpoint(*stop_reason)) return fail(id, kCheckpointFailed, *failed);
    return reply(id, json{{"sessionId", session_id}, {"stopReason", *stop_reason}});
  }

  // Streams the run's events until it ends. Requests that arrive meanwhile
  // wait for the prompt's reply, except `cancel`, which is for this run.
  tl::expected<std::string, support::IoError> await_run_end(const std::string& session_id) {
    bool cancel_wanted = false;  // asked before the run's agent was known
    for (;;) {
      std::optional<Input> input;
      if (requests_ended_) {
        // The client has finished sending. If it has gone altogether (its
        // end of the output closed, as when the engine that started this one
        // was killed), nobody waits for the run: end it now rather than let
        // its tools run on unseen until their next write fails.
        auto got = inbox_.recv_for(kPeerCheck);
        if (got.status == support::RecvStatus::Closed) return std::string("channel_closed");
        if (got.status == support::RecvStatus::TimedOut) {
          if (output_gone()) return tl::make_unexpected(support::IoError{support::os_error_text(EPIPE), EPIPE});
          continue;
        }
        input = std::move(got.value);
      } else {
        input = inbox_.recv();
        if (!input) return std::string("channel_closed");
      }
      if (auto* event = std::get_if<events::UiEvent>(&*input)) {
        if (std::holds_alternative<events::Tick>(*event)) continue;
        note_running(*event);
        if (cancel_wanted && latest_running_) {
          cancel_wanted = false;
          send_cancel_to(*latest_running_);
        }
        auto ended = note_end(*event);
        for (const auto& notification : notifications_for(session_id, *event, ended)) {
          if (auto written = out_.write_line(compact(notification)); !written) {
            return tl::make_unexpected(written.error());
          }
        }
        if (ended) return std::move(*ended);
      } else if (std::holds_alternative<EventsEnded>(*input)) {
        events_ended_ = true;
        // No end can come any more for what is still open.
        for (const auto& call : std::exchange(open_calls_, {})) {
          const auto result = owed_result(session_id, call.agent_id, call.call_id,
                                          "the engine stopped before the tool call ended");
          if (auto written = out_.write_line(compact(result)); !written) return tl::make_unexpected(written.error());
        }
        return std::string("channel_closed");
      } else if (std::holds_alternative<RequestsEnded>(*input)) {
        requests_ended_ = true;
      } else {
        auto& request = std::get<JsonRpcRequest>(*input);
        if (request.method != "cancel") {
          held_.push_back(std::move(request));
          continue;
        }
        slots_.try_recv();
        if (latest_running_) {
          send_cancel_to(*latest_running_);
        } else {
          cancel_wanted = true;
        }
        if (auto written = send_result(out_, request.id.value_or(json(nullptr)), json{{"cancelled", true}});
            !written) {
          return tl::make_unexpected(written.error());
        }
      }
    }
  }

  // A pipe whose reader has closed reports an error, a socket a hang-up.
  bool output_gone() const {
    pollfd fd{out_fd_, 0, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }

  // The error text when the conversation could not be stored.
  std::optional<std::string> checkpoint(const std::string& stop_reason) {
    if (!persistence_) return std::nullopt;
    const auto& p = *persistence_;
    const runtime::Session copy = p.session->copy().session;
    const std::string text = copy.render();
    std::optional<std::string> failure;
    if (auto saved = p.store.save_session(p.session_id, text, static_cast<std::int64_t>(copy.messages.size()));
        !saved) {
      fmt::print(diag_, "[acp] session checkpoint failed for {}: {}\n", p.session_id, saved.error().message);
      std::fflush(diag_);
      failure = fmt::format("session checkpoint failed for {}: {} (the prompt ended with {} but is not stored)",
                            p.session_id, saved.error().message, stop_reason);
    }
    const bool failed = stop_reason.rfind("error", 0) == 0;
    (void)p.store.touch_status(p.session_id, failed ? session_store::SessionStatus::Failed
                                                    : session_store::SessionStatus::Completed);
    return failure;
  }

  support::Sender<events::Action> action_tx_;
  std::optional<AcpPersistence> persistence_;
  std::FILE* diag_;
  int out_fd_;
  LineWriter out_;
  support::Receiver<Input> inbox_;
  support::Receiver<std::monostate> slots_;

  std::optional<std::string> current_session_;
  std::uint64_t session_counter_ = 1;
  std::deque<json> pending_;
  std::deque<JsonRpcRequest> held_;
  bool requests_ended_ = false;
  bool events_ended_ = false;
  std::set<std::string> running_;
  std::optional<std::string> latest_running_;
  std::map<std::string, int> completions_owed_;

  struct OpenCall {
    std::string call_id;
    std::string agent_id;
  };
  // Announced calls without a result yet, in announcement order.
  std::vector<OpenCall> open_calls_;
  // Calls given a failed result here whose own end has not come yet.
  std::set<std::string> answered_calls_;
};

}  // namespace

tl::expected<void, support::IoError> run(support::Receiver<events::UiEvent> ui_rx,
                                         support::Sender<events::Action> action_tx,
                                         std::optional<AcpPersistence> persistence, const ServerIo& io) {
  auto inbox = support::make_channel<Input>(kInboxCapacity);
  auto slots = support::make_channel<std::monostate>(kRequestCapacity);

  std::thread forwarder([ui_rx, tx = inbox.sender] {
    while (auto event = ui_rx.recv()) {
      if (!tx.send(Input(std::move(*event)))) return;
    }
    tx.send(EventsEnded{});
  });
  // Set by the reader as soon as the client has said it is done (shutdown
  // or end of input), even while the loop is still busy writing: from then
  // on a client that stops reading cannot hold the engine.
  auto closing = std::make_shared<std::atomic<bool>>(false);
  RequestReader reader(
      {io.in_fd, io.max_line_bytes, io.diagnostics},
      [slot_tx = slots.sender, tx = inbox.sender, closing](JsonRpcRequest request) {
        if (request.method == "shutdown") closing->store(true);
        return slot_tx.send(std::monostate{}) && tx.send(Input(std::move(request)));
      },
      [tx = inbox.sender, closing] {
        closing->store(true);
        tx.send(RequestsEnded{});
      });

  Server server(std::move(action_tx), std::move(persistence), io, inbox.receiver, slots.receiver, closing.get());
  auto outcome = server.serve();

  // Nothing is read any more: wake every thread that feeds the loop, then
  // wait for them, so none outlives the channels it uses.
  inbox.receiver.close();
  slots.receiver.close();
  ui_rx.close();
  reader.stop();
  forwarder.join();
  if (!outcome) return tl::make_unexpected(outcome.error());
  return {};
}

}  // namespace runtime::acp_server
