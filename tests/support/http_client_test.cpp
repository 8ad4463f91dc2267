/*
 * Exercises the HTTP client over real loopback sockets through its three ways in: a call that
 * returns a whole response, a call that feeds headers and chunks to handlers, and a stream the
 * caller pulls items from. A routed httplib server on its own thread answers most requests, and a
 * one-shot raw socket server stands in where the exact bytes matter. Gates tie server handlers to
 * the test's progress, so a test proves an order of events instead of guessing at delays.
 * Connection reuse is judged by the client port the server saw. Time bounds sit far above the
 * client limits under test and well below the minute the slow routes may last.
 */
#include "support/http_client.hpp"
#include "support/json_pieces.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "poll.hpp"

namespace {

using namespace std::chrono_literals;
using support::HttpErrorKind;
using support::HttpHeaders;
using support::HttpRequest;
using support::StreamEnd;
using Clock = std::chrono::steady_clock;

// Lets a handler wait for the test (or for teardown) without sleeping blind.
class Gate {
 public:
  // Opening is sticky: the flag is not reset, so a wait that starts after this call returns at
  // once.
  void open() {
    {
      // The flag changes under the mutex so that a waiter which has just found it false cannot
      // miss the notification. The inner scope drops the lock first, so a woken thread need not
      // block on it.
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns the flag as it stands at the end: true if the gate opened within the limit, false on
  // timeout. The predicate also absorbs spurious wakeups.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An httplib server on an ephemeral loopback port with the routes the tests use.
class TestServer {
 public:
  // Takes ownership through the base class, so the TLS test can pass in an SSLServer and get the
  // same routes. Routes and port are settled before the thread starts, and so need no lock.
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    add_routes();
    port_ = server_->bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), hence the thread. The socket is already bound, so
    // url() knows the port from here on.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the accept loop, so that both the first request and the destructor's stop() meet a
    // running server.
    EXPECT_TRUE(testing_support::poll_until([this] { return server_->is_running(); })) << "the test server never ran";
  }
  // The gates open before the join because a handler may still be waiting on one: httplib finishes
  // its running handlers before listening ends, so a blocked /slow could hold up teardown for as
  // long as a minute.
  ~TestServer() {
    release.open();
    first_seen.open();
    server_->stop();
    thread_.join();
  }

  // The host is the numeric address because the TLS test's certificate names exactly that. That
  // test is also the one that passes "https" as the scheme.
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The slow and endless routes run for a minute unless released, far
  // longer than any bound the tests put on a client that must stop first.
  Gate release;            // ends /slow
  Gate first_seen;         // the client saw the first chunk of /stream
  // Written on a server thread and read by the test, hence atomic. It is set before the second
  // chunk goes out, so a client that has read the whole body sees its final value. It stays false
  // if the wait for the first chunk timed out.
  std::atomic<bool> stream_acknowledged{false};

 private:
  // Handlers that capture `this` use the gates from server threads, so the object has to outlive
  // them; the join in the destructor sees to that.
  void add_routes() {
    auto& s = *server_;
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
      res.set_content("moved", "text/plain");  // must not leak into the followed response
    });
    // Nothing has to listen for ftp: the tests look at how the client treats the scheme, with and
    // without following.
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/file");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // Which connection a request came over, as the client's port.
    const auto peer = [](const httplib::Request& req, httplib::Response& res) {
      // The body comes last because it may hold spaces itself: ask_peer() splits at the first two
      // only.
      res.set_content(req.method + " " + std::to_string(req.remote_port) + " " + req.body, "text/plain");
    };
    s.Get("/peer", peer);
    s.Post("/peer", peer);
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // The size is matched to the BodyCap test, which sets its limit one byte below it and then
      // exactly at it.
      res.set_content(std::string(10000, 'b'), "text/plain");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // The result is ignored: released or timed out, the route gives the same answer.
      release.wait_for(60s);
      res.set_content("late", "text/plain");
    });
    s.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
        // The offset counts the body bytes written so far: 0 on the first call, 5 on the second.
        // Returning true without done() makes httplib call the provider again.
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        // The second chunk is only written once the client has the first, so
        // a client that buffers the body to the end never gets the ack.
        stream_acknowledged = first_seen.wait_for(testing_support::kPollLimit);
        sink.write("second", 6);
        // Ends the chunked body properly, which lets the client tell a complete response from a
        // cut connection.
        sink.done();
        return true;
      });
    });
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // Taken once for each request and captured by value, since the provider runs after this
      // handler has returned.
      const auto start = Clock::now();
      res.set_chunked_content_provider("text/plain", [start](size_t, httplib::DataSink& sink) {
        if (Clock::now() - start > 60s) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(10ms);
        // The write reports false once the client is gone, and returning that ends the provider,
        // so a stopped client does not keep the route busy for the full minute.
        return sink.write("tick\n", 5);
      });
    });
  }

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// Accepts one connection, records the raw request and answers with canned
// bytes: for what httplib normalises away (header order, reason phrases).
class RawServer {
 public:
  // The zeroed address asks for port 0, so the system picks a free one and getsockname() reads it
  // back. The socket is listening before the constructor returns, so a client may connect at once,
  // even if the thread has not yet reached accept().
  explicit RawServer(std::string response) : response_(std::move(response)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }
  // Joins before closing, as the thread may still be polling the listener. If no client ever
  // connects, that poll gives up after 5 seconds. The thread may already have been joined by
  // request().
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  /// The request as received; waits for the exchange to finish.
  const std::string& request() {
    // The join is what makes the unlocked read of request_ sound: the thread that fills it has
    // ended.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Reads one request to its end, then sends the canned bytes whatever was asked and closes the
  // connection.
  void serve_one() {
    // A bare accept() would hang the test if the client failed before connecting. With the poll,
    // request_ simply stays empty.
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    const int fd = accept(listener_, nullptr, nullptr);
    char buf[4096];
    // npos means the length is not known yet; as the largest value it keeps the loop reading until
    // the header block is complete.
    std::size_t need = std::string::npos;
    while (request_.size() < need) {
      const ssize_t n = read(fd, buf, sizeof buf);
      // Zero is the client closing and a negative value an error; either way what has arrived so
      // far is kept.
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
      const auto end = request_.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        // The match must lie before the blank line, so body text that looks like the header is not
        // taken for it. The search is case-sensitive.
        const auto cl = request_.find("Content-Length: ");
        // Total size is headers, the 4 bytes of the blank line, then the body. With the blank line
        // found at 120 and a Content-Length of 2000, need becomes 120 + 4 + 2000 = 2124. The 16
        // skips the header's name, colon and space, and stoul stops at the line end.
        need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(request_.substr(cl + 16)) : 0);
      }
    }
    (void)!write(fd, response_.data(), response_.size());
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }

  std::string response_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// Sets the URL and leaves the rest at its defaults, which make it a GET without a pool. Tests then
// change the fields they are about.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// A loopback port nobody listens on, kept bound (not listening) while the
// value lives, so no other test's server can take it meanwhile: a connect
// to it is refused.
struct ClosedPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  // Binds to port 0 so the system chooses, and leaves out listen(), which is what makes connects
  // fail.
  ClosedPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close(fd); }
  // A copy would close the same descriptor twice, and the second close could hit a descriptor that
  // had been reused by then.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
};

// Also pins down header lookup: names match in any case, and an absent header is nullopt instead
// of an empty string.
TEST(HttpClient, GetReturnsStatusHeadersAndBody) {
  TestServer server;
  const auto res = support::send(get(server.url("/hello")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->reason, "OK");
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(res->header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(res->header("x-absent"), std::nullopt);
  EXPECT_EQ(res->effective_url, server.url("/hello"));
}

// The canned answer starts with an interim 100 head, which must leave no trace in the result. It
// also carries a reason phrase of its own, padding around a value and a repeated header, which
// have to come back in the order written.
TEST(HttpClient, PostSendsHeadersInOrderAndReadsResponseAsWritten) {
  RawServer server(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 201 Made It\r\n"
      "Z-Last: 1\r\n"
      "Set-Cookie: a=1\r\n"
      "A-First:   spaced  \r\n"
      "Set-Cookie: b=2\r\n"
      "Content-Length: 2\r\n"
      "\r\n"
      "ok");
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/submit");
  // The repeated name and the empty value are deliberate: both must reach the wire, in this order.
  req.headers = {{"Zeta", "1"}, {"Alpha", "2"}, {"X-Empty", ""}, {"Zeta", "3"}};
  req.body = std::string(2000, 'x');
  const auto res = support::send(req);
  ASSERT_TRUE(res) << res.error().message;

  const std::string& raw = server.request();
  // Searching backwards from position 0 can match only there, so this is a prefix test.
  EXPECT_EQ(raw.rfind("POST /submit HTTP/1.1\r\n", 0), 0u) << raw;
  const auto zeta = raw.find("\r\nZeta: 1\r\n");
  const auto alpha = raw.find("\r\nAlpha: 2\r\n");
  const auto empty = raw.find("\r\nX-Empty:\r\n");
  const auto zeta2 = raw.find("\r\nZeta: 3\r\n");
  // Checking the last position is enough. npos is the largest value, so a missing earlier header
  // would break the chain of less-than checks below.
  ASSERT_NE(zeta2, std::string::npos) << raw;
  EXPECT_LT(zeta, alpha);
  EXPECT_LT(alpha, empty);
  EXPECT_LT(empty, zeta2);
  // The client must not add a form content type or an Expect header that the caller did not ask
  // for.
  EXPECT_EQ(raw.find("x-www-form-urlencoded"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Expect:"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 2000), req.body);

  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Made It");
  const HttpHeaders want = {{"Z-Last", "1"}, {"Set-Cookie", "a=1"}, {"A-First", "spaced"},
                            {"Set-Cookie", "b=2"}, {"Content-Length", "2"}};
  EXPECT_EQ(res->headers, want);
  // With a repeated header the lookup gives the first one; the others are found only in the list.
  EXPECT_EQ(res->header("set-cookie"), "a=1");
  EXPECT_EQ(res->body, "ok");
}

// The status line ends right after the code, so the phrase has to come from the client.
TEST(HttpClient, ReasonFallsBackToRegisteredPhrase) {
  RawServer server("HTTP/1.1 429\r\nContent-Length: 0\r\n\r\n");
  const auto res = support::send(get(server.url("/")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->reason, "Too Many Requests");
}

// A received response counts as success whatever its status; error results are kept for requests
// that got no usable answer. The effective URL shows whether a redirect was followed.
TEST(HttpClient, StatusesAndRedirects) {
  TestServer server;
  struct Case {
    const char* name;
    std::string path;
    bool follow;
    int status;
    std::string reason;
    std::string body;
    std::string effective_path;
  };
  const Case cases[] = {
      {"error status is a response", "/missing", false, 404, "Not Found", "nope", "/missing"},
      {"redirect not followed by default", "/redirect", false, 302, "Found", "moved", "/redirect"},
      {"redirect followed when asked", "/redirect", true, 200, "OK", "hello", "/hello"},
      {"redirect to ftp returned when not following", "/to-ftp", false, 302, "Found", "", "/to-ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = get(server.url(c.path));
    req.follow_redirects = c.follow;
    const auto res = support::send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->effective_url, server.url(c.effective_path));
  }
}

// The scheme is checked in two places, on the URL given and on a redirect's target, and the
// message tells which one failed. The unfollowed redirect to ftp, by contrast, is an ordinary
// response in the test above.
TEST(HttpClient, RefusesSchemesOtherThanHttp) {
  TestServer server;
  auto redirected = get(server.url("/to-ftp"));
  redirected.follow_redirects = true;
  const auto res = support::send(redirected);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Other);
  EXPECT_EQ(res.error().message, "redirect to unsupported URL scheme: ftp");

  const auto direct = support::send(get("ftp://127.0.0.1/file"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, HttpErrorKind::Other);
  EXPECT_EQ(direct.error().message, "unsupported URL scheme: ftp");
}

TEST(HttpClient, RejectsMalformedRequestsWithoutSending) {
  struct Case {
    const char* name;
    HttpRequest request;
    std::string message;
  };
  // Applies one change to an otherwise valid request, so each case has a single defect to be
  // rejected for.
  auto with = [](auto change) {
    HttpRequest r = get("http://127.0.0.1:9/");
    change(r);
    return r;
  };
  const Case cases[] = {
      {"bad url", with([](HttpRequest& r) { r.url = "not a url"; }), "invalid URL \"not a url\": Bad scheme"},
      {"method with space", with([](HttpRequest& r) { r.method = "GET /x"; }), "invalid HTTP method \"GET /x\""},
      {"header name", with([](HttpRequest& r) { r.headers = {{"Bad Name", "v"}}; }),
       "invalid header name \"Bad Name\""},
      // The value is left out of the message: it may be a credential.
      {"header injection", with([](HttpRequest& r) { r.headers = {{"Authorization", "k\r\nX-Evil: 1"}}; }),
       "invalid value for header \"Authorization\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = support::send(c.request);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Other);
    EXPECT_EQ(res.error().message, c.message);
  }
}

// The server sends nothing until its gate opens or a minute passes, so an end within 20 seconds
// can only come from the client's own 200 ms limit.
TEST(HttpClient, TotalTimeoutEndsSlowRequest) {
  TestServer server;
  auto req = get(server.url("/slow"));
  req.total_timeout = 200ms;
  const auto start = Clock::now();
  const auto res = support::send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout);
  EXPECT_NE(res.error().message.find("timed out"), std::string::npos) << res.error().message;
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(HttpClient, ClosedPortIsConnectError) {
  const ClosedPort closed;
  const int port = closed.port;
  const auto res = support::send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Connect);
  // The message has to name the port, so that a user can tell which address refused.
  EXPECT_NE(res.error().message.find("port " + std::to_string(port)), std::string::npos) << res.error().message;
}

// The limit is inclusive: 10000 bytes pass a cap of 10000 and fail one of 9999. Going over is an
// error, not a shortened body.
TEST(HttpClient, BodyCap) {
  TestServer server;
  const auto over = support::send(get(server.url("/big")), 9999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpErrorKind::TooLarge);
  EXPECT_EQ(over.error().message, "response body exceeds the limit of 9999 bytes");

  const auto exact = support::send(get(server.url("/big")), 10000);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 10000u);
}

TEST(HttpClient, CancellationAbortsWaitingRequest) {
  TestServer server;
  auto req = get(server.url("/slow"));
  const auto start = Clock::now();
  // Turns true while the request is already waiting on a silent server, so the client must keep
  // asking during the wait and not just before sending.
  req.is_cancelled = [start] { return Clock::now() - start > 150ms; };
  const auto res = support::send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Aborted);
  EXPECT_EQ(res.error().message, "request cancelled");
  EXPECT_LT(Clock::now() - start, 20s);
}

// Builds a self-signed certificate in memory and serves it over TLS; the client must refuse it
// because nothing vouches for its issuer.
TEST(HttpClient, TlsCertificateIsVerified) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows the extension added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now for an hour, so the dates give the client no reason to refuse.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // This points into the certificate, which keeps ownership, so it is not freed on its own. Using
  // it as the issuer too makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  // The name matches, so only the unknown issuer is wrong: a client that
  // checked host names but not the chain would get through.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
  // X509_add_ext() stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(cert, key, EVP_sha256());
  {
    // The enclosing block ends the server, and joins its thread, before the certificate and key
    // are freed.
    TestServer server(std::make_unique<httplib::SSLServer>(cert, key));
    const auto res = support::send(get(server.url("/hello", "https")));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Tls) << res.error().message;
    EXPECT_NE(res.error().message.find("self-signed certificate"), std::string::npos) << res.error().message;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

// What the streaming handlers were given. There is one status for each call of the headers
// handler, so comparing the list checks the number of calls as well as the value.
struct Recorded {
  std::vector<int> statuses;
  std::vector<std::string> chunks;
};

// The returned handler refers to the recorder, which must outlive the transfer. With keep_going
// false it asks the client to stop before the body.
support::HttpHeadersHandler record_headers(Recorded& r, bool keep_going = true) {
  return [&r, keep_going](int status, std::string_view, const HttpHeaders&) {
    r.statuses.push_back(status);
    return keep_going;
  };
}

TEST(HttpClientStreaming, ChunksArriveBeforeTheBodyEnds) {
  TestServer server;
  Recorded r;
  const auto end = support::send_streaming(get(server.url("/stream")), record_headers(r), [&](std::string_view c) {
    EXPECT_EQ(r.statuses.size(), 1u);  // headers come first
    r.chunks.emplace_back(c);
    // Lets the server go on to the second chunk. A client that held the body back would get here
    // too late, and stream_acknowledged would stay false.
    if (c.find("first") != std::string_view::npos) server.first_seen.open();
    return true;
  });
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, StreamEnd::Complete);
  EXPECT_TRUE(server.stream_acknowledged);
  EXPECT_EQ(r.statuses, std::vector<int>{200});
  std::string all;
  // Joined before comparing, since the client may cut the body into different pieces than the
  // server wrote.
  for (const auto& c : r.chunks) all += c;
  EXPECT_EQ(all, "firstsecond");
}

TEST(HttpClientStreaming, HandlerReturningFalseStopsCleanly) {
  TestServer server;
  {
    SCOPED_TRACE("chunk handler");
    Recorded r;
    const auto start = Clock::now();
    const auto end = support::send_streaming(get(server.url("/endless")), record_headers(r), [&](std::string_view c) {
      r.chunks.emplace_back(c);
      return false;
    });
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, StreamEnd::StoppedByCaller);
    // Exactly one chunk: the handler must not be called again after it has returned false,
    // although the server keeps sending.
    EXPECT_EQ(r.chunks.size(), 1u);
    EXPECT_LT(Clock::now() - start, 20s);
  }
  {
    SCOPED_TRACE("headers handler");
    Recorded r;
    // Stopping at the headers must keep the chunk handler from being called at all.
    const auto end = support::send_streaming(get(server.url("/endless")), record_headers(r, false),
                                             [&](std::string_view c) {
                                               r.chunks.emplace_back(c);
                                               return true;
                                             });
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, StreamEnd::StoppedByCaller);
    EXPECT_TRUE(r.chunks.empty());
  }
}

TEST(HttpClientStreaming, HeadersReportedOnceForFinalResponse) {
  TestServer server;
  struct Case {
    const char* name;
    std::string path;
    bool follow;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"followed redirect", "/redirect", true, 200, "hello"},
      {"unfollowed redirect", "/redirect", false, 302, "moved"},
      {"no body", "/empty", false, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = get(server.url(c.path));
    req.follow_redirects = c.follow;
    Recorded r;
    std::string body;
    const auto end = support::send_streaming(req, record_headers(r), [&](std::string_view chunk) {
      body += chunk;
      return true;
    });
    ASSERT_TRUE(end) << end.error().message;
    // A followed redirect must report the final 200 alone, without the 302 before it; a
    // one-element list checks that.
    EXPECT_EQ(r.statuses, std::vector<int>{c.status});
    EXPECT_EQ(body, c.body);
  }
}

// "METHOD port body" as /peer answers it.
struct Peer {
  std::string method;
  // Kept as text, since ports are only compared with each other.
  std::string port;
  std::string body;
};

// For "POST 40312 x=1" the spaces are at 4 and 10, giving "POST", "40312" and "x=1". A GET's
// answer ends in a space and yields an empty body. A failed request is recorded as a test failure
// and gives an empty Peer, so the test goes on.
Peer ask_peer(const HttpRequest& request) {
  const auto res = support::send(request);
  EXPECT_TRUE(res) << res.error().message;
  if (!res) return {};
  const auto first = res->body.find(' ');
  const auto second = res->body.find(' ', first + 1);
  return {res->body.substr(0, first), res->body.substr(first + 1, second - first - 1), res->body.substr(second + 1)};
}

// A body written as it is sent (a model request carrying a tool's answer of
// megabytes) arrives as the whole text would, on a fresh connection and on
// a pooled one, and a request after it carries nothing of it.
TEST(HttpClientPool, ABodyWrittenAsItIsSentArrivesWhole) {
  TestServer server;
  // Each 10-byte unit mixes a two-byte character, a control byte, quotes and a newline, so JSON
  // escaping is at work throughout. The loop ends just past 3 MiB, at 3145730 bytes.
  std::string text;
  while (text.size() < (std::size_t{3} << 20)) text += "é\x01\"line\"\n";
  auto pieces = std::make_shared<support::JsonPieces>();
  *pieces += "{\"output\":";
  pieces->viewed_string(text);
  *pieces += '}';
  // The reference text. The same pieces are sent three times below, so sending them must not use
  // them up.
  const std::string expected = pieces->join();

  const auto pool = std::make_shared<support::ConnectionPool>();
  auto post = get(server.url("/peer"));
  post.method = "POST";
  post.body_source = pieces;
  // The first round has a connection of its own, the second opens one in the pool, and the third
  // finds that one ready to reuse.
  for (const bool pooled : {false, true, true}) {
    SCOPED_TRACE(pooled);
    auto request = post;
    if (pooled) request.connections = pool;
    const Peer answered = ask_peer(request);
    EXPECT_EQ(answered.method, "POST");
    // Compared with == inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of
    // text.
    EXPECT_TRUE(answered.body == expected) << answered.body.size() << " bytes for " << expected.size();
  }
  auto after = get(server.url("/peer"));
  after.connections = pool;
  EXPECT_EQ(ask_peer(after).body, "");
}

TEST(HttpClientPool, RequestsThroughOnePoolShareAConnection) {
  TestServer server;
  const auto pool = std::make_shared<support::ConnectionPool>();
  // The requests are built by copying: `post` takes the pool along from `pooled`, while `plain`
  // stays without one.
  auto plain = get(server.url("/peer"));
  auto pooled = plain;
  pooled.connections = pool;
  auto post = pooled;
  post.method = "POST";
  post.body = "x=1";

  const Peer first = ask_peer(pooled);
  const Peer posted = ask_peer(post);
  // The connection is reused, but nothing of the POST carries over.
  const Peer third = ask_peer(pooled);
  EXPECT_EQ(posted.port, first.port);
  EXPECT_EQ(third.port, first.port);
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.body, "x=1");
  EXPECT_EQ(third.method, "GET");
  EXPECT_EQ(third.body, "");

  // Without a pool every request has a connection of its own.
  const Peer alone = ask_peer(plain);
  const Peer alone_again = ask_peer(plain);
  // The pooled connection is still open and holds its port, so a separate connection must show
  // another.
  EXPECT_NE(alone.port, first.port);
  EXPECT_NE(alone_again.port, alone.port);
}

TEST(HttpClientPool, AStreamStoppedMidBodyLeavesThePoolUsable) {
  TestServer server;
  const auto pool = std::make_shared<support::ConnectionPool>();
  auto pooled = get(server.url("/peer"));
  pooled.connections = pool;
  // Leaves an idle connection in the pool for the endless request to pick up.
  const Peer before = ask_peer(pooled);

  auto endless = get(server.url("/endless"));
  endless.connections = pool;
  // Stops at the first chunk, with more of the body still coming. A later request on that
  // connection would find leftover chunks where its own answer should start.
  const auto end = support::send_streaming(
      endless, [](int, std::string_view, const HttpHeaders&) { return true; }, [](std::string_view) { return false; });
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, StreamEnd::StoppedByCaller);

  // The broken-off connection is not handed out again.
  const Peer after = ask_peer(pooled);
  EXPECT_EQ(after.method, "GET");
  EXPECT_NE(after.port, before.port);
  // The replacement connection is pooled in its turn, so the pool has recovered and not merely
  // stopped reusing.
  EXPECT_EQ(ask_peer(pooled).port, after.port);
}

TEST(HttpClientStreaming, ErrorsAreReportedAsForSend) {
  const ClosedPort closed;
  const auto end = support::send_streaming(
      get("http://127.0.0.1:" + std::to_string(closed.port) + "/"),
      [](int, std::string_view, const HttpHeaders&) { return true; }, [](std::string_view) { return true; });
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, HttpErrorKind::Connect);
}

using support::HttpStream;

// Everything a pulled stream hands out until its end, the body joined.
struct Pulled {
  std::vector<int> statuses;
  std::string body;
  std::optional<support::HttpError> error;
  // Zero if no item came in time or the guard ran out, else one, as pull_all() stops at the first
  // end.
  int ends = 0;
};

// Pulls until the end item. The 20 seconds apply to each item afresh, and the guard bounds a
// stream that keeps producing without ending. An error does not stop the loop, because the stream
// must still deliver its end after it.
Pulled pull_all(HttpStream& stream) {
  Pulled p;
  for (int guard = 0; guard < 100000 && p.ends == 0; ++guard) {
    auto item = stream.next(Clock::now() + 20s);
    if (!item) {
      ADD_FAILURE() << "no item within 20 s";
      break;
    }
    if (auto* head = std::get_if<HttpStream::Head>(&*item)) p.statuses.push_back(head->status);
    if (auto* chunk = std::get_if<HttpStream::Chunk>(&*item)) p.body += chunk->bytes;
    if (auto* error = std::get_if<support::HttpError>(&*item)) p.error = *error;
    if (std::holds_alternative<HttpStream::End>(*item)) ++p.ends;
  }
  return p;
}

TEST(HttpStream, HeadThenTheBodyAsItArrivesThenTheEndForEver) {
  TestServer server;
  auto stream = HttpStream::open(get(server.url("/stream")));
  ASSERT_TRUE(stream) << stream.error().message;
  auto head = stream->next();
  ASSERT_TRUE(head && std::holds_alternative<HttpStream::Head>(*head));
  EXPECT_EQ(std::get<HttpStream::Head>(*head).status, 200);
  // The server writes its second chunk only once this side has the first:
  // a stream that read the body to its end before handing any out would
  // never get it.
  std::string body;
  // Loops because "first" may arrive split over several chunks. Anything other than a chunk here,
  // an early end included, fails the test.
  while (body.find("first") == std::string::npos) {
    auto item = stream->next(Clock::now() + 10s);
    ASSERT_TRUE(item && std::holds_alternative<HttpStream::Chunk>(*item));
    body += std::get<HttpStream::Chunk>(*item).bytes;
  }
  server.first_seen.open();
  const Pulled rest = pull_all(*stream);
  EXPECT_EQ(body + rest.body, "firstsecond");
  EXPECT_TRUE(server.stream_acknowledged);
  EXPECT_FALSE(rest.error);
  for (int i = 0; i < 2; ++i) {
    // A deadline of now leaves no time to wait, so the end must be ready at once, however often it
    // is asked for.
    auto again = stream->next(Clock::now());
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<HttpStream::End>(*again));
  }
}

// An empty result means only that the deadline passed. The request stays in flight, and the later
// pulls still get its status and body.
TEST(HttpStream, ADeadlineEndsTheWaitAndTheStreamGoesOn) {
  TestServer server;
  auto stream = HttpStream::open(get(server.url("/slow")));
  ASSERT_TRUE(stream);
  const auto start = Clock::now();
  EXPECT_FALSE(stream->next(start + 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  // Well before the answer the route holds back for a minute.
  EXPECT_LT(Clock::now() - start, 30s);
  server.release.open();
  const Pulled p = pull_all(*stream);
  EXPECT_EQ(p.statuses, std::vector<int>{200});
  EXPECT_EQ(p.body, "late");
}

// Opening succeeds even when the connection will be refused: failures of the transfer arrive as an
// item, followed by one end. Only a request that is invalid in itself, like the ftp URL at the
// bottom, fails in open().
TEST(HttpStream, FailuresAreTheErrorsOfSendThenTheEnd) {
  TestServer server;
  struct Case {
    const char* name;
    HttpRequest request;
    HttpErrorKind kind;
    // Empty where only the kind of error is checked.
    std::string message;
  };
  auto cancelled = get(server.url("/slow"));
  // Started before the loop, which works because the cancelled case runs first; its 150 ms then
  // begin close to its own request.
  const auto start = Clock::now();
  cancelled.is_cancelled = [start] { return Clock::now() - start > 150ms; };
  auto timed_out = get(server.url("/slow"));
  timed_out.total_timeout = 150ms;
  const ClosedPort closed;
  const Case cases[] = {
      {"cancelled", cancelled, HttpErrorKind::Aborted, "request cancelled"},
      {"timed out", timed_out, HttpErrorKind::Timeout, ""},
      {"refused", get("http://127.0.0.1:" + std::to_string(closed.port) + "/"), HttpErrorKind::Connect, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = HttpStream::open(c.request);
    ASSERT_TRUE(stream);
    const auto began = Clock::now();
    const Pulled p = pull_all(*stream);
    // Well before the answer the route holds back for a minute.
    EXPECT_LT(Clock::now() - began, 30s);
    EXPECT_TRUE(p.statuses.empty());
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->kind, c.kind) << p.error->message;
    if (!c.message.empty()) {
      EXPECT_EQ(p.error->message, c.message);
    }
    EXPECT_EQ(p.ends, 1);
  }
  auto bad = HttpStream::open(get("ftp://127.0.0.1/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unsupported URL scheme: ftp");
}

TEST(HttpStream, ADroppedStreamClosesItsConnectionAndAFinishedOneGivesItBack) {
  TestServer server;
  const auto pool = std::make_shared<support::ConnectionPool>();
  auto pooled = get(server.url("/peer"));
  pooled.connections = pool;
  const Peer before = ask_peer(pooled);
  {
    auto finished = HttpStream::open(pooled);
    ASSERT_TRUE(finished);
    const Pulled p = pull_all(*finished);
    // Cuts "GET 40312 " at the space after the port: the search starts at 4, past "GET ", and
    // finds 9. Equality with the earlier port shows that the stream ran on the pooled connection.
    EXPECT_EQ(p.body.substr(0, p.body.find(' ', 4)), "GET " + before.port);
  }
  auto endless = get(server.url("/endless"));
  endless.connections = pool;
  {
    // Only the head is pulled before the scope ends, so the stream is destroyed with its body
    // still arriving.
    auto dropped = HttpStream::open(endless);
    ASSERT_TRUE(dropped);
    auto head = dropped->next(Clock::now() + 10s);
    ASSERT_TRUE(head && std::holds_alternative<HttpStream::Head>(*head));
  }
  const Peer after = ask_peer(pooled);
  EXPECT_EQ(after.method, "GET");
  // A different port shows that the dropped stream's connection was not put back for reuse.
  EXPECT_NE(after.port, before.port);
}

}  // namespace
