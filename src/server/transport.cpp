#include "server/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "server/body_budget.hpp"
#include "server/fair_share.hpp"
#include "server/form_reader.hpp"
#include "server/handler_turns.hpp"
#include "server/outside_calls.hpp"
#include "server/request_parser.hpp"
#include "support/http_status.hpp"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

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
// One read of a head, and of a body.
constexpr std::size_t kHeadReadBytes = 4096;
constexpr std::size_t kBodyReadBytes = 16 * 1024;
// One write of an answer: what a write of a large one waits on is then the
// client, and its progress is seen part by part.
constexpr std::size_t kWriteStepBytes = 64 * 1024;
// What a closing connection drops of its client's bytes in one read: none
// of it is copied, so a large step costs a call, not the bytes.
constexpr std::size_t kDiscardStepBytes = 1024 * 1024;

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

// A connection's client until one of its requests shows a key the server
// issued: its address, named as every other per-client limit of the server
// names it (an IPv4 client reaching an IPv6 socket counts as its IPv4
// address, an IPv6 client by its /64 network: one subscriber's addresses are
// one client).
std::string address_client(const tcp::socket& socket) {
  error_code ec;
  auto address = socket.remote_endpoint(ec).address();
  if (ec) return outside_client_for_address("?");  // gone already; an empty name would read as no client at all
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return outside_client_for_address(address.to_string());
}

// A handler's answer, or 500 when it threw: the client is answered either
// way, and the connection closed after the 500 since what the handler left
// behind is unknown.
struct Handled {
  Response response;
  bool failed = false;
};

Handled handle_safely(const TransportHandlers& handlers, Request request) {
  const std::string method = request.method;
  const std::string path = request.path;
  std::string what;
  try {
    return Handled{handlers.handle(std::move(request)), false};
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  fmt::print(stderr, "[server] handler of {} {} failed: {}\n", method, path, what);
  return Handled{error_response(500, "internal server error"), true};
}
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

// One event loop per I/O thread, each run by its thread alone: a
// connection lives on one loop, so its handlers never run at once without
// a strand, and the loops share no queue or lock.
std::vector<std::unique_ptr<asio::io_context>> make_loops() {
  const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxIoThreads);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

struct Transport::Impl {
  Impl(TransportTimeouts t, TransportLimits l)
      : max_connections(l.max_connections > 0 ? l.max_connections : connection_cap(descriptor_limit())),
        address_connections(l.address_connections > 0
                                ? l.address_connections
                                : std::max<std::size_t>(1, max_connections * kAddressConnectionSharePercent / 100)),
        waiting_requests(std::max<std::size_t>(1, l.waiting_requests)), answer_budget(l.answer_bytes), address_answer_budget(l.address_answer_bytes),
        body_budget({l.body_budget, l.address_body_budget}), timeouts(t), loops(make_loops()),
        close_linger_bytes(l.close_linger_bytes), acceptor(loops.front()->get_executor()),
        retry(acceptor.get_executor()) {
    for (auto& loop : loops) {
      work.push_back(asio::make_work_guard(*loop));
      pipelined.push_back(std::make_unique<Pipelined>());
    }
  }

  class Connection;

  // A request parked behind its client's bound on requests waiting for a
  // handler: it goes to the handlers when one of the client's starts.
  struct Parked {
    std::shared_ptr<Connection> connection;
    std::function<void()> task;
  };

  // The connections of one client: its address (IPv6 by its /64) until a
  // request on the connection carries a key the server issued, that tenant
  // from then on. The name is the request's client as the handlers' queue,
  // the body budget and every other share count it.
  struct Client {
    std::string key;
    std::atomic<std::size_t> answer_bytes{0};  // written, not yet taken by the client
    std::unordered_set<Connection*> members;  // guarded by the registry's lock
    std::size_t condemned = 0;                // guarded by the registry's lock
    // Requests given to the handlers' queue that no handler has started
    // yet, and those parked beyond kWaitingRequestsPerClient (their
    // connections read nothing more meanwhile); guarded by the registry's
    // lock.
    std::size_t waiting = 0;
    std::deque<Parked> parked;
  };

  // Declared before the I/O loops: destroying a loop destroys what
  // is still queued on it, connections included, which unregister here.
  std::atomic<bool> stopped{false};
  mutable std::mutex mu;  // the registry, the pause and the condemned below
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients;
  bool accepting_paused = false;
  std::size_t condemned = 0;  // picked to make room, not yet gone
  Connection* newest = nullptr;  // the last admitted: never closed to make room for itself
  const std::size_t max_connections;
  const std::size_t address_connections;  // per client
  const std::size_t waiting_requests;     // waiting for a handler, per client
  const std::size_t answer_budget;          // answer bytes not yet taken, over all
  const std::size_t address_answer_budget;  // and per address
  std::atomic<std::size_t> answer_bytes{0};
  BodyBudget body_budget;

  TransportTimeouts timeouts;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  const std::size_t close_linger_bytes;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::size_t> next_loop{0};
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // accepting again after running out of descriptors, or when full
  TransportHandlers handlers;
  std::optional<HandlerTurns> pool;
  std::vector<std::thread> threads;

  void accept();
  void take_pending(error_code ec);

  // Connections of one loop whose next request already waits in their
  // buffer, answered kPipelinedPerTurn at a time: a connection the network
  // just woke (a newcomer, a read, a written answer) is served before the
  // rest of them, so requests a client pipelines by the hundred don't stand
  // between another client and its loop. Touched only by its loop's thread.
  struct Pipelined {
    std::deque<std::shared_ptr<Connection>> waiting;
    bool turn_posted = false;
  };
  std::vector<std::unique_ptr<Pipelined>> pipelined;  // one per loop, destroyed before them
  void answer_pipelined(std::shared_ptr<Connection> connection);
  void pipelined_turn(std::size_t loop);
  // A connection picked to close, and the moment its phase began if it
  // was picked idle (spared should a request have started on it since).
  struct Victim {
    std::shared_ptr<Connection> connection;
    std::int64_t since;
  };
  // What a connection counts against a bound, 0 when it doesn't.
  using Units = std::function<std::size_t(const Connection&)>;

  void admit(tcp::socket socket);
  bool room_or_pause(bool resuming);
  bool make_room_locked(std::vector<Victim>& victims);
  void hold_client_share_locked(const Client& client, Connection* newcomer, std::vector<Victim>& victims);
  std::shared_ptr<Client> client_locked(const std::string& name);
  void forget_if_unused_locked(const Client& client);
  void queue_handler(const std::shared_ptr<Connection>& connection, Client& client, std::function<void()> task);
  void handler_started(Client& client);
  std::size_t cut_locked(const std::vector<Connection*>& members, const Units& units, const Connection* newcomer,
                         Shortfall shortfall, std::vector<Victim>& victims);
  void hold_answer_bytes(Client& client, const Connection* newcomer);
  void hold_answer_bytes_locked(const std::vector<Connection*>& members, std::size_t bound, std::size_t used,
                                std::string_view asker, const Connection* newcomer, std::vector<Victim>& victims);
  static void evict(const std::vector<Victim>& victims);
  void spare_locked(Connection* connection);
  void connection_closed(Connection* connection);
  bool run_handler(std::string client, std::function<void()> task) {
    return pool && pool->submit(std::move(client), std::move(task));
  }
  std::size_t loop_of(const asio::execution_context& context) const {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (loops[i].get() == &context) return i;
    }
    return 0;
  }
  asio::io_context& some_loop() { return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  // A connection's loop: any but the acceptor's when there are others, so
  // taking newcomers never waits behind busy connections' work.
  asio::io_context& connection_loop() {
    if (loops.size() == 1) return *loops.front();
    return *loops[1 + next_loop.fetch_add(1, std::memory_order_relaxed) % (loops.size() - 1)];
  }
};

// One client connection, on one loop: requests are read one at a time
// (what a client pipelines waits in the buffer and is answered in order),
// each answered before the next is read.
class Transport::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What a connection is doing, as the registry sees it when the server is
  // full: any of them counts to its client and may be closed to make room.
  enum class Phase : std::uint8_t {
    kIdle,     // kept alive between requests, or lingering after its last answer
    kHead,     // its request's head is not complete
    kBody,     // its request's body is arriving; no handler has it yet
    kAnswer,   // an answer, a refusal or a download being written; closable once unread
    kWaiting,  // its request waits in the handlers' queue: the server's delay
    kParked,   // its request waits beyond its client's bound: no progress of its own
    kBusy,     // a handler running, or an answer pending on a turn: being served
    kStream,   // an event stream: its progress the events its client took
  };

  Connection(Impl* owner, tcp::socket socket, std::shared_ptr<Client> client)
      : owner_(std::move(owner)), socket_(std::move(socket)), timer_(socket_.get_executor()),
        client_(std::move(client)), address_client_(client_->key), fd_(socket_.native_handle()),
        loop_(owner_->loop_of(socket_.get_executor().context())) {
    error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string();
  }

  ~Connection() {
    release_body();
    release_answer(answer_charge_);
    owner_->connection_closed(this);
  }

  Client& client() const { return *client_; }

  void launch() {
    // Its phase (a head to come) counts from its accepting, in the order
    // connections were accepted.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->set_deadline(Clock::now() + self->owner_->timeouts.head);
      self->start_request();
    });
  }

  std::size_t loop() const { return loop_; }

  // Its turn among its loop's pipelined requests came.
  void take_pipelined() { start_request(); }

  // From any thread.
  void close_soon() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // Read by the registry under its lock, from any thread. Since: when it
  // went idle, or when its head, body or answer last made progress.
  Phase phase() const { return phase_.load(std::memory_order_relaxed); }
  std::int64_t phase_since() const { return since_.load(std::memory_order_relaxed); }
  // Bytes it received or its client took, recently; its body's progress
  // in the body budget too.
  std::size_t pace(Clock::time_point now) const { return pace_->recent(now); }
  // Bytes it holds for its client: a body's received so far, or an
  // answer's not yet taken.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Whether its client sent a request the server has not read a byte of
  // yet: what waits is the server's delay, not the client's, so it has
  // not had its chance. The descriptor may be closed meanwhile (and even
  // reused); the answer then only decides one ranking wrongly.
  bool request_waiting_unread() const {
    if (!awaiting_request_.load(std::memory_order_relaxed)) return false;
    const int fd = fd_.load(std::memory_order_relaxed);
    int waiting = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
  }
  // Whether it is a newcomer still: no head of its has been read since it
  // was accepted, within the grace a client may take to send one (see
  // hold_client_share_locked).
  bool newcomer(std::int64_t now, std::int64_t grace) const {
    return !head_read_.load(std::memory_order_relaxed) && now - accepted_ < grace;
  }
  bool condemned = false;   // guarded by the registry's lock
  bool registered = true;   // guarded by the registry's lock
  // Whether it closed; from any thread (a handler that was waiting for its
  // turn need not run for a client that is gone).
  bool gone() const { return fd_.load(std::memory_order_relaxed) < 0; }

  // Closes the connection to make room, unless, picked idle, it started a
  // request since (`since`; kAnyProgress: whatever it did); from any
  // thread.
  static constexpr std::int64_t kAnyProgress = -1;
  void evict(std::int64_t since) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), since] {
      if (!self->closed_ && (since == kAnyProgress || self->phase_since() == since)) return self->close();
      std::lock_guard lock(self->owner_->mu);
      self->owner_->spare_locked(self.get());
    });
  }

 private:
  using Executor = tcp::socket::executor_type;

  void set_phase(Phase phase) {
    phase_.store(phase, std::memory_order_relaxed);
    since_.store(now_ticks(), std::memory_order_relaxed);
  }

 public:
  // A handler took its request (on the handler's thread; the I/O thread
  // leaves the connection alone while it waits).
  void handler_took() { set_phase(Phase::kBusy); }
  // Its request is parked behind its client's bound, or left it for the
  // handlers' queue (under the registry's lock).
  void parked(bool parked) { set_phase(parked ? Phase::kParked : Phase::kWaiting); }

 private:
  void made_progress(std::size_t bytes) {
    if (bytes > 0) awaiting_request_.store(false, std::memory_order_relaxed);
    const auto now = Clock::now();
    // A head's bytes are no progress (see cut_locked): it waits since its
    // first, however it trickles.
    if (phase() != Phase::kHead) since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    pace_->add(bytes, now);
  }

  // -- answer bytes not yet taken, charged to the client's address --------

  void charge_answer(std::size_t bytes) {
    answer_charge_ += bytes;
    held_.store(answer_charge_, std::memory_order_relaxed);
    const std::size_t address_total = client_->answer_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    const std::size_t total = owner_->answer_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (address_total > owner_->address_answer_budget || total > owner_->answer_budget) {
      owner_->hold_answer_bytes(*client_, this);
    }
  }
  void release_answer(std::size_t bytes) {
    bytes = std::min(bytes, answer_charge_);
    if (bytes == 0) return;
    answer_charge_ -= bytes;
    held_.store(answer_charge_, std::memory_order_relaxed);
    client_->answer_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    owner_->answer_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  }

  // -- the body's share of the budget -------------------------------------

  void open_body() {
    std::weak_ptr<Connection> weak = weak_from_this();
    auto cut = [weak, executor = socket_.get_executor()](std::uint64_t id) {
      asio::post(executor, [weak, id] {
        if (auto self = weak.lock()) self->cut(id);
      });
    };
    body_id_ = owner_->body_budget.open(client_->key, std::move(cut), pace_, Clock::now());
  }

  bool take_body_bytes(std::size_t bytes) {
    if (body_id_ == 0 || !owner_->body_budget.take(body_id_, bytes, Clock::now())) return false;
    held_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }

  void release_body() {
    if (body_id_ != 0) owner_->body_budget.close(std::exchange(body_id_, 0));
    parser_.drop_body();
    held_.store(answer_charge_, std::memory_order_relaxed);
  }

  // The budget let go of this body to make room for another: it is
  // answered as one refused for the budget, once the pending read is back.
  void cut(std::uint64_t id) {
    if (closed_ || id != body_id_) return;
    body_id_ = 0;
    cut_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }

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
    if (idle_interval_.count() > 0 && !writing_ && (now >= last_write_ + idle_interval_ || now >= probe_due_)) {
      send_idle();
    }
    // An answer just turned unread: its bytes may be what puts its client
    // (or everyone) over the bound for answers not taken.
    if (answer_charge_ > 0 && !unread_noted_ && now >= unread_from()) {
      unread_noted_ = true;
      owner_->hold_answer_bytes(*client_, nullptr);
    }
    Clock::time_point next = deadline_;
    if (answer_charge_ > 0 && !unread_noted_) next = std::min(next, unread_from());
    if (idle_interval_.count() > 0 && !writing_) next = std::min({next, last_write_ + idle_interval_, probe_due_});
    if (pump_pending_ && !writing_) next = std::min(next, last_write_ + kStreamWriteInterval);
    if (next != Clock::time_point::max()) arm_timer(next);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    fd_.store(-1, std::memory_order_relaxed);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    source_.reset();
    release_body();
    release_answer(answer_charge_);
    // Its descriptor is free: it holds no place at the cap, though a
    // request of its own still waiting for a handler keeps the object.
    owner_->connection_closed(this);
  }

  // -- reading ------------------------------------------------------------

  void wait_for_next_request() {
    if (parser_.buffered() > 0) {
      set_phase(Phase::kHead);
      set_deadline(Clock::now() + owner_->timeouts.head);
      return owner_->answer_pipelined(shared_from_this());
    }
    // Idle between requests: a small buffer, and the keep-alive deadline
    // until the next request's first bytes, the head's from then on.
    parser_.shrink_if_empty(kIdleBufferBytes);
    awaiting_request_.store(true, std::memory_order_relaxed);
    set_phase(Phase::kIdle);
    set_deadline(Clock::now() + owner_->timeouts.keep_alive);
    const auto room = parser_.prepare(kIdleBufferBytes);
    socket_.async_read_some(asio::buffer(room.data, room.size), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->close();
      self->parser_.commit(n);
      self->set_phase(Phase::kHead);
      self->made_progress(n);
      self->set_deadline(Clock::now() + self->owner_->timeouts.head);
      self->start_request();
    });
  }

  void start_request() {
    if (closed_) return;
    in_body_ = false;
    // The body is kept only as the server-wide budget grants its bytes.
    parser_.start([this](std::size_t bytes) { return take_body_bytes(bytes); });
    parse_input();
  }

  void parse_input() {
    if (closed_) return;
    if (cut_) return refuse_failure(ParseFailure::kOverBudget);
    switch (parser_.parse()) {
      case RequestParser::State::kNeedMore: return read_input();
      case RequestParser::State::kHead: return on_head();
      case RequestParser::State::kDone: return dispatch();
      case RequestParser::State::kFailed: return refuse_failure(parser_.failure());
    }
  }

  void read_input() {
    const auto room = parser_.prepare(in_body_ ? kBodyReadBytes : kHeadReadBytes);
    socket_.async_read_some(asio::buffer(room.data, room.size), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed_) return;
      // Cut to make room: answered, whatever the read came back with.
      if (self->cut_) return self->parse_input();
      // The client went (mid-request), the deadline passed, or the
      // connection failed: nobody to answer.
      if (ec) return self->close();
      self->parser_.commit(n);
      self->made_progress(n);
      if (self->in_body_) self->body_progressed();
      self->parse_input();
    });
  }

  // Progress moves the body's deadline, never past its whole deadline.
  void body_progressed() {
    set_deadline(std::min(Clock::now() + owner_->timeouts.body_progress, body_deadline_));
  }

  void on_head() {
    if (closed_) return;
    RequestHead head = parser_.take_head();
    keep_alive_ = head.keep_alive;
    version_ = head.version;
    const std::string& target = head.target;
    const auto question = target.find('?');
    request_.method = std::move(head.method);
    request_.path = percent_decode(std::string_view(target).substr(0, question), false);
    request_.query = question == std::string::npos ? std::multimap<std::string, std::string>()
                                                   : parse_query(std::string_view(target).substr(question + 1));
    request_.headers = std::move(head.headers);
    request_.client_address = peer_;
    // The request's client, for every share from here on: what the server
    // verified of its key, else its address.
    HeadVerdict verdict = owner_->handlers.head ? owner_->handlers.head(request_) : HeadVerdict{};
    request_.client = verdict.client.empty() ? address_client_ : std::move(verdict.client);
    // From its first head on it counts to its client's share.
    rejoin(request_.client, !head_read_.exchange(true, std::memory_order_relaxed));
    form_boundary_.reset();
    if (request_.method == "PUT" && owner_->handlers.takes_form && owner_->handlers.takes_form(request_.path)) {
      if (auto type = request_.header("content-type")) form_boundary_ = form_boundary(*type);
    }
    if (head.content_length && *head.content_length > kRequestBodyLimit) return body_over_limit();
    const bool has_body = head.chunked || (head.content_length && *head.content_length > 0);
    if (!has_body) return parse_input();
    // A request refused for what its head says costs its head, not its body.
    if (verdict.answer) return refuse(std::move(*verdict.answer));
    // Still closable for room until a handler has the request.
    set_phase(Phase::kBody);
    open_body();
    in_body_ = true;
    body_deadline_ = Clock::now() + owner_->timeouts.body;
    body_progressed();
    auto expect = request_.header("expect");
    if (expect && iequals(*expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      set_deadline(Clock::now() + owner_->timeouts.write);
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec || self->closed_) return self->close();
        self->body_progressed();
        self->parse_input();
      });
      return;
    }
    parse_input();
  }

  void refuse_failure(ParseFailure failure) {
    switch (failure) {
      case ParseFailure::kHeadTooLarge: return refuse(431, "Request Header Fields Too Large");
      case ParseFailure::kMalformed: return refuse(400, "Bad Request");
      case ParseFailure::kUnsupportedCoding:
        return refuse(501, "Failed to buffer the request body: unsupported transfer encoding");
      case ParseFailure::kBodyTooLarge: return body_over_limit();
      case ParseFailure::kOverBudget: {
        // Refused before more of it is read: the client may try again
        // once the bodies before it are handled.
        Response response = text_response(503, "Failed to buffer the request body: the server is busy");
        response.headers.emplace_back("Retry-After", std::to_string(kBodyBudgetRetryAfter.count()));
        return refuse(std::move(response));
      }
      case ParseFailure::kTruncated:
      case ParseFailure::kNone: return close();
    }
  }

  // More body than the limit: a form's handler learns it as a read error,
  // anything else is refused at once; the rest is never read.
  void body_over_limit() {
    keep_alive_ = false;
    release_body();
    if (form_boundary_) {
      body_over_limit_ = true;
      return dispatch();
    }
    refuse(413, std::string(kBodyTooLarge));
  }

  // A refusal that ends the connection: after a framing error nothing that
  // follows on it can be trusted to start a request.
  void refuse(int status, std::string text) { refuse(text_response(status, std::move(text))); }
  void refuse(Response response) {
    release_body();
    cut_ = false;
    set_phase(Phase::kBusy);
    in_body_ = false;
    keep_alive_ = false;
    head_request_ = false;
    write_response(std::move(response));
  }

  // -- handling -----------------------------------------------------------

  void dispatch() {
    clear_deadline();
    set_phase(Phase::kWaiting);
    held_.store(answer_charge_, std::memory_order_relaxed);
    in_body_ = false;
    // An event stream or a long handler keeps the connection: not a read
    // buffer a large head grew, unless a pipelined request waits in it.
    parser_.shrink_if_empty(kIdleBufferBytes);
    head_request_ = request_.method == "HEAD";
    // The body's bytes stay counted until its handler is done with it.
    auto body = std::make_shared<std::string>(body_over_limit_ ? std::string() : parser_.take_body());
    std::shared_ptr<void> charge;
    if (const std::uint64_t id = std::exchange(body_id_, 0); id != 0) {
      owner_->body_budget.hand_over(id);
      charge = std::shared_ptr<void>(nullptr, [owner = owner_, id](void*) { owner->body_budget.close(id); });
    }
    if (form_boundary_) {
      request_.read_form = buffered_form_reader(body, *form_boundary_, body_over_limit_);
    } else {
      request_.body = std::move(*body);
    }
    body.reset();
    Request request = std::move(request_);
    request_ = Request{};
    body_over_limit_ = false;
    const auto& handlers = owner_->handlers;
    if (handlers.cheap && handlers.cheap(request)) {
      set_phase(Phase::kBusy);
      Handled handled = handle_safely(handlers, std::move(request));
      charge.reset();
      if (handled.failed) keep_alive_ = false;
      write_response(std::move(handled.response));
      return;
    }
    // The connection may be closed for room while its request waits, and
    // is kept (not its descriptor) until the task has run: a handler never
    // runs for a client that is gone, nor writes to a closed socket.
    auto task = [self = shared_from_this(), client = client_, request = std::make_shared<Request>(std::move(request)),
                 charge]() mutable {
      self->owner_->handler_started(*client);
      if (self->gone()) return;
      self->handler_took();
      auto handled = std::make_shared<Handled>(handle_safely(self->owner_->handlers, std::move(*request)));
      request.reset();
      charge.reset();
      asio::post(self->socket_.get_executor(), [self, handled] {
        if (handled->failed) self->keep_alive_ = false;
        self->write_response(std::move(handled->response));
      });
    };
    owner_->queue_handler(shared_from_this(), *client_, std::move(task));
  }

  // Moves the connection to `name`'s connections (a request verified its
  // key), which then hold it to their share; or holds its own client to it
  // once its `first` head made it count there.
  void rejoin(const std::string& name, bool first) {
    if (client_->key == name) {
      if (!first) return;
      std::vector<Victim> victims;
      {
        std::lock_guard lock(owner_->mu);
        owner_->hold_client_share_locked(*client_, this, victims);
      }
      return owner_->evict(victims);
    }
    std::vector<Victim> victims;
    {
      std::lock_guard lock(owner_->mu);
      auto to = owner_->client_locked(name);
      Client& from = *client_;
      from.members.erase(this);
      if (condemned) {
        --from.condemned;
        ++to->condemned;
      }
      if (answer_charge_ > 0) {
        from.answer_bytes.fetch_sub(answer_charge_, std::memory_order_relaxed);
        to->answer_bytes.fetch_add(answer_charge_, std::memory_order_relaxed);
      }
      owner_->forget_if_unused_locked(from);
      to->members.insert(this);
      client_ = std::move(to);
      owner_->hold_client_share_locked(*client_, this, victims);
    }
    owner_->evict(victims);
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
      head += fmt::format("Content-Length: {}\r\n",
                          response.shared_body ? response.shared_body->size() : response.body.size());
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
    // An answer (or a download) is written at its client's pace and may be
    // closed once its client stops taking it; an event stream has its own
    // rules for a client that stops reading.
    set_phase(response.source && response.idle_interval.count() > 0 ? Phase::kStream : Phase::kAnswer);
    const bool streamed = response.source && !head_request_;
    if (streamed && version_ < 11) keep_alive_ = false;
    auto head = std::make_shared<std::string>(response_head(response, streamed));
    if (!streamed) {
      // A shared body is sent as it is, never copied for one client.
      SharedText body = head_request_         ? std::make_shared<const std::string>()
                        : response.shared_body ? std::move(response.shared_body)
                                               : std::make_shared<const std::string>(std::move(response.body));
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
      if (idle_interval_.count() > 0) watch_for_close();
    }
    start_write(std::vector<asio::const_buffer>{asio::buffer(*head)}, [self = shared_from_this(), head](bool ok) {
      if (!ok) return self->close();
      // The head is no reason to hold back the first piece.
      self->last_write_ = Clock::now() - kStreamWriteInterval;
      self->pump();
    });
  }

  // When the answer being written turns unread, if its client takes none
  // of it before then.
  Clock::time_point unread_from() const {
    return Clock::time_point(Clock::duration(phase_since())) + owner_->timeouts.unread_answer;
  }

  // A write with a deadline for its progress; `done` gets whether it went.
  // An answer's bytes are charged to its client until taken.
  template <class Buffers, class Done>
  void start_write(const Buffers& buffers, Done done) {
    writing_ = true;
    set_deadline(Clock::now() + owner_->timeouts.write);
    if (phase() == Phase::kAnswer) {
      made_progress(0);
      unread_noted_ = false;
      charge_answer(asio::buffer_size(buffers));
      const auto due = unread_from();
      if (!timer_armed_ || timer_.expiry() > due) arm_timer(due);
    }
    // Each part the client takes is progress (the answer stays charged
    // whole: it is held until written whole).
    auto taken = [this, counted = std::size_t(0)](const error_code& ec, std::size_t transferred) mutable {
      if (transferred > counted) {
        unread_noted_ = false;
        made_progress(transferred - counted);
        counted = transferred;
      }
      return ec ? std::size_t(0) : kWriteStepBytes;
    };
    asio::async_write(socket_, buffers, std::move(taken),
                      [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) mutable {
                        self->writing_ = false;
                        self->release_answer(self->answer_charge_);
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
    probes_left_ = 0;
    probe_due_ = Clock::time_point::max();
    if (keep_alive_ && !owner_->stopped.load()) return wait_for_next_request();
    linger();
  }

  void linger() {
    // Nothing is in flight any more: room for a new client if need be.
    set_phase(Phase::kIdle);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    set_deadline(Clock::now() + owner_->timeouts.close_linger);
    if (discarded_ < owner_->close_linger_bytes) drain();
  }

  // Drops what the client still sends without reading it: the kernel
  // discards it (MSG_TRUNC), so a body refused from its head costs a few
  // calls, not its bytes. Past kCloseLingerBytes nothing more is taken: the
  // client, if it still sends, is held by its own full window until the
  // linger ends, its answer already delivered.
  void drain() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return self->close();
      const std::size_t step = std::min(kDiscardStepBytes, self->owner_->close_linger_bytes - self->discarded_);
      const ssize_t n = ::recv(self->socket_.native_handle(), nullptr, step, MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->drain();
      // The client closed (or the connection failed): nothing left to wait for.
      if (n <= 0) return self->close();
      self->discarded_ += static_cast<std::size_t>(n);
      if (self->discarded_ >= self->owner_->close_linger_bytes) return;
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
    if (closed_ || !source_) return;
    if (source_->broken()) return close();
    if (writing_) return;
    // Right after a write, what comes next waits a little to go out with
    // whatever follows it.
    const auto due = last_write_ + kStreamWriteInterval;
    if (source_->paced() && Clock::now() < due) {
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
      if (self->source_) self->source_->written();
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
    const bool probe = probes_left_ > 0;
    probe_due_ = Clock::time_point::max();
    start_write(buffers, [self = shared_from_this(), sizes, text = idle_text_, probe](bool ok) {
      if (!ok) return self->close();
      // A closed client's reset may be back already (at once on loopback):
      // then the end was a close, and the stream ends now.
      if (probe && self->reset_by_client()) return self->close();
      self->last_write_ = Clock::now();
      if (probe && --self->probes_left_ > 0) self->probe_due_ = self->last_write_ + kClosedProbeGap;
      self->pump();
    });
  }

  // A stream that can go quiet (it sends keep-alives) would see its client
  // gone only at its next write, up to a keep-alive later, holding the
  // client's stream place meanwhile: the socket is watched instead. Only
  // readiness is watched, nothing read: bytes a client pipelines behind the
  // stream wait for its end. A reset ends the stream at once. The end of
  // the client's sending may be a full close or a half-close, and a client
  // that half-closes after its request still gets its answer: keep-alives
  // are written at once to tell them apart, since a closed peer answers the
  // first with a reset, seen in the connection's state or by the next
  // write failing. The socket stays readable after the end, so it is not
  // watched again. (A download writes as fast as its
  // client drains, so a write fails as soon as its client goes.)
  void watch_for_close() {
    if (watching_ || closed_) return;
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->watching_ = false;
      if (ec || self->closed_ || !self->source_) return;
      char byte = 0;
      const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_for_close();
      if (n < 0) return self->close();
      if (n == 0) self->probe_closed(kClosedProbes);
    });
  }

  // Whether the client reset the connection. A read tells only the end of
  // its sending once that came, so the connection's own state is asked.
  bool reset_by_client() {
    tcp_info info{};
    socklen_t size = sizeof(info);
    return ::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_state == TCP_CLOSE;
  }

  // Writes a keep-alive now, then `probes - 1` more a moment apart, each
  // once no other write is under way (any write would tell as well).
  static constexpr int kClosedProbes = 2;
  void probe_closed(int probes) {
    if (closed_ || !source_ || idle_text_->empty()) return;
    probes_left_ = probes;
    probe_due_ = Clock::now();
    arm_idle();
  }

  void arm_idle() {
    const auto when = std::min(last_write_ + idle_interval_, probe_due_);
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
  std::shared_ptr<Client> client_;
  const std::string address_client_;  // its client before any key is verified
  RequestParser parser_;
  std::uint64_t body_id_ = 0;  // its body's place in the budget, 0 when none
  bool cut_ = false;           // the budget cut its body
  bool in_body_ = false;
  Clock::time_point body_deadline_ = Clock::time_point::max();
  std::atomic<Phase> phase_{Phase::kHead};
  std::atomic<std::int64_t> since_{now_ticks()};
  const std::int64_t accepted_ = now_ticks();
  std::atomic<bool> head_read_{false};  // a head of its named its client
  const std::shared_ptr<Pace> pace_ = std::make_shared<Pace>(Clock::now(), owner_->timeouts.body_pace_window);
  std::atomic<std::size_t> held_{0};
  std::atomic<int> fd_;                         // -1 once closed
  std::atomic<bool> awaiting_request_{true};    // nothing of its next request read yet
  std::size_t answer_charge_ = 0;  // its answer's bytes not yet taken
  bool unread_noted_ = false;      // the registry was told its answer is unread
  Request request_;
  std::string peer_;  // the client's IP address, given to each request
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
  bool watching_ = false;  // a wait for its stream's client to close is pending
  // Keep-alives still to write to tell a closed client from a half-closed
  // one, and when the next is due.
  int probes_left_ = 0;
  Clock::time_point probe_due_ = Clock::time_point::max();
  Clock::time_point last_write_ = Clock::now();
  std::size_t discarded_ = 0;  // of what its client sent after its last answer
  const std::size_t loop_;     // its I/O loop's index
};

void Transport::Impl::answer_pipelined(std::shared_ptr<Connection> connection) {
  const std::size_t loop = connection->loop();
  Pipelined& queue = *pipelined[loop];
  queue.waiting.push_back(std::move(connection));
  if (queue.turn_posted) return;
  queue.turn_posted = true;
  asio::post(*loops[loop], [this, loop] { pipelined_turn(loop); });
}

// Those that come back during a turn (none can at once: an answer's write
// completes later) wait for the next one, behind whatever the loop has
// queued meanwhile.
void Transport::Impl::pipelined_turn(std::size_t loop) {
  Pipelined& queue = *pipelined[loop];
  for (std::size_t n = std::min(kPipelinedPerTurn, queue.waiting.size()); n > 0; --n) {
    auto connection = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    connection->take_pipelined();
  }
  if (queue.waiting.empty()) {
    queue.turn_posted = false;
    return;
  }
  asio::post(*loops[loop], [this, loop] { pipelined_turn(loop); });
}

void Transport::Impl::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) { take_pending(ec); });
}

// The listening socket is ready: takes what is pending (up to a batch),
// making room for each as it comes, then waits again; or pauses when the
// server is full, or after running out of descriptors.
void Transport::Impl::take_pending(error_code ec) {
  if (stopped.load() || !acceptor.is_open()) return;
  for (std::size_t taken = 0; !ec && taken < kAcceptBatch; ++taken) {
    // Connections go to the loops in turn.
    tcp::socket socket(connection_loop());
    acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return accept();
    // A client that gave up while queued: the next one.
    if (ec == asio::error::connection_aborted) {
      ec.clear();
      continue;
    }
    if (ec) break;
    admit(std::move(socket));
    if (!room_or_pause(false)) return;
  }
  if (!ec) return accept();
  // Out of descriptors (or another passing failure): try again shortly
  // rather than spin.
  retry.expires_after(std::chrono::milliseconds(50));
  retry.async_wait([this](error_code wait_ec) {
    if (!wait_ec) accept();
  });
}

void Transport::Impl::admit(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const std::string name = address_client(socket);
  std::shared_ptr<Connection> connection;
  std::vector<Victim> victims;
  {
    std::lock_guard lock(mu);
    auto client = client_locked(name);
    connection = std::make_shared<Connection>(this, std::move(socket), client);
    open.emplace(connection.get(), connection);
    client->members.insert(connection.get());
    newest = connection.get();
    hold_client_share_locked(*client, connection.get(), victims);
  }
  evict(victims);
  connection->launch();
}

// On the acceptor's loop: whether there is room for the next connection
// or room was made; otherwise accepting pauses, and looks again shortly (a
// connection that turns idle can then be closed) until one closes.
bool Transport::Impl::room_or_pause(bool resuming) {
  if (stopped.load() || !acceptor.is_open()) return false;
  std::vector<Victim> victims;
  bool full = false;
  {
    std::lock_guard lock(mu);
    // A close resumed accepting meanwhile.
    if (resuming && !accepting_paused) return false;
    full = make_room_locked(victims);
    accepting_paused = full;
  }
  evict(victims);
  if (!full) return true;
  retry.expires_after(std::chrono::milliseconds(50));
  retry.async_wait([this](error_code wait_ec) {
    if (!wait_ec && room_or_pause(true)) accept();
  });
  return false;
}

// Picks, of `members`, the connections to close for `shortfall` by the one
// ranking (fair_share.hpp), each counting `units` against its bound, whatever
// it holds (a request waiting for a handler, a running handler, an answer
// pending, an event stream): never `newcomer`, nor one picked already (it
// counts as gone). What was freed.
std::size_t Transport::Impl::cut_locked(const std::vector<Connection*>& members, const Units& units,
                                        const Connection* newcomer, Shortfall shortfall,
                                        std::vector<Victim>& victims) {
  const auto now = Clock::now();
  std::vector<Holder> holders;
  std::vector<Connection*> held_by;
  holders.reserve(members.size());
  held_by.reserve(members.size());
  const auto unread_after = std::chrono::duration_cast<Clock::duration>(timeouts.unread_answer).count();
  for (Connection* raw : members) {
    if (raw->condemned) continue;
    const std::size_t held = units(*raw);
    if (held == 0) continue;
    const auto phase = raw->phase();
    const bool idle = phase == Connection::Phase::kIdle;
    // What the kernel took of an answer its client then left unread was
    // never the client's progress; nor is anything of a connection idle,
    // nor the bytes of a head still arriving (a client that means its
    // request sends its head whole: one trickled in a byte at a time would
    // otherwise outrank a request that just came), nor a request parked
    // beyond its client's bound on waiting requests (it waits because its
    // own client sent more than its share of the handlers takes). An event
    // stream's progress is the events its client took.
    // Its own loop may have moved its phase on since `now` was read (the
    // kernel taking more of an answer meanwhile): an answer unread at once
    // is unread still, not ranked by the pace of the kernel's buffering
    // ahead of a connection that sent nothing.
    const bool unread = phase == Connection::Phase::kAnswer &&
                        still_for(now.time_since_epoch().count(), raw->phase_since(), unread_after);
    // A request in the handlers' queue waits for the server, one a handler
    // has or whose answer waits on its turn is being served: some progress,
    // whatever its client moved lately.
    const bool none = idle || unread || phase == Connection::Phase::kHead || phase == Connection::Phase::kParked;
    // (One a handler has goes after one still in the queue.)
    const std::size_t progress = none                                     ? 0
                                 : phase == Connection::Phase::kWaiting ? 1
                                 : phase == Connection::Phase::kBusy    ? 2 + raw->pace(now)
                                                                        : raw->pace(now);
    holders.push_back(
        Holder{raw->client().key, held, progress, raw->held(), raw->phase_since(), idle, raw != newcomer});
    held_by.push_back(raw);
  }
  // A connection whose request waits unread in the kernel is spared like
  // the newcomer (a flood of one-byte requests that were read would
  // otherwise rank above it). Only those picked are looked at: one system
  // call each, not one per connection.
  Cuts cuts = pick_cuts(holders, shortfall);
  for (bool spared = true; spared;) {
    spared = false;
    for (const std::size_t i : cuts.holders) {
      if (!held_by[i]->request_waiting_unread()) continue;
      holders[i].cuttable = false;
      spared = true;
    }
    if (spared) cuts = pick_cuts(holders, shortfall);
  }
  for (const std::size_t i : cuts.holders) {
    Connection* raw = held_by[i];
    auto connection = open[raw].lock();
    if (!connection) continue;  // already on its way out
    connection->condemned = true;
    ++condemned;
    ++connection->client().condemned;
    const bool idle = raw->phase() == Connection::Phase::kIdle;
    victims.push_back({std::move(connection), idle ? raw->phase_since() : Connection::kAnyProgress});
  }
  return cuts.freed;
}

void Transport::Impl::evict(const std::vector<Victim>& victims) {
  for (const auto& victim : victims) victim.connection->evict(victim.since);
}

// Over a bound for answers not taken (`used` of `bound`), `members`' answers
// are closed by the ranking; never `newcomer`, the answer whose bytes were
// just charged. An answer its client is taking ranks by what it takes.
void Transport::Impl::hold_answer_bytes_locked(const std::vector<Connection*>& members, std::size_t bound,
                                               std::size_t used, std::string_view asker, const Connection* newcomer,
                                               std::vector<Victim>& victims) {
  if (used <= bound) return;
  std::size_t room = used - bound;
  // What those already picked hold is as good as gone.
  for (Connection* raw : members) {
    if (raw->condemned && raw->phase() == Connection::Phase::kAnswer) room -= std::min(room, raw->held());
  }
  if (room == 0) return;
  const auto answer = [](const Connection& c) { return c.phase() == Connection::Phase::kAnswer ? c.held() : 0; };
  cut_locked(members, answer, newcomer, Shortfall{bound, room, asker, 0}, victims);
}

void Transport::Impl::hold_answer_bytes(Client& client, const Connection* newcomer) {
  std::vector<Victim> victims;
  {
    std::lock_guard lock(mu);
    // The members are gathered only when their bound is passed, not each
    // time an answer turns unread: one look at every connection per unread
    // answer is what a thousand of them would cost everyone's loops.
    const std::size_t held = client.answer_bytes.load(std::memory_order_relaxed);
    if (held > address_answer_budget) {
      hold_answer_bytes_locked({client.members.begin(), client.members.end()}, address_answer_budget, held,
                               client.key, newcomer, victims);
    }
    const std::size_t total = answer_bytes.load(std::memory_order_relaxed);
    if (total > answer_budget) {
      std::vector<Connection*> everyone;
      everyone.reserve(open.size());
      for (const auto& [raw, weak] : open) everyone.push_back(raw);
      hold_answer_bytes_locked(everyone, answer_budget, total, client.key, newcomer, victims);
    }
  }
  evict(victims);
}

void Transport::Impl::spare_locked(Connection* connection) {
  if (!connection->condemned) return;
  connection->condemned = false;
  --condemned;
  --connection->client().condemned;
}

// Picks connections to close when the open ones (less those already
// picked) are over the cap: a batch where it is small beside the cap, so one
// look serves many admissions. True when no room could be made: the server
// then holds one connection over its cap and accepts no more.
bool Transport::Impl::make_room_locked(std::vector<Victim>& victims) {
  const std::size_t counted = open.size() - std::min(open.size(), condemned);
  if (counted <= max_connections) return false;
  const std::size_t needed = counted - max_connections;
  std::vector<Connection*> members;
  members.reserve(open.size());
  for (const auto& [raw, weak] : open) members.push_back(raw);
  const std::size_t batch = std::min(kEvictionBatch, max_connections / 64);
  const std::string_view asker = newest ? std::string_view(newest->client().key) : std::string_view();
  const auto one = [](const Connection&) { return std::size_t(1); };
  const std::size_t freed =
      cut_locked(members, one, newest, Shortfall{max_connections, std::max(needed, batch), asker, 0}, victims);
  return freed < needed;
}

// A newcomer beyond its client's share of the connections (one accepted,
// or one whose request just showed its tenant's key) closes that client's
// own, by the same ranking (never the newcomer: it has not had its chance
// yet). A connection whose first head is still to come, within the
// newcomer grace, is nobody's yet: it neither counts to its address's share
// nor is closed for it. Else a tenant reconnecting from an address by the
// thousand keeps the address past its share, and another tenant's
// connection from it, not read yet, goes as its oldest head. (At the cap
// it counts like any other: an address of silent connections holding most
// loses its oldest, so accepting never waits on them.) Every connection counts, whatever it holds: requests waiting for a
// handler, answers being written, streams; so a client can't fill the cap
// with requests it pipelines on and on either.
void Transport::Impl::hold_client_share_locked(const Client& client, Connection* newcomer,
                                               std::vector<Victim>& victims) {
  const std::size_t members = client.members.size();
  if (members - std::min(members, client.condemned) <= address_connections) return;
  const auto now = Clock::now().time_since_epoch().count();
  const auto grace = std::chrono::duration_cast<Clock::duration>(timeouts.newcomer).count();
  const auto counted = [now, grace](const Connection& c) { return c.newcomer(now, grace) ? std::size_t(0) : 1; };
  std::size_t held = 0;
  for (const Connection* member : client.members) held += member->condemned ? 0 : counted(*member);
  if (held <= address_connections) return;
  const std::size_t batch = std::min(kEvictionBatch, address_connections / 64);
  cut_locked({client.members.begin(), client.members.end()}, counted, newcomer,
             Shortfall{address_connections, std::max(held - address_connections, batch), client.key, 0}, victims);
}

// A client with no connection and no request waiting is let go of (one
// whose requests still wait is kept, so its bound holds for whoever of it
// comes next).
void Transport::Impl::forget_if_unused_locked(const Client& client) {
  if (!client.members.empty() || client.waiting > 0 || !client.parked.empty()) return;
  const auto it = clients.find(client.key);
  if (it != clients.end() && it->second.get() == &client) clients.erase(it);
}

std::shared_ptr<Transport::Impl::Client> Transport::Impl::client_locked(const std::string& name) {
  auto& client = clients[name];
  if (!client) {
    client = std::make_shared<Client>();
    client->key = name;
  }
  return client;
}

// A client's requests beyond kWaitingRequestsPerClient waiting for a
// handler are parked, their connections reading nothing more: what one
// client sends faster than its share of the handlers takes waits in its
// own connections (which count against its share of the cap), never in
// the handlers' queue ahead of others.
void Transport::Impl::queue_handler(const std::shared_ptr<Connection>& connection, Client& client,
                                    std::function<void()> task) {
  {
    std::lock_guard lock(mu);
    if (client.waiting >= waiting_requests) {
      connection->parked(true);
      client.parked.push_back(Parked{connection, std::move(task)});
      return;
    }
    ++client.waiting;
  }
  if (!run_handler(client.key, std::move(task))) {
    handler_started(client);
    connection->close_soon();
  }
}

// On the handler's thread: one of `client`'s requests left the queue (to
// run, or dropped for a client gone), so its next parked one joins it.
void Transport::Impl::handler_started(Client& client) {
  Parked next;
  {
    std::lock_guard lock(mu);
    if (client.waiting > 0) --client.waiting;
    if (client.parked.empty() || client.waiting >= waiting_requests) return forget_if_unused_locked(client);
    next = std::move(client.parked.front());
    client.parked.pop_front();
    next.connection->parked(false);
    ++client.waiting;
  }
  if (!run_handler(client.key, std::move(next.task))) {
    {
      std::lock_guard lock(mu);
      --client.waiting;
    }
    next.connection->close_soon();
  }
}

void Transport::Impl::connection_closed(Connection* connection) {
  bool resume = false;
  {
    std::lock_guard lock(mu);
    if (!std::exchange(connection->registered, false)) return;
    open.erase(connection);
    if (newest == connection) newest = nullptr;
    spare_locked(connection);
    Client& client = connection->client();
    client.members.erase(connection);
    forget_if_unused_locked(client);
    if (accepting_paused && open.size() - std::min(open.size(), condemned) <= max_connections) {
      accepting_paused = false;
      resume = true;
    }
  }
  if (resume && !stopped.load()) {
    asio::post(acceptor.get_executor(), [this] {
      retry.cancel();
      accept();
    });
  }
}

Transport::Transport(TransportTimeouts timeouts, TransportLimits limits)
    : impl_(std::make_unique<Impl>(timeouts, limits)) {
  impl_->pool.emplace(kHandlerThreads);
  for (auto& loop : impl_->loops) {
    impl_->threads.emplace_back([loop = loop.get()] { loop->run(); });
  }
}

Transport::~Transport() { stop(); }

tl::expected<std::uint16_t, std::string> Transport::listen(const std::string& host, std::uint16_t port,
                                                           TransportHandlers handlers) {
  impl_->handlers = std::move(handlers);
  const std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                    : fmt::format("{}:{}", host, port);
  error_code ec;
  tcp::resolver resolver(*impl_->loops.front());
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
    // Taken in batches: an accept with none pending says so at once.
    if (!step) acceptor.non_blocking(true, step);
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
  auto timer = std::make_shared<asio::steady_timer>(impl_->some_loop(), delay);
  timer->async_wait([timer, task = std::move(task)](error_code ec) {
    if (!ec) task();
  });
}

std::size_t Transport::max_connections() const { return impl_->max_connections; }
std::size_t Transport::buffered_body_bytes() const { return impl_->body_budget.used(); }
std::size_t Transport::unwritten_answer_bytes() const { return impl_->answer_bytes.load(); }

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return descriptor_limit();
}

std::size_t connection_cap(std::size_t descriptors) {
  return descriptors >= 2 * kDescriptorReserve ? descriptors - kDescriptorReserve : descriptors / 2;
}

std::size_t Transport::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open.size();
}

std::size_t Transport::waiting_request_count() const {
  std::lock_guard lock(impl_->mu);
  std::size_t waiting = 0;
  for (const auto& [name, client] : impl_->clients) waiting += client->waiting;
  return waiting;
}

std::size_t Transport::idle_connection_count() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->open.begin(), impl_->open.end(), [](const auto& entry) {
    return entry.first->phase() == Transport::Impl::Connection::Phase::kIdle;
  }));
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
  // Requests parked behind their client's bound never reach a handler now;
  // each holds its connection, which holds its client. Let go of outside
  // the lock (a connection let go of unregisters itself), and once more
  // when the loops are done, for any parked meanwhile.
  const auto drop_parked = [impl = impl_.get()] {
    std::vector<Impl::Parked> parked;
    {
      std::lock_guard lock(impl->mu);
      for (auto& [name, client] : impl->clients) {
        for (auto& entry : client->parked) parked.push_back(std::move(entry));
        client->parked.clear();
      }
    }
  };
  drop_parked();
  // Handlers still running post their answers to the I/O threads, which
  // therefore run until the pool is empty.
  impl_->pool.reset();
  impl_->work.clear();
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
  drop_parked();
  // Connections still waiting for their turn go while their loops exist.
  for (auto& queue : impl_->pipelined) queue->waiting.clear();
}

}  // namespace server
