#include "gateway/gateway.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gateway/account.hpp"
#include "gateway/knowledge.hpp"
#include "gateway/replies.hpp"
#include "support/clock.hpp"
#include "support/json_decode.hpp"
#include "support/overloaded.hpp"

namespace gateway {

namespace {

using support::overloaded;

bool same_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The part of a messages request the gateway needs; the rest is recorded
// and otherwise left alone.
struct MessagesBody {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::size_t messages = 0;
  std::optional<bool> stream;
};

// The messages must be an array of JSON values, but nothing here reads them
// (the demo parses the whole body again): they are checked and stepped over
// without building a tree, so a tool result of megabytes in them is not
// copied into one.
support::DecodeStatus count_messages(support::JsonSource& src, std::size_t& out) {
  out = 0;
  return src.read_seq("a sequence", [&](support::SeqAccess& seq) -> support::DecodeStatus {
    for (;;) {
      auto more = seq.next_element([](support::JsonSource& value) { return value.skip(); });
      if (!more) return tl::make_unexpected(std::move(more.error()));
      if (!*more) return {};
      ++out;
    }
  });
}

support::DecodeStatus decode_json(support::JsonSource& src, MessagesBody& out) {
  return support::read_record(src, out, "MessageRequest", support::field("model", &MessagesBody::model),
                              support::field("max_tokens", &MessagesBody::max_tokens),
                              support::field("messages", &MessagesBody::messages).read_with(count_messages),
                              support::field("stream", &MessagesBody::stream));
}

// A messages request as read: the part the gateway needs, and for the
// demo the whole request.
struct MessagesRead {
  MessagesBody body;
  nlohmann::json request;
};

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{}/-)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The server adds the peer and local addresses as if they were headers.
bool is_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

void set_error(httplib::Response& res, int status, const char* error_type, std::string message) {
  res.status = status;
  res.set_content(error_body(ErrorReply{status, error_type, std::move(message), std::nullopt, {}}),
                  "application/json");
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_ascii_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string normalize_prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  if (prefix.empty()) return {};
  return "/" + std::string(prefix);
}

struct Gateway::State {
  httplib::Server server;
  std::thread thread;
  std::string prefix;
  std::uint16_t port = 0;
  std::optional<Script> script;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::size_t next_reply = 0;
  std::size_t messages_answered = 0;
  std::size_t tokens_issued = 0;
  std::map<std::string, std::size_t> account_served;  // requests taken, by route
  std::vector<RecordedRequest> log;

  void record(const httplib::Request& req) { record(req, req.body); }
  void record(const httplib::Request& req, std::string body) {
    RecordedRequest entry{req.method, req.path, {}, std::move(body), req.remote_port,
                          std::chrono::steady_clock::now()};
    for (const auto& [name, value] : req.headers) {
      if (!is_pseudo_header(name)) entry.headers.emplace_back(name, value);
    }
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(std::move(entry));
  }

  // Waits `ms` unless the gateway stops first; false when it does, so a
  // stalled or slow answer never holds up stop().
  bool pause(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return !wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  void add_routes();
  tl::expected<MessagesRead, std::string> read_messages(std::string_view request_body) const;
  void answer_messages(tl::expected<MessagesRead, std::string> read, httplib::Response& res);
  void answer_account(const std::string& key, const httplib::Request& req, httplib::Response& res);
  void serve_turn(const Turn& turn, const AnswerIdentity& who, bool stream, httplib::Response& res);
  void serve_error(const ErrorReply& reply, httplib::Response& res);
  void serve_stall(const Stall& stall, bool stream, httplib::Response& res);
};

void Gateway::State::add_routes() {
  const std::string base = regex_escape(prefix);
  // The body is read here rather than by the server, sized once from its
  // length: a request carrying a tool result of megabytes would otherwise
  // be copied again at each step of its growth.
  server.Post(base + regex_escape(kMessagesPath),
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                std::string body;
                // A length past any real request is not taken at its word.
                constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 29;
                if (req.has_header("Content-Length")) {
                  body.reserve(std::min(req.get_header_value<std::uint64_t>("Content-Length"), kMostReserved));
                }
                read([&](const char* data, std::size_t size) {
                  body.append(data, size);
                  return true;
                });
                // Read before it is recorded, so that the log takes the
                // body itself rather than a copy.
                auto messages = read_messages(body);
                record(req, std::move(body));
                answer_messages(std::move(messages), res);
              });
  for (const auto& route : kAccountRoutes) {
    const std::string pattern = base + regex_escape(route.path);
    auto handler = [this, key = route_key(route)](const httplib::Request& req, httplib::Response& res) {
      record(req);
      answer_account(key, req, res);
    };
    if (route.method == "GET") {
      server.Get(pattern, handler);
    } else {
      server.Post(pattern, handler);
    }
  }
  server.Post(base + regex_escape(kKnowledgePath), [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    auto answer = knowledge_reply(req.get_header_value("Authorization"), req.body);
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
  server.Post(base + regex_escape(kTokenPath), [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
      set_error(res, 400, "invalid_request_error", "token requests must be form-encoded");
      return;
    }
    std::size_t serial = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      serial = ++tokens_issued;
    }
    auto answer = refresh_answer(req.body, serial, support::now_seconds());
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });

  const auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    set_error(res, 404, "not_found_error", fmt::format("no route for {} {}", req.method, req.path));
  };
  server.Get(".*", not_found);
  server.Post(".*", not_found);
  server.Put(".*", not_found);
  server.Patch(".*", not_found);
  server.Delete(".*", not_found);

  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "[gateway] request failed: %s\n", what.c_str());
    set_error(res, 500, "api_error", "the stand-in gateway failed: " + what);
  });
}

tl::expected<MessagesRead, std::string> Gateway::State::read_messages(std::string_view request_body) const {
  auto body = support::decode_text<MessagesBody>(request_body);
  if (!body) return tl::make_unexpected(std::move(body.error().message));
  MessagesRead read{std::move(*body), {}};
  // Decoding succeeded, so the text is JSON; only the demo reads the
  // messages, so a scripted run does not parse a body of megabytes twice.
  // The script is set before the server starts and never changes.
  if (!script) {
    auto parsed = support::parse_value(request_body);
    if (!parsed) return tl::make_unexpected(std::move(parsed.error().message));
    read.request = std::move(*parsed);
  }
  return read;
}

void Gateway::State::answer_messages(tl::expected<MessagesRead, std::string> read, httplib::Response& res) {
  if (!read) {
    set_error(res, 400, "invalid_request_error", std::move(read.error()));
    return;
  }
  const MessagesBody& body = read->body;
  const nlohmann::json& request = read->request;

  std::optional<Reply> reply;
  std::size_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    serial = ++messages_answered;
    if (!script) {
      reply = demo_turn(serial, request);
    } else if (next_reply < script->replies.size()) {
      reply = script->replies[next_reply++];
    }
  }
  if (!reply) {
    set_error(res, 400, "invalid_request_error",
              fmt::format("the gateway script has no reply left for request {}", serial));
    return;
  }

  const bool stream = body.stream.value_or(false);
  const AnswerIdentity who{"msg_standin_" + std::to_string(serial), body.model};
  std::visit(overloaded{[&](const Turn& turn) { serve_turn(turn, who, stream, res); },
                        [&](const ErrorReply& error) { serve_error(error, res); },
                        [&](const Stall& stall) { serve_stall(stall, stream, res); }},
             *reply);
}

void Gateway::State::answer_account(const std::string& key, const httplib::Request& req, httplib::Response& res) {
  AccountRequest request{req.body, {}};
  for (const auto& [name, value] : req.headers) {
    if (!is_pseudo_header(name)) request.headers.emplace_back(name, value);
  }
  std::optional<AccountReply> scripted;
  std::size_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    serial = ++account_served[key];
    if (script) {
      const auto replies = script->account.find(key);
      if (replies != script->account.end() && serial <= replies->second.size()) scripted = replies->second[serial - 1];
    }
  }
  std::optional<AccountReply> own = scripted ? std::move(scripted) : default_account_reply(key, request, serial);
  if (!own) {
    res.set_content(model_list(), "application/json");
    return;
  }
  const AccountReply& reply = *own;
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  for (const auto& cookie : reply.cookies) res.headers.emplace("Set-Cookie", cookie);
  res.set_content(account_reply_body(reply), reply.text ? "text/plain" : "application/json");
}

void Gateway::State::serve_turn(const Turn& turn, const AnswerIdentity& who, bool stream, httplib::Response& res) {
  for (const auto& [name, value] : turn.headers) res.set_header(name, value);
  const auto cut_after = turn.cut_after;
  if (stream) {
    auto frames = std::make_shared<const std::vector<std::string>>(stream_frames(turn, who));
    auto sent = std::make_shared<std::size_t>(0);
    const auto delay = turn.delay_ms;
    res.set_chunked_content_provider(
        "text/event-stream", [this, frames, sent, delay, cut_after](std::size_t, httplib::DataSink& sink) {
          if (*sent == frames->size()) {
            sink.done();
            return true;
          }
          // Returning false drops the connection without the closing chunk.
          if (cut_after && *sent >= *cut_after) return false;
          if (delay > 0 && !pause(delay)) return false;
          const auto& next = (*frames)[*sent];
          if (!sink.write(next.data(), next.size())) return false;
          ++*sent;
          return true;
        });
    return;
  }

  if (turn.delay_ms > 0) pause(turn.delay_ms);
  auto body = std::make_shared<const std::string>(whole_answer(turn, who));
  if (!cut_after || *cut_after >= body->size()) {
    res.set_content(*body, "application/json");
    return;
  }
  // The full length is announced, so the client knows the body came short.
  const std::size_t keep = *cut_after;
  res.set_content_provider(body->size(), "application/json",
                           [body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset >= keep) return false;
                             return sink.write(body->data() + offset, keep - offset);
                           });
}

void Gateway::State::serve_error(const ErrorReply& reply, httplib::Response& res) {
  res.status = reply.status;
  std::string content_type = reply.body ? "text/plain" : "application/json";
  for (const auto& [name, value] : reply.headers) {
    if (same_ascii_ignoring_case(name, "content-type")) {
      content_type = value;
    } else {
      res.set_header(name, value);
    }
  }
  res.set_content(error_body(reply), content_type);
}

void Gateway::State::serve_stall(const Stall& stall, bool stream, httplib::Response& res) {
  const auto ms = stall.ms;
  if (stall.headers) {
    res.set_chunked_content_provider(stream ? "text/event-stream" : "application/json",
                                     [this, ms](std::size_t, httplib::DataSink&) {
                                       pause(ms);
                                       return false;
                                     });
    return;
  }
  pause(ms);
  // The library writes a status line whatever the handler does; a body
  // that never comes makes the answer useless to the client all the same.
  res.set_content_provider(1, "application/json",
                           [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

Gateway::Gateway() = default;

Gateway::~Gateway() { stop(); }

tl::expected<std::uint16_t, GatewayError> Gateway::start(std::optional<Script> script, std::uint16_t port,
                                                        std::string prefix) {
  if (state_) return tl::make_unexpected(GatewayError{"the gateway was already started"});
  if (script) {
    auto checked = check_script(*script);
    if (!checked) return tl::make_unexpected(GatewayError{checked.error().message});
  }

  auto state = std::make_unique<State>();
  state->script = std::move(script);
  state->prefix = normalize_prefix(prefix);
  state->add_routes();
  // An idle kept-alive connection would otherwise hold stop() for seconds.
  state->server.set_keep_alive_timeout(1);
  // A long agent run keeps its one connection, as with the real gateway,
  // instead of being made to reconnect every few requests.
  state->server.set_keep_alive_max_count(1000);
  // The library's default adds SO_REUSEPORT, which lets a second gateway bind
  // a port in use and silently take half of its requests.
  state->server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  int bound = -1;
  if (port == 0) {
    bound = state->server.bind_to_any_port("127.0.0.1");
  } else if (state->server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) {
    return tl::make_unexpected(GatewayError{fmt::format("cannot listen on 127.0.0.1:{}", port)});
  }
  state->port = static_cast<std::uint16_t>(bound);
  state->thread = std::thread([raw = state.get()] { raw->server.listen_after_bind(); });

  // stop() only reaches a server that has begun listening.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!state->server.is_running()) {
    state->server.stop();
    state->thread.join();
    return tl::make_unexpected(GatewayError{fmt::format("the server on port {} did not start", bound)});
  }
  state_ = std::move(state);
  return state_->port;
}

std::string Gateway::base_url() const {
  if (!state_) return {};
  return fmt::format("http://127.0.0.1:{}{}", state_->port, state_->prefix);
}

std::vector<RecordedRequest> Gateway::requests() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->log;
}

void Gateway::stop() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace gateway
