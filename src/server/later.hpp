#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "server/http.hpp"

// The answer of a request whose work runs elsewhere (a turn on the turn
// workers): the handler returns `placeholder()` at once and the work sends
// the real answer when it ends, on whatever thread ends it.
namespace server {

class LaterAnswer {
 public:
  /// `dropped` gives the answer when the work never sends one: it was taken
  /// out of its queue unrun (a cancel, the server stopping) or it threw.
  explicit LaterAnswer(std::function<Response()> dropped)
      : pending_(std::make_shared<PendingResponse>()), dropped_(std::move(dropped)) {}
  ~LaterAnswer() {
    if (!pending_->completed()) pending_->complete(dropped_());
  }
  LaterAnswer(const LaterAnswer&) = delete;
  LaterAnswer& operator=(const LaterAnswer&) = delete;

  /// What the handler returns now; its headers go out with the real answer.
  Response placeholder() const {
    Response response;
    response.pending = pending_;
    return response;
  }
  /// Sends the answer; later calls do nothing.
  void send(Response response) const { pending_->complete(std::move(response)); }

 private:
  std::shared_ptr<PendingResponse> pending_;
  std::function<Response()> dropped_;
};

}  // namespace server
