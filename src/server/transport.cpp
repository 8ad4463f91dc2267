#include "server/transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "server/form_reader.hpp"
#include "support/http_status.hpp"
#include "support/thread_pool.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// The request as it is parsed: the head straight into the handlers' form
// (no second copy of the fields), the body into a string. Beast enforces
// the head's size and the body's limit for every framing; this counts the
// header lines.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::multimap<std::string, std::string> headers;
  std::string body;
  bool too_many_lines = false;
  bool has_transfer_encoding = false;

 private:
  void on_request_impl(http::verb, beast::string_view method_text, beast::string_view target_text, int v,
                       error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     error_code& ec) override {
    if (headers.size() >= kMaxHeaderLines) {
      too_many_lines = true;
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::transfer_encoding) has_transfer_encoding = true;
    headers.emplace(lower(std::string_view(name_text.data(), name_text.size())),
                    std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code&) override {
    if (length && *length <= kRequestBodyLimit) body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::multimap<std::string, std::string> parse_query(std::string_view text) {
  std::multimap<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const auto equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    if (key.empty()) continue;
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    out.emplace(percent_decode(key, true), percent_decode(value, true));
  }
  return out;
}

std::string chunk_size_line(std::size_t size) { return fmt::format("{:x}\r\n", size); }

const std::string kCrlf = "\r\n";
// What a connection's read buffer keeps between requests.
constexpr std::size_t kIdleBufferBytes = 1024;
const std::string kLastChunk = "0\r\n\r\n";

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

struct Transport::Impl {
  explicit Impl(TransportTimeouts t)
      : timeouts(t), work(asio::make_work_guard(io)), acceptor(asio::make_strand(io)), retry(acceptor.get_executor()) {}

  class Connection;

  // Declared before the I/O context: destroying the context destroys what
  // is still queued on it, connections included, which unregister here.
  std::atomic<bool> stopped{false};
  mutable std::mutex mu;  // the registry and the pause below
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
  bool accepting_paused = false;

  TransportTimeouts timeouts;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // accepting again after the process ran out of descriptors
  TransportHandlers handlers;
  std::optional<support::ThreadPool> pool;
  std::vector<std::thread> threads;

  void accept();
  void on_accept(error_code ec, tcp::socket socket);
  void connection_closed(Connection* connection);
  bool run_handler(std::function<void()> task) { return pool && pool->submit(std::move(task)); }
};

// One client connection, on its own strand: requests are read one at a time
// (what a client pipelines waits in the buffer and is answered in order),
// each answered before the next is read.
class Transport::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl* owner, tcp::socket socket)
      : owner_(std::move(owner)), socket_(std::move(socket)), timer_(socket_.get_executor()),
        buffer_(kMaxHeadBytes + 4096) {}

  ~Connection() { owner_->connection_closed(this); }

  void launch() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->set_deadline(Clock::now() + self->owner_->timeouts.head);
      self->read_head();
    });
  }

  // From any thread.
  void close_soon() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  using Executor = tcp::socket::executor_type;

  // -- deadlines: one timer, moved only when a deadline comes earlier ------

  void set_deadline(Clock::time_point when) {
    deadline_ = when;
    if (timer_armed_ && timer_.expiry() <= when) return;
    arm_timer(when);
  }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }

  void arm_timer(Clock::time_point when) {
    timer_.expires_at(when);
    timer_armed_ = true;
    const std::uint64_t generation = ++timer_generation_;
    timer_.async_wait([self = shared_from_this(), generation](error_code) {
      if (generation != self->timer_generation_) return;  // re-armed since
      self->timer_armed_ = false;
      self->on_timer();
    });
  }

  void on_timer() {
    if (closed_) return;
    const auto now = Clock::now();
    if (now >= deadline_) {
      close();
      return;
    }
    if (pump_pending_ && !writing_ && now >= last_write_ + kStreamWriteInterval) {
      pump_pending_ = false;
      pump();
    }
    if (idle_interval_.count() > 0 && !writing_ && now >= last_write_ + idle_interval_) {
      send_idle();
    }
    Clock::time_point next = deadline_;
    if (idle_interval_.count() > 0 && !writing_) next = std::min(next, last_write_ + idle_interval_);
    if (pump_pending_ && !writing_) next = std::min(next, last_write_ + kStreamWriteInterval);
    if (next != Clock::time_point::max()) arm_timer(next);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    source_.reset();
  }

  // -- reading ------------------------------------------------------------

  void wait_for_next_request() {
    if (buffer_.size() > 0) {
      set_deadline(Clock::now() + owner_->timeouts.head);
      read_head();
      return;
    }
    // Idle between requests: a small buffer, and the keep-alive deadline
    // until the next request's first bytes, the head's from then on.
    if (buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
    set_deadline(Clock::now() + owner_->timeouts.keep_alive);
    socket_.async_read_some(buffer_.prepare(kIdleBufferBytes), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->close();
      self->buffer_.commit(n);
      self->set_deadline(Clock::now() + self->owner_->timeouts.head);
      self->read_head();
    });
  }

  void read_head() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // The declared length is judged after the head, so an over-limit upload
    // can still be answered by its handler. (An empty limit would refuse
    // every declared length: the parser compares the length with it.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->eager(true);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(error_code ec) {
    if (closed_) return;
    if (ec) return refuse_read_error(ec);
    keep_alive_ = parser_->keep_alive();
    // Transfer-Encoding without chunked last leaves the length unknown.
    if (parser_->has_transfer_encoding && !parser_->chunked()) {
      return refuse(400, "Failed to buffer the request body: unsupported transfer encoding");
    }
    std::string target = parser_->target;
    const auto question = target.find('?');
    request_.method = parser_->method;
    request_.path = percent_decode(std::string_view(target).substr(0, question), false);
    request_.query = question == std::string::npos ? std::multimap<std::string, std::string>()
                                                   : parse_query(std::string_view(target).substr(question + 1));
    request_.headers = std::move(parser_->headers);
    form_boundary_.reset();
    if (request_.method == "PUT" && owner_->handlers.takes_form && owner_->handlers.takes_form(request_.path)) {
      if (auto type = request_.header("content-type")) form_boundary_ = form_boundary(*type);
    }
    const auto length = parser_->content_length();
    if (length && *length > kRequestBodyLimit) return body_over_limit();
    if (parser_->is_done()) return dispatch();
    parser_->body_limit(kRequestBodyLimit - parser_->body.size());
    auto expect = request_.header("expect");
    if (expect && iequals(*expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      set_deadline(Clock::now() + owner_->timeouts.write);
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec || self->closed_) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    set_deadline(Clock::now() + owner_->timeouts.body_progress);
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(error_code ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) return body_over_limit();
    if (ec) return refuse_read_error(ec);
    if (!parser_->is_done()) return read_body();
    dispatch();
  }

  void refuse_read_error(error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(431, "Request Header Fields Too Large");
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(400, "Bad Request");
    }
    // The client went, the deadline passed, or the connection failed.
    close();
  }

  // More body than the limit: a form's handler learns it as a read error,
  // anything else is refused at once; the rest is never read.
  void body_over_limit() {
    keep_alive_ = false;
    if (form_boundary_) {
      parser_->body.clear();
      parser_->body.shrink_to_fit();
      body_over_limit_ = true;
      return dispatch();
    }
    refuse(413, std::string(kBodyTooLarge));
  }

  // A refusal that ends the connection: after a framing error nothing that
  // follows on it can be trusted to start a request.
  void refuse(int status, std::string text) {
    parser_.reset();
    keep_alive_ = false;
    head_request_ = false;
    Response response = text_response(status, std::move(text));
    write_response(std::move(response));
  }

  // -- handling -----------------------------------------------------------

  void dispatch() {
    clear_deadline();
    // An event stream or a long handler keeps the connection: not a read
    // buffer a large head grew, unless a pipelined request waits in it.
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
    head_request_ = request_.method == "HEAD";
    version_ = parser_->version;
    auto body = std::make_shared<std::string>(std::move(parser_->body));
    parser_.reset();
    if (form_boundary_) {
      request_.read_form = buffered_form_reader(body, *form_boundary_, body_over_limit_);
    } else {
      request_.body = std::move(*body);
    }
    Request request = std::move(request_);
    request_ = Request{};
    body_over_limit_ = false;
    const auto& handlers = owner_->handlers;
    if (handlers.cheap && handlers.cheap(request)) {
      write_response(handlers.handle(std::move(request)));
      return;
    }
    auto task = [self = shared_from_this(), request = std::make_shared<Request>(std::move(request))]() mutable {
      auto response = std::make_shared<Response>(self->owner_->handlers.handle(std::move(*request)));
      request.reset();
      asio::post(self->socket_.get_executor(), [self, response] { self->write_response(std::move(*response)); });
    };
    if (!owner_->run_handler(std::move(task))) close();
  }

  // -- writing ------------------------------------------------------------

  std::string response_head(const Response& response, bool streamed) const {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, support::reason_phrase(response.status));
    for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (!response.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", response.content_type);
    const bool no_body = response.status < 200 || response.status == 204 || response.status == 304;
    if (streamed) {
      if (version_ >= 11) head += "Transfer-Encoding: chunked\r\n";
    } else if (!no_body) {
      head += fmt::format("Content-Length: {}\r\n", response.body.size());
    }
    if (!keep_alive_ || (streamed && version_ < 11)) {
      head += "Connection: close\r\n";
    } else if (version_ < 11) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
  }

  void write_response(Response response) {
    if (closed_) return;
    if (response.pending) {
      // The answer waits on others: nothing is held but this connection,
      // which the completion keeps until it is written.
      auto pending = std::move(response.pending);
      pending->on_complete([self = shared_from_this(), headers = std::move(response.headers)](Response ready) {
        auto answer = std::make_shared<Response>(std::move(ready));
        answer->pending.reset();
        answer->headers.insert(answer->headers.end(), headers.begin(), headers.end());
        asio::post(self->socket_.get_executor(), [self, answer] { self->write_response(std::move(*answer)); });
      });
      return;
    }
    if (owner_->stopped.load()) keep_alive_ = false;
    const bool streamed = response.source && !head_request_;
    if (streamed && version_ < 11) keep_alive_ = false;
    auto head = std::make_shared<std::string>(response_head(response, streamed));
    if (!streamed) {
      auto body = std::make_shared<std::string>(head_request_ ? std::string() : std::move(response.body));
      std::vector<asio::const_buffer> buffers{asio::buffer(*head), asio::buffer(*body)};
      start_write(buffers, [self = shared_from_this(), head, body](bool ok) {
        if (!ok) return self->close();
        self->answered();
      });
      return;
    }
    chunked_ = version_ >= 11;
    if (response.source) {
      source_ = std::move(response.source);
      idle_interval_ = response.idle_interval;
      idle_text_ = std::make_shared<const std::string>(std::move(response.idle_text));
      std::weak_ptr<Connection> weak = weak_from_this();
      source_->set_waker([weak, executor = socket_.get_executor()] {
        asio::post(executor, [weak] {
          if (auto self = weak.lock()) self->pump();
        });
      });
    }
    start_write(std::vector<asio::const_buffer>{asio::buffer(*head)}, [self = shared_from_this(), head](bool ok) {
      if (!ok) return self->close();
      // The head is no reason to hold back the first piece.
      self->last_write_ = Clock::now() - kStreamWriteInterval;
      self->pump();
    });
  }

  // A write with a deadline for its progress; `done` gets whether it went.
  template <class Buffers, class Done>
  void start_write(const Buffers& buffers, Done done) {
    writing_ = true;
    set_deadline(Clock::now() + owner_->timeouts.write);
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) mutable {
                        self->writing_ = false;
                        self->clear_deadline();
                        if (self->closed_) return done(false);
                        done(!ec);
                        if (!ec && self->idle_interval_.count() > 0 && !self->closed_) self->arm_idle();
                      });
  }

  // The answer is out: the next request, or a close that lets the client
  // read it (what it still sends is read and dropped for a while).
  void answered() {
    source_.reset();
    idle_interval_ = std::chrono::milliseconds(0);
    if (keep_alive_ && !owner_->stopped.load()) return wait_for_next_request();
    linger();
  }

  void linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    set_deadline(Clock::now() + owner_->timeouts.close_linger);
    drain();
  }

  void drain() {
    if (!discard_) discard_ = std::make_unique<std::array<char, 4096>>();
    socket_.async_read_some(asio::buffer(*discard_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec || self->closed_) return self->close();
      self->drain();
    });
  }

  // -- streamed bodies ----------------------------------------------------

  // Pieces as chunks of at most kStreamChunkBytes: a large piece is cut,
  // small ones share a chunk, so a batch of events is one chunk.
  void pieces_to_buffers(const std::vector<SharedText>& pieces, std::vector<asio::const_buffer>& buffers,
                         std::vector<std::string>& sizes) {
    std::vector<std::string_view> slices;
    for (const auto& piece : pieces) {
      std::string_view rest(*piece);
      while (!rest.empty()) {
        const std::size_t n = std::min(rest.size(), kStreamChunkBytes);
        slices.push_back(rest.substr(0, n));
        rest.remove_prefix(n);
      }
    }
    // The buffers point into the size lines: no reallocation after this.
    sizes.reserve(slices.size());
    for (std::size_t i = 0; i < slices.size();) {
      std::size_t total = 0;
      std::size_t end = i;
      while (end < slices.size() && total + slices[end].size() <= kStreamChunkBytes) total += slices[end++].size();
      if (chunked_) {
        sizes.push_back(chunk_size_line(total));
        buffers.push_back(asio::buffer(sizes.back()));
      }
      for (; i < end; ++i) buffers.push_back(asio::buffer(slices[i].data(), slices[i].size()));
      if (chunked_) buffers.push_back(asio::buffer(kCrlf));
    }
  }

  void pump() {
    if (closed_ || writing_ || !source_) return;
    // Right after a write, what comes next waits a little to go out with
    // whatever follows it.
    const auto due = last_write_ + kStreamWriteInterval;
    if (Clock::now() < due) {
      if (!pump_pending_) {
        pump_pending_ = true;
        if (!timer_armed_ || timer_.expiry() > due) arm_timer(due);
      }
      return;
    }
    pump_pending_ = false;
    auto pulled = source_->pull(kStreamSendQueueBytes);
    if (pulled.pieces.empty()) {
      if (pulled.ended) end_stream();
      return;
    }
    auto pieces = std::make_shared<std::vector<SharedText>>(std::move(pulled.pieces));
    auto sizes = std::make_shared<std::vector<std::string>>();
    std::vector<asio::const_buffer> buffers;
    pieces_to_buffers(*pieces, buffers, *sizes);
    const bool ended = pulled.ended;
    start_write(buffers, [self = shared_from_this(), pieces, sizes, ended](bool ok) mutable {
      // Sent: what was shared is let go at once (a snapshot is not kept).
      pieces->clear();
      if (!ok) return self->close();
      self->last_write_ = Clock::now();
      if (ended) return self->end_stream();
      self->pump();
    });
  }

  void send_idle() {
    if (closed_ || writing_ || !source_ || idle_text_->empty()) return;
    auto sizes = std::make_shared<std::vector<std::string>>();
    std::vector<asio::const_buffer> buffers;
    pieces_to_buffers({idle_text_}, buffers, *sizes);
    start_write(buffers, [self = shared_from_this(), sizes, text = idle_text_](bool ok) {
      if (!ok) return self->close();
      self->last_write_ = Clock::now();
      self->pump();
    });
  }

  void arm_idle() {
    const auto when = last_write_ + idle_interval_;
    if (!timer_armed_ || timer_.expiry() > when) arm_timer(when);
  }

  void end_stream() {
    source_.reset();
    idle_interval_ = std::chrono::milliseconds(0);
    if (!chunked_) {
      keep_alive_ = false;
      return answered();
    }
    start_write(std::vector<asio::const_buffer>{asio::buffer(kLastChunk)}, [self = shared_from_this()](bool ok) {
      if (!ok) return self->close();
      self->answered();
    });
  }

  Impl* owner_;  // outlives its connections, which its I/O context holds
  tcp::socket socket_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request request_;
  std::optional<std::string> form_boundary_;
  bool body_over_limit_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  int version_ = 11;
  bool closed_ = false;
  bool writing_ = false;
  bool chunked_ = true;
  std::shared_ptr<BodySource> source_;
  std::chrono::milliseconds idle_interval_{0};
  SharedText idle_text_;
  bool pump_pending_ = false;
  Clock::time_point last_write_ = Clock::now();
  std::unique_ptr<std::array<char, 4096>> discard_;
};

void Transport::Impl::accept() {
  // Each connection on a strand of its own: its handlers never run at once.
  const tcp::socket::executor_type strand = asio::make_strand(io);
  acceptor.async_accept(strand, [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Transport::Impl::on_accept(error_code ec, tcp::socket socket) {
  if (stopped.load() || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors (or another passing failure): try again shortly
    // rather than spin.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](error_code wait_ec) {
      if (!wait_ec) accept();
    });
    return;
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(this, std::move(socket));
  bool pause = false;
  {
    std::lock_guard lock(mu);
    open.emplace(connection.get(), connection);
    if (open.size() >= kMaxConnections) accepting_paused = pause = true;
  }
  connection->launch();
  if (!pause) accept();
}

void Transport::Impl::connection_closed(Connection* connection) {
  bool resume = false;
  {
    std::lock_guard lock(mu);
    open.erase(connection);
    if (accepting_paused && open.size() < kMaxConnections) {
      accepting_paused = false;
      resume = true;
    }
  }
  if (resume && !stopped.load()) {
    asio::post(acceptor.get_executor(), [this] { accept(); });
  }
}

Transport::Transport(TransportTimeouts timeouts) : impl_(std::make_unique<Impl>(timeouts)) {
  impl_->pool.emplace(kHandlerThreads);
  const std::size_t io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxIoThreads);
  for (std::size_t i = 0; i < io_threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
  }
}

Transport::~Transport() { stop(); }

tl::expected<std::uint16_t, std::string> Transport::listen(const std::string& host, std::uint16_t port,
                                                           TransportHandlers handlers) {
  impl_->handlers = std::move(handlers);
  const std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                    : fmt::format("{}:{}", host, port);
  error_code ec;
  tcp::resolver resolver(impl_->io);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return tl::make_unexpected(std::string("could not resolve to any address"));
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : found) {
    tcp::acceptor& acceptor = impl_->acceptor;
    error_code step;
    acceptor.open(entry.endpoint().protocol(), step);
    if (!step) acceptor.set_option(asio::socket_base::reuse_address(true), step);
    if (!step) acceptor.bind(entry.endpoint(), step);
    if (!step) acceptor.listen(kListenBacklog, step);
    if (step) {
      last_error = step.message();
      error_code ignored;
      acceptor.close(ignored);
      continue;
    }
    const std::uint16_t bound = acceptor.local_endpoint(step).port();
    if (step) return tl::make_unexpected(step.message());
    asio::post(acceptor.get_executor(), [impl = impl_.get()] { impl->accept(); });
    return bound;
  }
  return tl::make_unexpected(last_error);
}

void Transport::after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (impl_->stopped.load()) return;
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, task = std::move(task)](error_code ec) {
    if (!ec) task();
  });
}

std::size_t Transport::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open.size();
}

void Transport::stop() {
  if (impl_->stopped.exchange(true)) return;
  std::promise<void> closed;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get(), &closed] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  std::vector<std::shared_ptr<Impl::Connection>> open;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [raw, weak] : impl_->open) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) connection->close_soon();
  open.clear();
  // Handlers still running post their answers to the I/O threads, which
  // therefore run until the pool is empty.
  impl_->pool.reset();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace server
