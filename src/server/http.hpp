#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Requests and responses as the server's handlers see them, apart from the
// HTTP library that carries them, so handlers and the router are plain code.
namespace server {

/// One part of a multipart form, as its headers announce it.
struct FormPartHeader {
  std::string name;
  std::optional<std::string> filename;
};

/// Reads a multipart form in the order its parts were sent: `on_part` at
/// the start of each part, `on_data` for each piece of that part's bytes
/// (either returning false stops reading). Returns the error text when the
/// stream could not be read to its end (a malformed form, a body over the
/// size limit, a lost connection), none when it ended or a callback stopped
/// it. Callable once, while the request is being handled.
using FormReader = std::function<std::optional<std::string>(
    const std::function<bool(const FormPartHeader&)>& on_part, const std::function<bool(std::string_view)>& on_data)>;

struct Request {
  std::string method;  // as sent ("HEAD" included)
  std::string path;    // percent-decoded
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::multimap<std::string, std::string> query;
  std::string body;
  std::map<std::string, std::string> params;  // path parameters of the matched route
  /// The IP address the request came from, as text; empty when unknown.
  std::string client_address;
  /// Whom every share of the server (connections, bodies, answers, the
  /// handlers' queue, outside calls, streams) counts the request against,
  /// named from its head by what the server verified: the tenant of a key
  /// it issued, else the client's address (an IPv6 client by its /64).
  /// Empty until the transport names it.
  std::string client;
  /// Set for a multipart/form-data request to a route that takes a form; its
  /// body is then not in `body` but read through this, when the handler is
  /// ready for it.
  FormReader read_form;

  /// The first value of the header; none when absent.
  std::optional<std::string> header(std::string_view lower_name) const;
  std::optional<std::string> query_value(std::string_view name) const;
};

using SharedText = std::shared_ptr<const std::string>;

/// A body produced while it is sent, driven by the transport without a
/// thread of its own: whenever what it pulled is written, the transport
/// pulls again; when nothing is ready, it waits for the source's wake-up.
/// Pieces are shared, so one frame sent to many clients exists once.
class BodySource {
 public:
  virtual ~BodySource() = default;

  struct Pull {
    std::vector<SharedText> pieces;  // to send now, in order
    bool ended = false;              // nothing comes after these
  };
  /// What is ready now, never waiting; at most about `max_bytes` unless a
  /// single piece is larger. When it gives nothing and has not ended, it
  /// calls the waker once more is ready.
  virtual Pull pull(std::size_t max_bytes) = 0;
  /// Set once, before the first pull. The waker may be called from any
  /// thread, also after the transport is done with the source.
  virtual void set_waker(std::function<void()> wake) = 0;
  /// Whether what comes next is worth a short wait so it goes out in one
  /// write with what follows (events arriving one by one). A source whose
  /// whole body is ready (a file) says no and is sent as fast as it drains.
  virtual bool paced() const { return true; }
  /// Whether the body can't go on (its client fell too far behind): the
  /// connection is closed at once, also mid-write, without ending the body,
  /// so the client sees it cut off rather than finished. Asked whenever
  /// the source wakes the transport.
  virtual bool broken() const { return false; }
  /// What the last pull gave has been written to the client.
  virtual void written() {}
};

struct Response;

/// An answer that is ready later. A handler whose answer waits on others (a
/// turn, a skill run) returns at once with one of these in its response and
/// holds no thread meanwhile; whoever finishes the work completes it, from
/// any thread, and the transport then sends that answer. Only the first
/// completion counts.
class PendingResponse {
 public:
  PendingResponse();
  ~PendingResponse();
  PendingResponse(const PendingResponse&) = delete;
  PendingResponse& operator=(const PendingResponse&) = delete;

  /// Gives the answer; false when it was given already.
  bool complete(Response response);
  /// Set by the transport: called once with the answer, at once when it is
  /// ready already. It must not wait.
  void on_complete(std::function<void(Response)> deliver);
  bool completed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Response {
  int status = 200;
  std::string body;
  /// When set, the body is this instead of `body`: an answer built once and
  /// sent to many clients without a copy each.
  SharedText shared_body;
  std::string content_type;  // none for an empty body
  std::vector<std::pair<std::string, std::string>> headers;
  /// When set, the body comes from this source for as long as it lasts (an
  /// event stream, a file download).
  std::shared_ptr<BodySource> source;
  /// A source that sends nothing for this long gets `idle_text` sent in
  /// between (a keep-alive); zero for never.
  std::chrono::milliseconds idle_interval{0};
  std::string idle_text;
  /// When set, the real answer comes later through this; of this response
  /// only the headers are kept (added to the answer's, as CORS needs).
  std::shared_ptr<PendingResponse> pending;
};

/// What a request's head settles before its body is read.
struct HeadVerdict {
  /// The client every share counts the request against (Request::client);
  /// empty for its address's.
  std::string client;
  /// The answer its head alone settles (its body empty, unread); none to
  /// read the body and handle it. A request with a body that is answered
  /// here is refused with that answer, its body never read into memory.
  std::optional<Response> answer;
};

/// `body` as application/json.
Response json_response(int status, std::string body);
/// {"error":"<message>"} as application/json.
Response error_response(int status, std::string_view message);
/// 429 with {"error":"<message>"} and a Retry-After header of whole seconds.
Response too_many_requests(std::string_view message, std::chrono::seconds retry_after);
/// `text` as text/plain; charset=utf-8.
Response text_response(int status, std::string text);
/// No body at all (204, 405).
Response empty_response(int status);

}  // namespace server
