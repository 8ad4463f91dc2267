/*
 * Holds the lookups on a request, the helpers that build plain answers, and the handover of an
 * answer that is ready later. In that handover the finishing side and the transport may arrive in
 * either order: the first leaves its answer or its callback in the shared state, and the second
 * makes the delivery.
 */
#include "server/http.hpp"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace server {

std::optional<std::string> Request::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

struct PendingResponse::State {
  std::mutex mutex;
  // Filled only when the answer came before the callback; emptied once handed over.
  std::optional<Response> ready;
  std::function<void(Response)> deliver;
  bool done = false;
};

PendingResponse::PendingResponse() : state_(std::make_unique<State>()) {}
PendingResponse::~PendingResponse() = default;

bool PendingResponse::complete(Response response) {
  std::function<void(Response)> deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return false;
    state_->done = true;
    if (!state_->deliver) {
      state_->ready = std::move(response);
      return true;
    }
    // Moved out so the callback runs after the mutex is released: one that calls back into this
    // object, `completed` say, would otherwise deadlock.
    deliver = std::move(state_->deliver);
  }
  deliver(std::move(response));
  return true;
}

void PendingResponse::on_complete(std::function<void(Response)> deliver) {
  std::optional<Response> ready;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ready) {
      state_->deliver = std::move(deliver);
      return;
    }
    ready = std::move(state_->ready);
    // Moving from an optional leaves it engaged, so it is reset by hand.
    state_->ready.reset();
  }
  deliver(std::move(*ready));
}

bool PendingResponse::completed() const {
  std::lock_guard lock(state_->mutex);
  // True as soon as an answer is accepted, even if it is not delivered yet.
  return state_->done;
}

Response json_response(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  return r;
}

Response error_response(int status, std::string_view message) {
  nlohmann::json body = {{"error", std::string(message)}};
  // The replace handler swaps invalid UTF-8 in the message for U+FFFD; the default one would
  // throw.
  return json_response(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response too_many_requests(std::string_view message, std::chrono::seconds retry_after) {
  Response r = error_response(429, message);
  r.headers.emplace_back("Retry-After", std::to_string(retry_after.count()));
  return r;
}

Response text_response(int status, std::string text) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

Response empty_response(int status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace server
