#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/http_status.hpp"
#include "support/net_address.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace support {

namespace {

HttpError make_error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

// curl_global_init is not thread-safe on every build; a function-local static
// runs it exactly once however many threads send their first request at once.
CURLcode global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Idle handles kept beyond this many are closed: a burst of parallel calls
// should not leave a crowd of open sockets behind.
constexpr std::size_t kMaxIdleHandles = 4;

}  // namespace

// Connections are kept open by a curl multi handle (its connection cache),
// for the next transfer it runs; so reusing multi handles is what reuses
// connections. Every transfer, blocking or read bit by bit, runs through a
// multi handle driven from the caller's thread. A multi handle is used by
// one thread at a time, so each request borrows one of its own.
struct ConnectionPool::Idle {
  std::mutex mutex;
  std::vector<std::pair<CURLM*, CURL*>> handles;
};

ConnectionPool::ConnectionPool() : idle_(std::make_unique<Idle>()) {}

ConnectionPool::~ConnectionPool() {
  for (auto [multi, easy] : idle_->handles) {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
}

// The handles of one request: borrowed from the pool and given back when the
// request ends, or fresh ones (closed at the end) without a pool.
class PooledHandle {
 public:
  explicit PooledHandle(ConnectionPool* pool) : pool_(pool) {
    if (pool_) {
      std::lock_guard<std::mutex> lock(pool_->idle_->mutex);
      auto& idle = pool_->idle_->handles;
      if (!idle.empty()) {
        // The most recently used handles hold the connection most likely to
        // be still open.
        std::tie(multi_, easy_) = idle.back();
        idle.pop_back();
        return;
      }
    }
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
  }
  ~PooledHandle() {
    if (multi_ != nullptr && easy_ != nullptr) {
      // A transfer removed before its end has its connection closed, so a
      // broken-off body is never read by the next request.
      curl_multi_remove_handle(multi_, easy_);
      if (pool_) {
        // The options point into the finished request; forget them, keeping
        // the open connections.
        curl_easy_reset(easy_);
        std::lock_guard<std::mutex> lock(pool_->idle_->mutex);
        auto& idle = pool_->idle_->handles;
        if (idle.size() < kMaxIdleHandles) {
          idle.emplace_back(multi_, easy_);
          return;
        }
      }
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  CURL* get() const { return easy_; }
  CURLM* multi() const { return multi_; }

 private:
  ConnectionPool* pool_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

namespace {

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Rejects what curl would pass through to the wire unchecked: a CR or LF in a
// header would let a value smuggle in headers of its own. Values are never
// quoted in the message because they may hold credentials.
std::optional<HttpError> check_request(const HttpRequest& request) {
  if (!is_token(request.method)) {
    return make_error(HttpErrorKind::Other, fmt::format("invalid HTTP method \"{}\"", request.method));
  }
  const auto url = parse_url(request.url);
  if (!url) return make_error(HttpErrorKind::Other, url.error().message);
  if (url->scheme != "http" && url->scheme != "https") {
    return make_error(HttpErrorKind::Other, fmt::format("unsupported URL scheme: {}", url->scheme));
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) {
      return make_error(HttpErrorKind::Other, fmt::format("invalid header name \"{}\"", name));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return make_error(HttpErrorKind::Other, fmt::format("invalid value for header \"{}\"", name));
    }
  }
  return std::nullopt;
}

HttpErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return HttpErrorKind::Network;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Aborted;
    default:
      return HttpErrorKind::Other;
  }
}

bool is_followable_redirect(int status) { return status >= 300 && status < 400 && status != 304; }

// What one transfer has seen so far. Curl reports the head of every response
// on the way (100 Continue, each followed redirect), so a head is only passed
// on once it is known to be the last one.
struct Transfer {
  Transfer(const HttpHeadersHandler& headers_handler, const HttpChunkHandler& chunk_handler, bool follow)
      : on_headers(headers_handler), on_chunk(chunk_handler), follow_redirects(follow) {}

  const HttpHeadersHandler& on_headers;
  const HttpChunkHandler& on_chunk;
  bool follow_redirects;
  const std::function<bool()>* is_cancelled = nullptr;

  int status = 0;
  std::string reason;
  HttpHeaders headers;
  bool head_delivered = false;
  bool stopped = false;
  bool cancelled = false;
  // An address the connection was refused because it is not public; the
  // last one tried when every address of a name was.
  std::optional<std::string> refused_peer;

  bool deliver_head() {
    head_delivered = true;
    if (reason.empty()) reason = std::string(reason_phrase(status));
    if (!on_headers(status, reason, headers)) stopped = true;
    return !stopped;
  }

  // "HTTP/1.1 404 Not Found", or "HTTP/2 404" which has no reason.
  void start_response(std::string_view line) {
    status = 0;
    reason.clear();
    headers.clear();
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = line.substr(sp + 1);
    std::size_t i = 0;
    while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
      status = status * 10 + (rest[i] - '0');
      ++i;
    }
    reason = std::string(trim_blanks(rest.substr(i)));
  }

  // False ends the transfer.
  bool header_line(std::string_view raw) {
    // Trailers after a chunked body are not part of the head the caller saw.
    if (head_delivered) return true;
    const std::string_view line = trim_blanks(raw);
    if (raw.substr(0, 5) == "HTTP/") {
      start_response(line);
      return true;
    }
    if (line.empty()) {
      if (status < 200) return true;
      if (follow_redirects && is_followable_redirect(status) && find_header(headers, "location")) {
        return true;  // curl goes on to the target; the body callback or the end decides
      }
      return deliver_head();
    }
    if ((raw.front() == ' ' || raw.front() == '\t') && !headers.empty()) {
      // Obsolete line folding: the line continues the previous value.
      headers.back().second += ' ';
      headers.back().second += line;
      return true;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                         std::string(trim_blanks(line.substr(colon + 1))));
    return true;
  }

  bool body_chunk(std::string_view chunk) {
    if (!head_delivered && !deliver_head()) return false;
    if (!on_chunk(chunk)) stopped = true;
    return !stopped;
  }
};

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  return t->header_line(std::string_view(data, n)) ? n : 0;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n == 0) return 0;
  return t->body_chunk(std::string_view(data, n)) ? n : 0;
}

int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if ((*t->is_cancelled)()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Called for every socket curl opens, with the address it is about to
// connect to: after name resolution, for each address tried and for each
// redirect's host. Judging the address here, not the name, is what keeps a
// name that resolves differently on the second lookup (DNS rebinding) from
// slipping past.
curl_socket_t open_public_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN || !is_public_address(&address->addr)) {
    t->refused_peer = address_text(&address->addr);
    return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

bool has_header(const HttpRequest& request, std::string_view name) {
  return find_header(request.headers, name).has_value();
}

HeaderList build_header_list(const HttpRequest& request, bool sends_body) {
  curl_slist* list = nullptr;
  const auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's spelling for a header sent with an empty value;
    // "Name:" would remove the header instead.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (sends_body && !has_header(request, "content-type")) {
    add("Content-Type:");  // else curl claims form data
  }
  // curl waits for "100 Continue" before a large body, which some servers and
  // proxies never send; the body goes out at once instead.
  if (sends_body && !has_header(request, "expect")) add("Expect:");
  return HeaderList(list);
}

struct Outcome {
  CURLcode rc = CURLE_OK;
  std::string curl_message;
  std::string effective_url;
};

// Longest wait for the connection between two looks at `is_cancelled` (curl
// asks the progress callback each time the transfer is driven).
constexpr int kLongestWaitMs = 1000;
// The same for a request that can be cancelled: curl slows its progress
// calls down to one a second while nothing arrives, so the transfer's
// driver looks itself, this often, and a cancel ends a silent request at
// once instead of up to a second later.
constexpr int kCancelLookMs = 100;

int longest_wait(const HttpRequest& request) { return request.is_cancelled ? kCancelLookMs : kLongestWaitMs; }

// True, with the transfer marked so, once the caller has cancelled.
bool cancelled_now(const HttpRequest& request, Transfer& transfer) {
  if (!request.is_cancelled || !request.is_cancelled()) return false;
  transfer.cancelled = true;
  return true;
}

// One request in flight on a multi handle of its own, driven by whoever holds
// it. The request and the transfer must outlive it.
class Exchange {
 public:
  static tl::expected<std::unique_ptr<Exchange>, HttpError> start(const HttpRequest& request, Transfer& transfer);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // Taken off the multi handle before the header list and the error buffer
  // it points to go.
  ~Exchange() {
    if (handle_.multi() != nullptr && handle_.get() != nullptr) curl_multi_remove_handle(handle_.multi(), handle_.get());
  }

  /// Moves the transfer on as far as it goes without waiting.
  void perform();
  /// Waits at most `ms` for the connection, or for curl's own next timer.
  void wait(int ms) { curl_multi_poll(handle_.multi(), nullptr, 0, ms, nullptr); }
  bool done() const { return done_; }
  /// Once done.
  const Outcome& outcome() const { return outcome_; }

 private:
  Exchange(const HttpRequest& request, Transfer& transfer) : handle_(request.connections.get()), transfer_(transfer) {}

  static std::size_t read_body(char* out, std::size_t size, std::size_t count, void* data) {
    auto* self = static_cast<Exchange*>(data);
    return self->body_cursor_->read(out, size * count);
  }
  static int rewind_body(void* data, curl_off_t offset, int origin) {
    auto* self = static_cast<Exchange*>(data);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    self->body_cursor_ = self->body_->open();
    return CURL_SEEKFUNC_OK;
  }

  PooledHandle handle_;
  Transfer& transfer_;
  const BodySource* body_ = nullptr;  // the request's, which outlives this
  std::unique_ptr<BodyCursor> body_cursor_;
  char error_text_[CURL_ERROR_SIZE] = {};
  HeaderList header_list_;
  bool done_ = false;
  Outcome outcome_;
};

tl::expected<std::unique_ptr<Exchange>, HttpError> Exchange::start(const HttpRequest& request, Transfer& transfer) {
  if (auto bad = check_request(request)) return tl::make_unexpected(*bad);
  if (const CURLcode rc = global_init(); rc != CURLE_OK) {
    return tl::make_unexpected(
        make_error(HttpErrorKind::Other, fmt::format("curl initialisation failed: {}", curl_easy_strerror(rc))));
  }
  std::unique_ptr<Exchange> exchange(new Exchange(request, transfer));
  if (!exchange->handle_.get() || !exchange->handle_.multi()) {
    return tl::make_unexpected(make_error(HttpErrorKind::Other, "curl_easy_init failed"));
  }
  CURL* h = exchange->handle_.get();

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, exchange->error_text_);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Without this curl would raise SIGALRM for DNS time-outs, which breaks
  // other threads' system calls.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }
  // A proxy's "200 Connection established" is not the server's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.public_peers_only) {
    // A proxy would connect on our behalf to whatever the name resolves to
    // there, out of this check's sight: such a request goes direct. A
    // pooled connection was made under another request's rules.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_public_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  }

  const std::string& body = request.body;
  const bool sends_body = request.body_source || !body.empty() || request.method == "POST";
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body_source) {
    // Read out a slice at a time as curl sends it; a connection that failed
    // under a resent request rewinds it to the start.
    exchange->body_ = request.body_source.get();
    exchange->body_cursor_ = exchange->body_->open();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange->body_->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, exchange.get());
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, rewind_body);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, exchange.get());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  exchange->header_list_ = build_header_list(request, sends_body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, exchange->header_list_.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (request.is_cancelled) {
    transfer.is_cancelled = &request.is_cancelled;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (const CURLMcode rc = curl_multi_add_handle(exchange->handle_.multi(), h); rc != CURLM_OK) {
    return tl::make_unexpected(make_error(HttpErrorKind::Other, curl_multi_strerror(rc)));
  }
  return exchange;
}

void Exchange::perform() {
  if (done_) return;
  int running = 0;
  const CURLMcode mrc = curl_multi_perform(handle_.multi(), &running);
  CURLcode rc = CURLE_OK;
  bool finished = false;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(handle_.multi(), &left)) {
    if (message->msg == CURLMSG_DONE) {
      rc = message->data.result;
      finished = true;
    }
  }
  if (!finished && mrc != CURLM_OK) {
    // The multi handle itself failed (out of memory): the transfer is over.
    rc = CURLE_OUT_OF_MEMORY;
    finished = true;
  }
  if (!finished) return;
  done_ = true;
  CURL* h = handle_.get();
  outcome_.rc = rc;
  outcome_.curl_message = error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(rc);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    outcome_.effective_url = effective;
  }
  // A response with no body (HEAD, 204, an unfollowed redirect) never reached
  // the body callback.
  if (rc == CURLE_OK && !transfer_.head_delivered) transfer_.deliver_head();
}

// Runs the request to its end on this thread.
tl::expected<Outcome, HttpError> perform(const HttpRequest& request, Transfer& transfer) {
  auto exchange = Exchange::start(request, transfer);
  if (!exchange) return tl::make_unexpected(exchange.error());
  for (;;) {
    (*exchange)->perform();
    if ((*exchange)->done()) return (*exchange)->outcome();
    if (cancelled_now(request, transfer)) return Outcome{CURLE_ABORTED_BY_CALLBACK, "request cancelled", {}};
    (*exchange)->wait(longest_wait(request));
  }
}

HttpError transfer_error(const Outcome& outcome, const Transfer& transfer) {
  if (transfer.cancelled) return make_error(HttpErrorKind::Aborted, "request cancelled");
  if (transfer.refused_peer && outcome.rc == CURLE_COULDNT_CONNECT) {
    return make_error(HttpErrorKind::Connect,
                      fmt::format("refused to connect to {}: not a public address", *transfer.refused_peer));
  }
  // The first URL's scheme was checked before sending, so this is a redirect.
  if (outcome.rc == CURLE_UNSUPPORTED_PROTOCOL) {
    if (const auto target = parse_url(outcome.effective_url)) {
      return make_error(HttpErrorKind::Other,
                        fmt::format("redirect to unsupported URL scheme: {}", target->scheme));
    }
  }
  return make_error(kind_of(outcome.rc), outcome.curl_message);
}

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (key.size() == wanted.size() && ascii_lower(key) == wanted) return std::string_view(value);
  }
  return std::nullopt;
}

tl::expected<HttpResponse, HttpError> send(const HttpRequest& request, std::optional<std::size_t> max_body_bytes) {
  HttpResponse response;
  bool too_large = false;
  const HttpHeadersHandler on_headers = [&](int status, std::string_view reason, const HttpHeaders& headers) {
    response.status = status;
    response.reason = std::string(reason);
    response.headers = headers;
    return true;
  };
  const HttpChunkHandler on_chunk = [&](std::string_view chunk) {
    if (max_body_bytes && response.body.size() + chunk.size() > *max_body_bytes) {
      too_large = true;
      return false;
    }
    response.body.append(chunk);
    return true;
  };
  Transfer transfer(on_headers, on_chunk, request.follow_redirects);
  auto outcome = perform(request, transfer);
  if (!outcome) return tl::make_unexpected(outcome.error());
  if (too_large) {
    return tl::make_unexpected(make_error(
        HttpErrorKind::TooLarge, fmt::format("response body exceeds the limit of {} bytes", *max_body_bytes)));
  }
  if (outcome->rc != CURLE_OK) return tl::make_unexpected(transfer_error(*outcome, transfer));
  response.effective_url = std::move(outcome->effective_url);
  return response;
}

tl::expected<StreamEnd, HttpError> send_streaming(const HttpRequest& request,
                                                  const HttpHeadersHandler& on_headers,
                                                  const HttpChunkHandler& on_chunk) {
  Transfer transfer(on_headers, on_chunk, request.follow_redirects);
  auto outcome = perform(request, transfer);
  if (!outcome) return tl::make_unexpected(outcome.error());
  if (transfer.stopped) return StreamEnd::StoppedByCaller;
  if (outcome->rc != CURLE_OK) return tl::make_unexpected(transfer_error(*outcome, transfer));
  return StreamEnd::Complete;
}

struct HttpStream::State {
  explicit State(HttpRequest r)
      : request(std::move(r)),
        on_headers([this](int status, std::string_view reason, const HttpHeaders& headers) {
          items.emplace_back(Head{status, std::string(reason), headers});
          return true;
        }),
        on_chunk([this](std::string_view chunk) {
          // Slices that arrive together are handed out as one.
          if (!items.empty()) {
            if (auto* last = std::get_if<Chunk>(&items.back())) {
              last->bytes.append(chunk);
              return true;
            }
          }
          items.emplace_back(Chunk{std::string(chunk)});
          return true;
        }),
        transfer(on_headers, on_chunk, request.follow_redirects) {}

  HttpRequest request;
  std::deque<Item> items;
  HttpHeadersHandler on_headers;
  HttpChunkHandler on_chunk;
  Transfer transfer;
  std::unique_ptr<Exchange> exchange;
  bool ended = false;  // the end or the failure is queued or handed out
};

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

tl::expected<HttpStream, HttpError> HttpStream::open(HttpRequest request) {
  auto state = std::make_unique<State>(std::move(request));
  auto exchange = Exchange::start(state->request, state->transfer);
  if (!exchange) return tl::make_unexpected(exchange.error());
  state->exchange = std::move(*exchange);
  return HttpStream(std::move(state));
}

std::optional<HttpStream::Item> HttpStream::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
  State& s = *state_;
  for (;;) {
    if (!s.items.empty()) {
      Item item = std::move(s.items.front());
      s.items.pop_front();
      return item;
    }
    if (s.ended) return Item(End{});
    Exchange& exchange = *s.exchange;
    exchange.perform();
    if (exchange.done()) {
      const Outcome& outcome = exchange.outcome();
      if (outcome.rc == CURLE_OK) {
        s.items.emplace_back(End{});
      } else {
        s.items.emplace_back(transfer_error(outcome, s.transfer));
      }
      s.ended = true;
      // The connection goes back to the pool now, not when the stream does.
      s.exchange.reset();
      continue;
    }
    if (!s.items.empty()) continue;
    if (cancelled_now(s.request, s.transfer)) {
      s.items.emplace_back(transfer_error(Outcome{CURLE_ABORTED_BY_CALLBACK, "request cancelled", {}}, s.transfer));
      s.ended = true;
      s.exchange.reset();
      continue;
    }
    int wait_ms = longest_wait(s.request);
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), wait_ms));
    }
    exchange.wait(wait_ms);
  }
}

}  // namespace support
