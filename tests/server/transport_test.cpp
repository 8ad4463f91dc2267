// The transport against hostile and unusual clients, over raw sockets to
// the real listening server.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/transport.hpp"
#include "raw_client.hpp"
#include "server_fixture.hpp"

namespace server_test {
namespace {

using namespace std::chrono_literals;

// `count` chunks of `size` bytes of a JSON-looking body, without the last
// chunk: a client that goes on sending.
std::string chunks(std::size_t count, std::size_t size) {
  std::string out;
  const std::string piece(size, ' ');
  char line[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(line, sizeof(line), "%zx\r\n", size);
    out += line;
    out += piece;
    out += "\r\n";
  }
  return out;
}

// Reads one whole answer with a Content-Length from a kept-alive
// connection; its status, 0 when the connection ended first.
int read_answer(int fd) {
  std::string reply;
  char byte = 0;
  while (reply.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &byte, 1, 0) != 1) return 0;
    reply += byte;
  }
  const auto length = reply.find("Content-Length: ");
  std::size_t left = length == std::string::npos ? 0 : std::stoul(reply.substr(length + 16));
  char buffer[4096];
  while (left > 0) {
    const ssize_t n = ::recv(fd, buffer, std::min(left, sizeof(buffer)), 0);
    if (n <= 0) return 0;
    left -= static_cast<std::size_t>(n);
  }
  return status_of(reply);
}

class TransportTest : public ServerFixture {
 protected:
  server::ServeOptions options() const {
    auto o = ServerFixture::options();
    o.transport_timeouts.head = 300ms;
    o.transport_timeouts.body_progress = 300ms;
    o.transport_timeouts.close_linger = 300ms;
    return o;
  }
  void start() { ServerFixture::start(options()); }
  using ServerFixture::start;
};



struct HostileCase {
  const char* name;
  std::string request;
  int status;  // 0: closed without an answer
  bool hosted = false;
};

TEST_F(TransportTest, HostileRequestsAreRefusedAndTheConnectionClosed) {
  std::string many_lines = "GET /health HTTP/1.1\r\n" + kHost;
  for (int i = 0; i < 150; ++i) many_lines += "X-Line-" + std::to_string(i) + ": a\r\n";
  many_lines += "\r\n";
  const std::string huge_line = "GET /health HTTP/1.1\r\n" + kHost + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  // Over 2 MiB and still coming: the answer must not wait for the end.
  const std::string chunked_flood = "POST /sessions HTTP/1.1\r\n" + kHost +
                                    "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    chunks(40, 64 * 1024);
  const std::string declared_flood = "POST /sessions HTTP/1.1\r\n" + kHost +
                                     "Content-Type: application/json\r\nContent-Length: 3000000\r\n\r\n{";
  const std::vector<HostileCase> cases = {
      {"too many header lines", many_lines, 431},
      {"a header line over the head limit", huge_line, 431},
      {"a chunked body over the limit", chunked_flood, 413},
      // Without the key the route needs, its head settles it: 401 before any
      // of the body is read.
      {"a chunked body over the limit, without a key", chunked_flood, 401, true},
      {"a declared length over the limit, before authentication", declared_flood, 413, true},
      {"Content-Length with Transfer-Encoding",
       "POST /sessions HTTP/1.1\r\n" + kHost + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      {"Transfer-Encoding with Content-Length",
       "POST /sessions HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      {"two differing Content-Lengths",
       "POST /sessions HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\nContent-Length: 2\r\n"
       "Content-Length: 4\r\n\r\n{}{}",
       400},
      {"a transfer coding before chunked",
       "POST /sessions HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       501},
      {"a transfer coding other than chunked",
       "POST /sessions HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n{}",
       501},
      {"a transfer coding other than chunked, before authentication",
       "POST /sessions HTTP/1.1\r\n" + kHost + "Transfer-Encoding: identity\r\n\r\n{}", 501, true},
      {"a malformed chunk size", "POST /sessions HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n", 400},
      {"a head that never ends", "GET /health HTTP/1.1\r\n" + kHost + "X-Slow: a\r\n", 0},
      {"a body that stops coming",
       "POST /sessions HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\"", 0},
  };
  for (const bool hosted_mode : {false, true}) {
    if (hosted_mode) hosted();
    start();
    for (const auto& test : cases) {
      if (test.hosted != hosted_mode) continue;
      SCOPED_TRACE(test.name);
      const Exchange got = exchange(server_->port(), test.request);
      EXPECT_EQ(status_of(got.reply), test.status) << got.reply.substr(0, 200);
      if (test.status == 413) {
        EXPECT_NE(got.reply.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
      }
      EXPECT_TRUE(got.closed);
      EXPECT_LT(got.took, 3s);
    }
    server_.reset();
  }
}

TEST_F(TransportTest, AChunkedUploadOverTheLimitIsAFormThatCannotBeRead) {
  start();
  std::string body = "--XYZ\r\nContent-Disposition: form-data; name=\"skill_md\"; filename=\"SKILL.md\"\r\n\r\n";
  body += std::string(2 * 1024 * 1024 + 10, 'a');
  std::string request = "PUT /v1/skills/big HTTP/1.1\r\n" + kHost +
                        "Content-Type: multipart/form-data; boundary=XYZ\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 60000) {
    const std::string piece = body.substr(at, 60000);
    char line[32];
    std::snprintf(line, sizeof(line), "%zx\r\n", piece.size());
    request += line + piece + "\r\n";
  }
  const Exchange got = exchange(server_->port(), request);
  EXPECT_EQ(status_of(got.reply), 400) << got.reply.substr(0, 300);
  EXPECT_NE(got.reply.find("invalid multipart body: the request body is larger than the limit of 2097152 bytes"),
            std::string::npos)
      << got.reply.substr(0, 300);
  EXPECT_TRUE(got.closed);
}

TEST_F(TransportTest, HeaderValuesAreTakenAsSent) {
  start();
  // Decoded, this would name localhost and pass the local mode's host check.
  const Exchange encoded =
      exchange(server_->port(), "GET /sessions HTTP/1.1\r\nHost: localhost%3a1@evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(encoded.reply), 403) << encoded.reply;
  // The path is still decoded.
  const Exchange path = exchange(server_->port(), "GET /h%65alth HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(path.reply), 200) << path.reply;
}

TEST_F(TransportTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  // A slow handler first (it reads the store), then a cheap one and a 404:
  // each waits for the one before.
  const std::string request = "POST /sessions HTTP/1.1\r\n" + kHost +
                              "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
                              "GET /health HTTP/1.1\r\n" + kHost + "\r\n"
                              "GET /nowhere HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n";
  const Exchange got = exchange(server_->port(), request);
  EXPECT_EQ(statuses_of(got.reply), (std::vector<int>{201, 200, 404})) << got.reply;
  EXPECT_TRUE(got.closed);
}

TEST_F(TransportTest, AHalfClosedClientStillGetsItsAnswer) {
  start();
  const Exchange got = exchange(server_->port(),
                                "POST /sessions HTTP/1.1\r\n" + kHost +
                                    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
                                true);
  EXPECT_EQ(status_of(got.reply), 201) << got.reply;
  EXPECT_NE(got.reply.find("\"session_id\""), std::string::npos) << got.reply;
  EXPECT_TRUE(got.closed);
}

TEST_F(TransportTest, AnIdleConnectionIsClosedAfterTheHeadTimeout) {
  start();
  const int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  const auto started = std::chrono::steady_clock::now();
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ::close(fd);
}

// Sends `request` one byte at a time, each in a segment of its own, and
// reads the answer until the server closes.
Exchange exchange_bytewise(std::uint16_t port, const std::string& request) {
  Exchange out;
  const int fd = connect_to(port);
  if (fd < 0) return out;
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  for (const char c : request) {
    if (!send_all(fd, std::string_view(&c, 1))) break;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    out.reply.append(buffer, static_cast<std::size_t>(n));
  }
  out.closed = true;
  ::close(fd);
  return out;
}

TEST_F(TransportTest, AChunkedBodyArrivingAByteAtATimeIsRead) {
  start();
  // The last chunk split from the line after it is the case the HTTP
  // library mishandles when handed too little at once.
  const std::vector<std::string> bodies = {"2\r\n{}\r\n0\r\n\r\n", "1\r\n{\r\n1;x=y\r\n}\r\n0\r\nX-Trailer: t\r\n\r\n"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const std::string request = "POST /sessions HTTP/1.1\r\n" + kHost +
                                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                body;
    const Exchange got = exchange_bytewise(server_->port(), request);
    EXPECT_EQ(status_of(got.reply), 201) << got.reply;
  }
  // An empty chunked body: its last chunk is the whole body.
  const Exchange empty = exchange_bytewise(
      server_->port(), "GET /health HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(empty.reply), 200) << empty.reply;
}

TEST_F(TransportTest, ABodyTrickledSlowerThanItsDeadlineIsCut) {
  auto o = options();
  o.transport_timeouts.body_progress = 2s;  // each byte is progress enough
  o.transport_timeouts.body = 400ms;
  start(o);
  const int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  const std::string body(1000, ' ');
  ASSERT_TRUE(send_all(fd, "POST /sessions HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n"));
  // One byte at a time, well inside the progress deadline: the server
  // must close before the body is whole.
  std::size_t sent = 0;
  bool closed = false;
  char byte = 0;
  for (; sent < body.size(); ++sent) {
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 || !send_all(fd, body.substr(sent, 1))) {
      closed = true;
      break;
    }
    // The client's pace; a close from the server ends the wait at once.
    pollfd readable{fd, POLLIN, 0};
    (void)::poll(&readable, 1, 20);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, body.size());
  ::close(fd);
}

TEST_F(OwnTransportTest, AHandlerThatThrowsIsAnswered500AndTheConnectionClosed) {
  start({});
  for (const char* path : {"/throw", "/cheap-throw"}) {
    SCOPED_TRACE(path);
    // Kept alive as asked, and a pipelined request behind it: neither
    // may be served on a connection a failed handler left.
    const Exchange got = exchange(port(), std::string("GET ") + path + " HTTP/1.1\r\n" + kHost + "\r\nGET /after HTTP/1.1\r\n" +
                                             kHost + "\r\n");
    EXPECT_EQ(statuses_of(got.reply), std::vector<int>{500}) << got.reply;
    EXPECT_NE(got.reply.find("Connection: close"), std::string::npos) << got.reply;
    EXPECT_TRUE(got.closed);
  }
  // The transport goes on serving.
  EXPECT_EQ(status_of(exchange(port(), "GET /fine HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n").reply), 200);
}

TEST_F(OwnTransportTest, BodiesBeyondTheServerWideBudgetAreRefused503UntilRoomIsFreed) {
  server::TransportLimits limits;
  limits.body_budget = 128 * 1024;
  start(limits);
  const std::size_t declared = 100 * 1024;
  const auto head = [&](const char* path) {
    return std::string("POST ") + path + " HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(declared) +
           "\r\nConnection: close\r\n\r\n";
  };
  // A body stalled after 60 KiB holds those 60 KiB of the budget: less
  // than its client's fair part of it, so it is not cut for another.
  const int stalled = connect_to(port(), "127.0.0.2");
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(send_all(stalled, head("/first") + std::string(60 * 1024, 'a')));
  wait_until([&] { return transport_->buffered_body_bytes() >= 60 * 1024; });
  EXPECT_EQ(transport_->buffered_body_bytes(), 60u * 1024);
  // A whole body no longer fits beside it.
  const Exchange refused = exchange(port(), head("/second") + std::string(declared, 'b'), false, "127.0.0.3");
  EXPECT_EQ(status_of(refused.reply), 503) << refused.reply.substr(0, 300);
  EXPECT_NE(refused.reply.find("Retry-After: "), std::string::npos) << refused.reply.substr(0, 300);
  EXPECT_TRUE(refused.closed);
  // The stalled body ends; once its handler is done its room is free again.
  ASSERT_TRUE(send_all(stalled, std::string(declared - 60 * 1024, 'a')));
  const std::string first = read_reply(stalled);
  EXPECT_EQ(status_of(first), 200) << first;
  ::close(stalled);
  wait_until([&] { return transport_->buffered_body_bytes() == 0; });
  const Exchange third = exchange(port(), head("/third") + std::string(declared, 'c'), false, "127.0.0.3");
  EXPECT_EQ(status_of(third.reply), 200) << third.reply.substr(0, 300);
  EXPECT_NE(third.reply.find("\r\n\r\n" + std::to_string(declared)), std::string::npos);
}

TEST_F(OwnTransportTest, AtTheCapTheConnectionsIdleLongestMakeRoom) {
  server::TransportLimits limits;
  limits.max_connections = 4;
  limits.address_connections = 4;
  start(limits);
  ASSERT_EQ(transport_->max_connections(), 4u);
  // Oldest first: one kept alive after its answer, one whose handler is
  // running, then two that sent nothing yet.
  const int kept = connect_to(port());
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(send_all(kept, "GET /a HTTP/1.1\r\n" + kHost + "\r\n"));
  ASSERT_EQ(status_of(read_reply(kept)), 200);
  const int busy = connect_to(port());
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(send_all(busy, "GET /block HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  wait_blocked(1);
  const int silent_old = connect_to(port());
  const int silent_new = connect_to(port());
  ASSERT_GE(silent_old, 0);
  ASSERT_GE(silent_new, 0);
  wait_until([&] { return transport_->connection_count() == 4; });
  // Its client can read an answer before the server has seen the write
  // end: until then the connection is still answering, not idle.
  ASSERT_TRUE(comes_true([&] { return transport_->idle_connection_count() == 1; }));

  // Over the cap: the kept-alive one goes first, though younger than the
  // busy one, and the newcomer is served. (It asks only once room was
  // made: a newcomer already answered would itself be idle.)
  const int first = connect_to(port());
  ASSERT_GE(first, 0);
  EXPECT_TRUE(closed_by_server(kept));
  EXPECT_TRUE(still_open(silent_old));
  ASSERT_TRUE(send_all(first, "GET /b HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  EXPECT_EQ(status_of(read_reply(first)), 200);
  ::close(first);
  wait_until([&] { return transport_->connection_count() == 3; });

  // Then the unfinished head idle longest; the busy one is never picked.
  const int filler = connect_to(port());
  ASSERT_GE(filler, 0);
  wait_until([&] { return transport_->connection_count() == 4; });
  const int second = connect_to(port());
  ASSERT_GE(second, 0);
  EXPECT_TRUE(closed_by_server(silent_old));
  EXPECT_TRUE(still_open(silent_new));
  EXPECT_TRUE(still_open(filler));
  ASSERT_TRUE(send_all(second, "GET /c HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  EXPECT_EQ(status_of(read_reply(second)), 200);
  ::close(second);
  release();
  EXPECT_EQ(status_of(read_reply(busy)), 200);
  for (const int fd : {kept, busy, silent_old, silent_new, filler}) ::close(fd);
}

TEST_F(OwnTransportTest, AtTheCapNewcomersArrivingTogetherCloseTheIdleNotEachOther) {
  server::TransportLimits limits;
  limits.max_connections = 4;
  limits.address_connections = 100;
  start(limits);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /a HTTP/1.1\r\n" + kHost + "\r\n"));
    ASSERT_EQ(status_of(read_reply(fd)), 200);
    idle.push_back(fd);
  }
  // Its client can read an answer before the server has seen the write
  // end: until then the connection is still busy, not idle.
  wait_until([&] { return transport_->idle_connection_count() == idle.size(); });
  // Four at once, waiting together to be accepted (taken in one go): each
  // makes room by closing a kept-alive one, none another newcomer.
  std::vector<int> newcomers;
  for (int i = 0; i < 4; ++i) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    newcomers.push_back(fd);
  }
  for (const int fd : idle) EXPECT_TRUE(closed_by_server(fd));
  for (const int fd : newcomers) {
    ASSERT_TRUE(send_all(fd, "GET /new HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
    EXPECT_EQ(status_of(read_reply(fd)), 200);
  }
  for (const int fd : idle) ::close(fd);
  for (const int fd : newcomers) ::close(fd);
}

TEST_F(OwnTransportTest, AtTheCapARequestOfAClientWithinItsFairPartIsAnsweredBesideACrowd) {
  server::TransportLimits limits;
  limits.max_connections = 4;
  limits.address_connections = 100;  // only the cap at stake
  start(limits);
  // The cap held by running handlers of another address, and one more
  // admitted past it that sends nothing. (The handlers count to their
  // client like any holder: some of them go to make room.)
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(connect_to(port(), "127.0.0.2"));
    ASSERT_GE(busy.back(), 0);
    ASSERT_TRUE(send_all(busy.back(), "GET /block HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  }
  wait_blocked(4);
  const int silent = connect_to(port());
  ASSERT_GE(silent, 0);
  wait_until([&] { return transport_->connection_count() <= 5; });
  // Then a whole request from a client of its own, and a crowd that sends
  // one byte each. (Whether the request's bytes were read yet decides
  // nothing: a read request has had its chance, so within its client a
  // crowd whose bytes wait unread may outrank it; its client's part is
  // what keeps it.)
  const int request = connect_to(port(), "127.0.0.4");
  ASSERT_GE(request, 0);
  ASSERT_TRUE(send_all(request, "GET /mine HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  std::vector<int> crowd;
  for (int i = 0; i < 60; ++i) {
    crowd.push_back(connect_to(port()));
    ASSERT_GE(crowd.back(), 0);
    ASSERT_TRUE(send_all(crowd.back(), "G"));
  }
  // The crowd's client and the handlers' hold the most: the request is
  // answered, whoever else goes.
  release();
  const std::string reply = read_reply(request);
  EXPECT_EQ(status_of(reply), 200) << reply;
  for (const int fd : busy) ::close(fd);
  for (const int fd : crowd) ::close(fd);
  ::close(silent);
  ::close(request);
}

TEST_F(OwnTransportTest, AtTheCapAHeadTrickledInIsNoProgress) {
  server::TransportLimits limits;
  limits.max_connections = 4;
  limits.address_connections = 100;  // only the cap at stake
  server::TransportTimeouts timeouts;
  timeouts.body_pace_window = std::chrono::hours(1);  // every byte counted, had it counted
  start(limits, timeouts);
  // Three kept-alive connections start their next heads (the server has
  // read a byte of each once none is idle) and trickle on; then one that
  // has sent nothing yet. A newcomer at the cap: a trickler goes, not the
  // one that just came.
  std::vector<pollfd> tricklers;
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /first HTTP/1.1\r\n" + kHost + "\r\n"));
    ASSERT_EQ(read_answer(fd), 200);
    tricklers.push_back({fd, POLLIN, 0});
  }
  wait_until([&] { return transport_->idle_connection_count() == 3; });
  for (const auto& trickler : tricklers) ASSERT_TRUE(send_all(trickler.fd, "G"));
  wait_until([&] { return transport_->idle_connection_count() == 0; });
  for (const auto& trickler : tricklers) ASSERT_TRUE(send_all(trickler.fd, "ET"));
  const int quiet = connect_to(port());
  ASSERT_GE(quiet, 0);
  wait_until([&] { return transport_->connection_count() == 4; });
  const int newcomer = connect_to(port());
  ASSERT_GE(newcomer, 0);
  ASSERT_EQ(::poll(tricklers.data(), tricklers.size(), 60'000), 1);
  EXPECT_TRUE(still_open(quiet));
  ASSERT_TRUE(send_all(quiet, "GET /quiet HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  EXPECT_EQ(status_of(read_reply(quiet)), 200);
  for (const auto& trickler : tricklers) ::close(trickler.fd);
  ::close(quiet);
  ::close(newcomer);
}

TEST_F(OwnTransportTest, OneByteBodiesLeaveTheBudgetToAnotherClientsBody) {
  server::TransportLimits limits;
  limits.body_budget = 64 * 1024;
  limits.address_connections = 400;  // whatever this machine's descriptor limit makes the cap
  start(limits);
  // Each holds the one byte it sent, not room for what it announced.
  std::vector<int> holders;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, body_head("/hold", 60 * 1024) + "a"));
    holders.push_back(fd);
  }
  wait_until([&] { return transport_->buffered_body_bytes() >= 200; });
  EXPECT_EQ(transport_->buffered_body_bytes(), 200u);
  const Exchange other = exchange(port(), body_head("/other", 1024, true) + std::string(1024, 'b'));
  EXPECT_EQ(status_of(other.reply), 200) << other.reply.substr(0, 300);
  EXPECT_NE(other.reply.find("\r\n\r\n1024"), std::string::npos) << other.reply.substr(0, 300);
  for (const int fd : holders) {
    EXPECT_TRUE(still_open(fd));
    ::close(fd);
  }
}

TEST_F(OwnTransportTest, AStalledBodyIsCutToAdmitANewcomer) {
  server::TransportLimits limits;
  limits.body_budget = 128 * 1024;
  server::TransportTimeouts timeouts;
  timeouts.body_pace_window = std::chrono::milliseconds(0);  // every body's pace known at once
  start(limits, timeouts);
  // Two bodies stall, the older holding more: 90 KiB of the 128.
  const int older = connect_to(port(), "127.0.0.2");
  ASSERT_GE(older, 0);
  ASSERT_TRUE(send_all(older, body_head("/older", 100 * 1024) + std::string(60 * 1024, 'a')));
  wait_until([&] { return transport_->buffered_body_bytes() >= 60 * 1024; });
  const int younger = connect_to(port(), "127.0.0.3");
  ASSERT_GE(younger, 0);
  ASSERT_TRUE(send_all(younger, body_head("/younger", 100 * 1024) + std::string(30 * 1024, 'b')));
  wait_until([&] { return transport_->buffered_body_bytes() >= 90 * 1024; });
  // A newcomer's whole 60 KiB doesn't fit beside them: the one holding
  // the most for longest is cut, not the newcomer refused.
  const Exchange newcomer = exchange(port(), body_head("/newcomer", 60 * 1024, true) + std::string(60 * 1024, 'c'));
  EXPECT_EQ(status_of(newcomer.reply), 200) << newcomer.reply.substr(0, 300);
  EXPECT_NE(newcomer.reply.find("\r\n\r\n" + std::to_string(60 * 1024)), std::string::npos);
  const std::string cut = read_reply(older);
  EXPECT_EQ(status_of(cut), 503) << cut;
  EXPECT_NE(cut.find("Retry-After: "), std::string::npos) << cut;
  EXPECT_TRUE(closed_by_server(older));
  // The other one was spared and may finish.
  EXPECT_TRUE(still_open(younger));
  ASSERT_TRUE(send_all(younger, std::string(70 * 1024, 'b')));
  EXPECT_EQ(status_of(read_reply(younger)), 200);
  ::close(older);
  ::close(younger);
}

TEST_F(OwnTransportTest, OneAddressHoldsAtMostItsShareOfTheBudgetHoweverYoungItsBodies) {
  // Sixteen bodies of one client, each a byte short of 2 MiB, fill its
  // address's share; another client behind the same address then posts,
  // again and again, while the first sends each cut body again at once.
  // However young the bodies (their pace known or not), one of them is cut
  // each time and the other client is answered.
  const std::chrono::milliseconds windows[] = {std::chrono::milliseconds(0), std::chrono::hours(1)};
  constexpr std::size_t kWhole = 2 * 1024 * 1024;
  constexpr int kHolders = 16;
  constexpr int kRounds = 4;
  const std::string held(kWhole - 1, 'a');
  const std::string small(1024, 'b');
  for (const auto window : windows) {
    SCOPED_TRACE(window.count());
    server::TransportTimeouts timeouts;
    timeouts.body_pace_window = window;
    timeouts.body_progress = timeouts.body = std::chrono::hours(1);  // the holders' slowness is not at stake
    start({}, timeouts);  // the budget and the share as served
    const auto hold = [&] {
      const int fd = connect_to(port(), "127.0.0.2");
      EXPECT_GE(fd, 0);
      EXPECT_TRUE(send_all(fd, body_head("/held", kWhole) + held));
      return fd;
    };
    std::vector<int> holders;
    for (int i = 0; i < kHolders; ++i) holders.push_back(hold());
    ASSERT_TRUE(comes_true([&] { return transport_->buffered_body_bytes() >= kHolders * held.size(); }));
    ASSERT_EQ(transport_->buffered_body_bytes(), kHolders * held.size());

    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const Exchange same = exchange(port(), body_head("/same", small.size(), true) + small, false, "127.0.0.2");
      EXPECT_EQ(status_of(same.reply), 200) << same.reply.substr(0, 300);
      EXPECT_NE(same.reply.find("\r\n\r\n1024"), std::string::npos) << same.reply.substr(0, 300);
      // Exactly one holder was cut, answered 503 with Retry-After; it
      // sends its body again at once.
      std::vector<pollfd> watched;
      for (const int fd : holders) watched.push_back({fd, POLLIN, 0});
      ASSERT_GT(::poll(watched.data(), watched.size(), 60'000), 0);
      int cut = 0;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if ((watched[i].revents & POLLIN) == 0) continue;
        ++cut;
        const std::string reply = read_reply(holders[i]);
        EXPECT_EQ(status_of(reply), 503) << reply;
        EXPECT_NE(reply.find("Retry-After: "), std::string::npos) << reply;
        ::close(holders[i]);
        holders[i] = hold();
      }
      EXPECT_EQ(cut, 1);
      ASSERT_TRUE(comes_true([&] { return transport_->buffered_body_bytes() == kHolders * held.size(); }));
    }
    // Another address is never held back by this one's share.
    const Exchange other = exchange(port(), body_head("/other", small.size(), true) + small, false, "127.0.0.3");
    EXPECT_EQ(status_of(other.reply), 200) << other.reply.substr(0, 300);
    for (const int fd : holders) ::close(fd);
    transport_->stop();
    transport_.reset();
  }
}

TEST_F(OwnTransportTest, AtTheCapABodyWithNoHandlerYetIsClosedBeforeABusyConnection) {
  server::TransportLimits limits;
  limits.max_connections = 3;
  limits.address_connections = 3;
  server::TransportTimeouts timeouts;
  timeouts.body_pace_window = std::chrono::milliseconds(0);  // progress not told apart: the one holding more goes
  start(limits, timeouts);
  // Oldest first: a handler running, a body that holds its first byte, and
  // a third one, silent.
  const int busy = connect_to(port());
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(send_all(busy, "GET /block HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  wait_blocked(1);
  const int body = connect_to(port());
  ASSERT_GE(body, 0);
  ASSERT_TRUE(send_all(body, body_head("/slow", 1000) + "a"));
  wait_until([&] { return transport_->buffered_body_bytes() >= 1; });
  const int silent = connect_to(port());
  ASSERT_GE(silent, 0);
  wait_until([&] { return transport_->connection_count() == 3; });
  // Of those without a handler, the body holds more.
  const int newcomer = connect_to(port());
  ASSERT_GE(newcomer, 0);
  EXPECT_TRUE(closed_by_server(body));
  EXPECT_TRUE(still_open(silent));
  EXPECT_TRUE(still_open(busy));
  ASSERT_TRUE(send_all(newcomer, "GET /new HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  EXPECT_EQ(status_of(read_reply(newcomer)), 200);
  release();
  EXPECT_EQ(status_of(read_reply(busy)), 200);
  for (const int fd : {busy, body, silent, newcomer}) ::close(fd);
}

TEST_F(OwnTransportTest, OneAddressHoldsAtMostItsShareOfTheCapWhateverItsConnectionsHold) {
  server::TransportLimits limits;
  limits.max_connections = 10;
  limits.address_connections = 3;
  server::TransportTimeouts timeouts;
  timeouts.newcomer = 0ms;  // the silent ones stand for those past their grace
  start(limits, timeouts);
  // A handler running counts against its address's share like any other
  // connection; being served, it has made more progress than a silent one.
  const int busy = connect_to(port(), "127.0.0.2");
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(send_all(busy, "GET /block HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  wait_blocked(1);
  const int first = connect_to(port(), "127.0.0.2");
  ASSERT_GE(first, 0);
  wait_until([&] { return transport_->connection_count() == 2; });
  const int second = connect_to(port(), "127.0.0.2");
  const int other = connect_to(port(), "127.0.0.3");
  ASSERT_GE(second, 0);
  ASSERT_GE(other, 0);
  wait_until([&] { return transport_->connection_count() == 4; });
  EXPECT_TRUE(still_open(first));
  // A fourth from the same address: its silent oldest goes, though the
  // server is far from its cap; the running handler stays.
  const int third = connect_to(port(), "127.0.0.2");
  ASSERT_GE(third, 0);
  EXPECT_TRUE(closed_by_server(first));
  for (const int fd : {second, other, busy}) EXPECT_TRUE(still_open(fd));
  ASSERT_TRUE(send_all(third, "GET /third HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  EXPECT_EQ(status_of(read_reply(third)), 200);
  release();
  EXPECT_EQ(status_of(read_reply(busy)), 200);
  for (const int fd : {busy, first, second, other, third}) ::close(fd);
}

// A client's requests beyond its bound of waiting ones are read and parked
// on their connections, never put in the handlers' queue: however many it
// sends while its handlers are busy, the queue holds its bound of them, and
// each parked one runs once a handler takes the one before it.
TEST_F(OwnTransportTest, RequestsBeyondTheWaitingBoundAreParkedOnTheirConnections) {
  server::TransportLimits limits;
  limits.address_connections = 100;  // only the waiting bound at stake
  limits.waiting_requests = 3;
  start(limits);
  const int share = static_cast<int>(server::kHandlerThreads / 4);
  std::vector<int> fds;
  for (int i = 0; i < share; ++i) {
    fds.push_back(connect_to(port(), "127.0.0.2"));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(send_all(fds.back(), "GET /block HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  }
  wait_blocked(share);
  constexpr int kMore = 10;
  const std::string body(1000, 'b');
  for (int i = 0; i < kMore; ++i) {
    fds.push_back(connect_to(port(), "127.0.0.2"));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(send_all(fds.back(), "POST /more HTTP/1.1\r\n" + kHost +
                                         "Content-Length: 1000\r\nConnection: close\r\n\r\n" + body));
  }
  // Every one of them read, body and all: queued or parked.
  wait_until([&] { return transport_->buffered_body_bytes() >= kMore * body.size(); });
  EXPECT_EQ(transport_->waiting_request_count(), limits.waiting_requests);
  release();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    EXPECT_EQ(status_of(read_reply(fds[i])), 200) << i;
    ::close(fds[i]);
  }
}

// A request waiting for a handler counts to its client at the cap and may
// be closed like any connection (after those its handlers have); its
// handler then never runs, nor writes to the closed connection.
TEST_F(OwnTransportTest, AtTheCapARequestWaitingForAHandlerIsClosedAndNeverHandled) {
  server::TransportLimits limits;
  limits.max_connections = 24;
  limits.address_connections = 100;  // only the cap at stake
  limits.waiting_requests = 100;     // all in the handlers' queue, none parked
  start(limits);
  // One client: its share of the handler threads blocked, four more
  // requests waiting for one.
  const int share = static_cast<int>(server::kHandlerThreads / 4);
  std::vector<int> waiting;
  for (int i = 0; i < share + 4; ++i) {
    waiting.push_back(connect_to(port(), "127.0.0.2"));
    ASSERT_GE(waiting.back(), 0);
    ASSERT_TRUE(send_all(waiting.back(), "GET /block HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  }
  wait_blocked(share);
  wait_until([&] { return transport_->waiting_request_count() == 4; });
  // Another client fills the cap and goes past it four times.
  std::vector<int> other;
  for (std::size_t i = waiting.size(); i < limits.max_connections + 4; ++i) {
    other.push_back(connect_to(port(), "127.0.0.3"));
    ASSERT_GE(other.back(), 0);
  }
  // Four of the first client's go (the server ends them while their
  // handlers are still blocked).
  const auto ended = [&] {
    int n = 0;
    char byte = 0;
    for (const int fd : waiting) n += ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? 1 : 0;
    return n;
  };
  wait_until([&] { return ended() == 4; });
  for (const int fd : other) EXPECT_TRUE(still_open(fd));
  release();
  int answered = 0;
  int closed = 0;
  for (const int fd : waiting) {
    const int status = status_of(read_reply(fd));
    answered += status == 200 ? 1 : 0;
    closed += status == 0 ? 1 : 0;
  }
  EXPECT_EQ(answered, share);
  EXPECT_EQ(closed, 4);
  // Every handler has run once the transport stops: none for those closed.
  transport_->stop();
  std::lock_guard lock(mu_);
  EXPECT_EQ(blocked_, share);
  for (const int fd : waiting) ::close(fd);
  for (const int fd : other) ::close(fd);
}

TEST_F(OwnTransportTest, AnswersNobodyReadsLeaveTheCapToAnotherClient) {
  server::TransportLimits limits;
  limits.max_connections = 8;
  limits.address_connections = 100;
  limits.answer_bytes = limits.address_answer_bytes = std::size_t(1) << 40;  // only the cap at stake
  server::TransportTimeouts timeouts;
  timeouts.unread_answer = 0ms;  // unread as soon as the client leaves it
  start(limits, timeouts);
  // More connections than the cap, each with requests pipelined behind an
  // answer it never reads; those past the cap wait to be accepted.
  std::string pipelined;
  for (int i = 0; i < 3; ++i) pipelined += kBigRequest;
  std::vector<int> unread;
  for (int i = 0; i < 8; ++i) {
    const int fd = open_unread(port(), "127.0.0.2", pipelined);
    ASSERT_GE(fd, 0);
    unread.push_back(fd);
  }
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    const int fd = connect_to(port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, pipelined));
    waiting.push_back(fd);
  }
  // Another client is served: a plain request and a body.
  const Exchange plain = exchange(port(), "GET /fine HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", false,
                                  "127.0.0.3");
  EXPECT_EQ(status_of(plain.reply), 200) << plain.reply.substr(0, 200);
  const Exchange post = exchange(port(), body_head("/post", 5, true) + "hello", false, "127.0.0.3");
  EXPECT_EQ(status_of(post.reply), 200) << post.reply.substr(0, 200);
  EXPECT_NE(post.reply.find("\r\n\r\n5"), std::string::npos) << post.reply.substr(0, 200);
  for (const int fd : unread) ::close(fd);
  for (const int fd : waiting) ::close(fd);
}

TEST_F(OwnTransportTest, AtTheCapSeveralAddressesPipeliningUnreadAnswersCutNoneOfAnotherClients) {
  server::TransportLimits limits;
  limits.max_connections = 32;
  limits.address_connections = 100;  // only the cap at stake
  limits.answer_bytes = limits.address_answer_bytes = std::size_t(1) << 40;
  server::TransportTimeouts timeouts;
  timeouts.write = std::chrono::hours(1);  // the unread answers' slowness is not at stake
  start(limits, timeouts);
  // Five addresses each fill more than their fair part of the cap with
  // answers they don't read (their ages as they come: no age spares them),
  // another request pipelined behind each.
  const char* const attackers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  std::vector<int> unread;
  for (int i = 0; i < 40; ++i) {
    const int fd = open_unread(port(), attackers[i % 5], kBigRequest + kBigRequest);
    if (fd >= 0) unread.push_back(fd);  // one cut before its answer began is one of theirs
  }
  ASSERT_TRUE(comes_true([&] { return transport_->connection_count() >= limits.max_connections; }));
  // Another client, on fresh connections and on one kept alive between its
  // requests (idle: the first to go by any rule of idleness), is answered
  // every time: it holds less than its fair part, so nothing of it is cut.
  int kept = connect_to(port(), "127.0.0.7");
  ASSERT_GE(kept, 0);
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    const Exchange fresh =
        exchange(port(), "GET /fresh HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", false, "127.0.0.7");
    failed += status_of(fresh.reply) == 200 ? 0 : 1;
    const Exchange post = exchange(port(), body_head("/post", 5, true) + "hello", false, "127.0.0.7");
    failed += status_of(post.reply) == 200 ? 0 : 1;
    if (send_all(kept, "GET /kept HTTP/1.1\r\n" + kHost + "\r\n") && read_answer(kept) == 200) continue;
    ++failed;
    ::close(kept);  // closed to make room: a new one, as its client would
    kept = connect_to(port(), "127.0.0.7");
    ASSERT_GE(kept, 0);
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(still_open(kept));
  ::close(kept);
  for (const int fd : unread) ::close(fd);
}

// Reads one whole answer with a Content-Length from a kept-alive
// connection: its body, or "gone" when the connection ended first.
std::string answer_body(int fd) {
  std::string reply;
  char byte = 0;
  while (reply.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &byte, 1, 0) != 1) return "gone";
    reply += byte;
  }
  const auto length = reply.find("Content-Length: ");
  std::string body(length == std::string::npos ? 0 : std::stoul(reply.substr(length + 16)), '\0');
  for (std::size_t got = 0; got < body.size();) {
    const ssize_t n = ::recv(fd, body.data() + got, body.size() - got, 0);
    if (n <= 0) return "gone";
    got += static_cast<std::size_t>(n);
  }
  return body;
}

// Connections pipelining many requests each, leaving their answers unread
// meanwhile, wait their turns on their loops behind another client's
// requests, which are answered; then each of them reads every one of its
// answers, in order: no turn was lost or taken twice.
TEST_F(OwnTransportTest, ManyPipeliningConnectionsAreAnsweredWholeAndInOrderBesideAnotherClient) {
  server::TransportLimits limits;
  limits.max_connections = 256;
  limits.address_connections = 256;  // no share at stake
  server::TransportTimeouts timeouts;
  timeouts.write = std::chrono::hours(1);  // however long the other client takes, they wait
  start(limits, timeouts);
  constexpr int kConnections = 48;
  constexpr std::size_t kRequests = 120;
  // Request i carries i bytes of body, so its answer names it.
  std::string pipelined;
  for (std::size_t i = 0; i < kRequests; ++i) pipelined += body_head("/echo", i) + std::string(i, 'p');
  std::vector<int> pipeliners;
  for (int c = 0; c < kConnections; ++c) {
    const int fd = open_unread(port(), "127.0.0.2", pipelined);
    ASSERT_GE(fd, 0);
    pipeliners.push_back(fd);
  }
  int failed = 0;
  for (int i = 0; i < 10; ++i) {
    const Exchange plain =
        exchange(port(), "GET /other HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", false, "127.0.0.3");
    failed += status_of(plain.reply) == 200 ? 0 : 1;
    const Exchange post = exchange(port(), body_head("/post", 5, true) + "hello", false, "127.0.0.3");
    failed += status_of(post.reply) == 200 ? 0 : 1;
  }
  EXPECT_EQ(failed, 0);
  for (const int fd : pipeliners) {
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < kRequests; ++i) bodies.push_back(answer_body(fd));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kRequests; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(bodies, expected);
    EXPECT_TRUE(still_open(fd));  // kept alive: nothing more was answered
    ::close(fd);
  }
}

// A request its head refuses (a route that needs a key it lacks) is
// answered at once, its body never read; what its client goes on sending
// is dropped, at most close_linger_bytes of it, so a client that sends
// without end is held by its own full window and not served by the
// server's reads. It still reads its answer once the linger ends.
TEST_F(OwnTransportTest, WhatARefusedClientGoesOnSendingIsDroppedUpToABound) {
  server::TransportLimits limits;
  limits.close_linger_bytes = 256 * 1024;
  server::TransportTimeouts timeouts;
  timeouts.close_linger = 1s;  // what an unbounded drain would take in that time is far more than the bound
  start(limits, timeouts);
  const int fd = connect_to(port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  // A send the server never ends fails the test instead of hanging it.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  ASSERT_TRUE(send_all(fd, body_head("/keyed", server::kRequestBodyLimit)));
  // Far more than the body, than the bound and than any socket buffers.
  constexpr std::size_t kOffered = std::size_t(128) << 20;
  const std::string piece(64 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < kOffered) {
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the linger ended: the connection is gone
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_LT(sent, kOffered);
  const std::string reply = read_reply(fd);
  EXPECT_EQ(status_of(reply), 401) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply.substr(0, 200);
  EXPECT_EQ(transport_->buffered_body_bytes(), 0u);
  ::close(fd);
  // A refused client that sends its whole body, within the bound, reads
  // its answer and then the end of the connection.
  const Exchange whole = exchange(port(), body_head("/keyed", 100 * 1024) + std::string(100 * 1024, 'y'), false,
                                  "127.0.0.3");
  EXPECT_EQ(status_of(whole.reply), 401) << whole.reply.substr(0, 200);
  EXPECT_TRUE(whole.closed);
}

TEST_F(OwnTransportTest, AtTheCapAnUnreadAnswerIsClosedBeforeABusyHandlerOrASilentNewcomer) {
  server::TransportLimits limits;
  limits.max_connections = 3;
  limits.address_connections = 3;
  limits.answer_bytes = limits.address_answer_bytes = std::size_t(1) << 40;
  server::TransportTimeouts timeouts;
  timeouts.unread_answer = 0ms;
  start(limits, timeouts);
  // Oldest first: a handler running, an answer nobody reads, a connection
  // that has sent nothing yet.
  const int busy = connect_to(port());
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(send_all(busy, "GET /block HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  wait_blocked(1);
  const int unread = open_unread(port(), "127.0.0.1", kBigRequest);
  ASSERT_GE(unread, 0);
  const int silent = connect_to(port());
  ASSERT_GE(silent, 0);
  wait_until([&] { return transport_->connection_count() == 3; });
  const int newcomer = connect_to(port());
  ASSERT_GE(newcomer, 0);
  EXPECT_TRUE(closed_by_server(unread));  // what reached it is read, then the end
  EXPECT_TRUE(still_open(silent));
  EXPECT_TRUE(still_open(busy));
  ASSERT_TRUE(send_all(newcomer, "GET /new HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  EXPECT_EQ(status_of(read_reply(newcomer)), 200);
  EXPECT_TRUE(comes_true([&] { return transport_->unwritten_answer_bytes() == 0; }));
  release();
  EXPECT_EQ(status_of(read_reply(busy)), 200);
  for (const int fd : {busy, unread, silent, newcomer}) ::close(fd);
}

TEST_F(OwnTransportTest, UnreadAnswersCountAgainstTheirClientsShares) {
  struct Case {
    const char* name;
    std::size_t address_connections;
    std::size_t address_answer_bytes;
  };
  // Two unread answers from one address, then a third request from it:
  // past its share of connections, or of answer bytes not taken (three
  // answers' worth, so the third one's bytes go past it).
  const std::vector<Case> cases = {
      {"connections", 2, std::size_t(1) << 40},
      {"answer bytes", 100, 2 * kBigAnswer + kBigAnswer / 2},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    server::TransportLimits limits;
    limits.max_connections = 100;
    limits.address_connections = test.address_connections;
    limits.address_answer_bytes = test.address_answer_bytes;
    server::TransportTimeouts timeouts;
    timeouts.unread_answer = 0ms;
    start(limits, timeouts);
    const int other = open_unread(port(), "127.0.0.3", kBigRequest);  // another address's: not counted
    ASSERT_GE(other, 0);
    const int first = open_unread(port(), "127.0.0.2", kBigRequest);
    const int second = open_unread(port(), "127.0.0.2", kBigRequest);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(transport_->connection_count(), 3u);
    // The third one's own answer is written once it asks: one of the two
    // before it goes, though the server is far from its cap.
    const int third = connect_to(port(), "127.0.0.2");
    ASSERT_GE(third, 0);
    ASSERT_TRUE(send_all(third, "GET /big HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
    std::string reply;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(third, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(status_of(reply), 200) << reply.substr(0, 200);
    EXPECT_GT(reply.size(), kBigAnswer);
    ::close(third);
    EXPECT_TRUE(comes_true([&] { return transport_->connection_count() == 2; }));
    EXPECT_TRUE(reads_whole_answer(other));
    for (const int fd : {other, first, second}) ::close(fd);
    transport_->stop();
    transport_.reset();
  }
}

TEST_F(OwnTransportTest, AtTheCapASteadyUploadIsKeptBeforeConnectionsThatSendAByteNowAndThen) {
  server::TransportLimits limits;
  limits.max_connections = 6;
  limits.address_connections = 100;
  server::TransportTimeouts timeouts;
  timeouts.body_pace_window = std::chrono::hours(1);  // progress counted over the whole test
  start(limits, timeouts);
  // One client: its upload sent much; then five other connections of it
  // sent a byte each, twice, so their last bytes are all more recent than
  // the upload's. At the cap that client holds most, and loses one of them.
  const std::size_t declared = 200 * 1024;
  const int upload = connect_to(port(), "127.0.0.2");
  ASSERT_GE(upload, 0);
  ASSERT_TRUE(send_all(upload, body_head("/upload", declared, true) + std::string(100 * 1024, 'u')));
  wait_until([&] { return transport_->buffered_body_bytes() >= 100 * 1024; });
  std::vector<pollfd> tricklers;
  for (int i = 0; i < 5; ++i) {
    const int fd = connect_to(port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, body_head("/trickle", 1000) + "t"));
    tricklers.push_back({fd, POLLIN, 0});
  }
  wait_until([&] { return transport_->buffered_body_bytes() >= 100 * 1024 + 5; });
  for (const auto& trickler : tricklers) ASSERT_TRUE(send_all(trickler.fd, "t"));
  wait_until([&] { return transport_->buffered_body_bytes() >= 100 * 1024 + 10; });
  // A newcomer at the cap: one of those that sent little goes.
  const int newcomer = connect_to(port(), "127.0.0.4");
  ASSERT_GE(newcomer, 0);
  ASSERT_EQ(::poll(tricklers.data(), tricklers.size(), 60'000), 1);
  EXPECT_TRUE(still_open(upload));
  ASSERT_TRUE(send_all(newcomer, "GET /new HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
  EXPECT_EQ(status_of(read_reply(newcomer)), 200);
  // The upload was never cut: it finishes.
  ASSERT_TRUE(send_all(upload, std::string(declared - 100 * 1024, 'u')));
  const std::string uploaded = read_reply(upload);
  EXPECT_EQ(status_of(uploaded), 200) << uploaded;
  for (const auto& trickler : tricklers) ::close(trickler.fd);
  for (const int fd : {upload, newcomer}) ::close(fd);
}

TEST(ConnectionCapTest, KeepsTheReserveForTheServersOwnFiles) {
  EXPECT_EQ(server::connection_cap(20'000), 20'000 - server::kDescriptorReserve);
  // Too few to keep the whole reserve: half each.
  EXPECT_EQ(server::connection_cap(1024), 512u);
  // Start-up raises the soft limit as far as the hard one allows.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(server::raise_descriptor_limit(), limit.rlim_max == RLIM_INFINITY ? server::descriptor_limit()
                                                                               : static_cast<std::size_t>(limit.rlim_max));
}

std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

TEST_F(TransportTest, EventStreamsHoldNoThreadEach) {
  start();
  auto c = client();
  auto created = c.Post("/sessions", "{}", "application/json");
  ASSERT_TRUE(created);
  const std::string id = nlohmann::json::parse(created->body)["session_id"];
  const std::size_t before = thread_count();
  std::vector<int> streams;
  const std::string request = "GET /sessions/" + id + "/events HTTP/1.1\r\n" + kHost + "\r\n";
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_to(server_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, request));
    std::string seen;
    char buffer[4096];
    while (seen.find("event: snapshot") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      ASSERT_GT(n, 0);
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    streams.push_back(fd);
  }
  EXPECT_LT(thread_count(), before + 8);
  // Every one of them still gets what is published.
  auto cancelled = c.Post("/sessions/" + id + "/cancel");
  ASSERT_TRUE(cancelled);
  for (const int fd : streams) {
    std::string seen;
    char buffer[4096];
    while (seen.find("cancelled by user") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      ASSERT_GT(n, 0);
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace server_test
