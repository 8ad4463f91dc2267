#pragma once

// Turns whose model calls fail around one tool call that changes a file,
// and what failover makes of each: the cases the server's and the
// orchestrator worker's turn tests share, and a model that answers them as
// a model would, by what it is asked rather than in a fixed order: a
// conversation that ends with the user's words gets the tool call, one that
// ends with the call's result gets the closing answer. So a turn that ran
// from its start again would meet the tool call again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gateway/replies.hpp"
#include "gateway/script.hpp"
#include "loopback_server.hpp"

namespace failing_calls {

// A stall outlasts any wait of a test: only the turn's idle limit ends it.
inline constexpr int kStallMs = 10 * 60 * 1000;
// The gateway client sends a request that meets a 5xx or a 429 this many
// times before it gives the failure to failover.
inline constexpr int kTriesPerRequest = 4;

struct Case {
  const char* tool;     // "edit_file" or "bash"
  const char* failure;  // "500", "429" or "time-out"
  int failures;         // replies of that kind in a row
  bool before_tool;     // the turn's first model call fails, not the one after the tool
};

inline const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"edit_file", "500", 1, false},      {"bash", "500", 4, false},      {"edit_file", "500", 8, false},
      {"bash", "429", 1, false},           {"edit_file", "429", 4, false}, {"bash", "429", 8, false},
      {"edit_file", "time-out", 1, false}, {"bash", "time-out", 4, false}, {"edit_file", "time-out", 8, false},
      {"edit_file", "500", 4, true},       {"bash", "time-out", 1, true},
  };
  return all;
}

inline std::string name(const Case& c) {
  return std::string(c.tool) + " then " + std::to_string(c.failures) + " x " + c.failure +
         (c.before_tool ? " before it" : " after it");
}

// The turn's silence limit in each case. A stall ends only by it, so it is
// short where the case is a time-out, yet far above what a loopback answer
// takes on a starved core. Elsewhere it is never reached: the client's own
// tries of a 5xx or a 429 wait 0.2 + 0.4 + 0.8 s between them, all within
// the limit, or a busy machine would turn the fourth try into a time-out.
inline std::chrono::milliseconds idle_limit(const Case& c) {
  return std::string(c.failure) == "time-out" ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(60000);
}

inline nlohmann::json failure_reply(const Case& c) {
  if (std::string(c.failure) == "time-out") return {{"kind", "stall"}, {"ms", kStallMs}, {"headers", true}};
  if (std::string(c.failure) == "429") {
    return {{"kind", "error"}, {"status", 429}, {"error_type", "rate_limit_error"}, {"message", "slow down"}};
  }
  return {{"kind", "error"}, {"status", 500}};
}

// What the file holds before the turn, and once its one change is made.
inline std::string before(const Case& c) { return std::string(c.tool) == "bash" ? "X\n" : "X"; }
inline std::string after(const Case& c) { return std::string(c.tool) == "bash" ? "X\nX\n" : "XX"; }

// The model's call that appends to `path`, under the id "toolu_1".
inline nlohmann::json tool_call(const Case& c, const std::string& path) {
  nlohmann::json input = std::string(c.tool) == "bash"
                             ? nlohmann::json{{"command", "echo X >> '" + path + "'"}}
                             : nlohmann::json{{"path", path}, {"old_string", "X"}, {"new_string", "XX"}};
  return {{"kind", "turn"},
          {"content", {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", c.tool}, {"input", input.dump()}}}}};
}

// Attempts that failed: a stall fails one at once; the gateway client
// retries the others and fails an attempt once per kTriesPerRequest.
inline int failed_attempts(const Case& c) {
  const int failed = std::string(c.failure) == "time-out" ? c.failures : c.failures / kTriesPerRequest;
  return failed < 3 ? failed : 3;
}
// One execution, three attempts: the third failure ends the turn.
inline bool completes(const Case& c) { return failed_attempts(c) < 3; }
// Retry notices, "1/3" and "2/3" at most.
inline int notices(const Case& c) { return failed_attempts(c) < 2 ? failed_attempts(c) : 2; }
// Requests the gateway answers: the tool call, every failure the turn met
// and the closing answer when it got that far.
inline std::size_t requests(const Case& c) {
  const int met = completes(c) ? c.failures : (std::string(c.failure) == "time-out" ? 3 : 3 * kTriesPerRequest);
  return static_cast<std::size_t>(1 + met + (completes(c) ? 1 : 0));
}

// The model of one case, on loopback: its failing call (the one after the
// tool call ran, or the turn's first) fails `failures` times as the case
// says, a time-out by saying nothing until the client gives up and asks
// again (or the model ends), at most `hold`: far above the client's read
// time-out, so a busy machine cannot turn a time-out into an answer.
class FailingModel {
 public:
  FailingModel(Case c, std::string path, std::chrono::milliseconds hold)
      : case_(c), path_(std::move(path)), hold_(hold), failures_left_(c.failures) {
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.start();
  }

  ~FailingModel() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    asked_.notify_all();
  }
  FailingModel(const FailingModel&) = delete;
  FailingModel& operator=(const FailingModel&) = delete;

  std::string url() const { return server_.url(""); }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    const auto request = nlohmann::json::parse(req.body, nullptr, false);
    const bool answered = gateway::last_tool_result_text(request).has_value();
    bool fail = false;
    std::size_t asked = 0;
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      asked = bodies_.size();
      if (answered != case_.before_tool && failures_left_ > 0) {
        --failures_left_;
        fail = true;
      }
    }
    // A request held silent ends once the client has asked again.
    asked_.notify_all();
    if (fail && std::string(case_.failure) == "time-out") {
      std::unique_lock lock(mu_);
      asked_.wait_for(lock, hold_, [&] { return stopping_ || bodies_.size() > asked; });
      res.status = 500;
      return;
    }
    if (fail) {
      gateway::ErrorReply error;
      error.status = std::stoi(case_.failure);
      if (error.status == 429) error.error_type = "rate_limit_error";
      res.status = error.status;
      res.set_content(gateway::error_body(error), "application/json");
      return;
    }
    gateway::Turn turn;
    if (answered) {
      gateway::TextPart said;
      said.pieces.push_back("appended");
      turn.content.emplace_back(std::move(said));
    } else {
      gateway::ToolCall call;
      call.id = "toolu_1";
      call.name = case_.tool;
      call.input_pieces.push_back(tool_call(case_, path_)["content"][0]["input"].get<std::string>());
      turn.content.emplace_back(std::move(call));
    }
    const gateway::AnswerIdentity who{"msg_1", request.value("model", std::string("tarvik-beta"))};
    if (request.value("stream", false)) {
      std::string frames;
      for (const auto& frame : gateway::stream_frames(turn, who)) frames += frame;
      res.set_content(frames, "text/event-stream");
    } else {
      res.set_content(gateway::whole_answer(turn, who), "application/json");
    }
  }

  Case case_;
  std::string path_;
  std::chrono::milliseconds hold_;
  std::mutex mu_;
  std::condition_variable asked_;
  bool stopping_ = false;
  int failures_left_;
  std::vector<std::string> bodies_;
  testing_support::LoopbackServer server_;
};

}  // namespace failing_calls
