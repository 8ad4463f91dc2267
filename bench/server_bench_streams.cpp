// Event stream cases of server_bench. The server runs in a child process;
// the clients are plain sockets, and the readers of the broadcast case run
// in processes of their own, so no reader process is the bottleneck.
//
// server_bench stalled-streams [STREAMS] [MEGABYTES]
//   A session of MEGABYTES (default 2) stored, then STREAMS (default 1000)
//   event streams that read nothing after the first bytes of their
//   snapshot: the server's memory beyond one snapshot (goal 64 MiB), then
//   after a flood of events twice each stream's queue bound.
//
// server_bench unread-session-gets [GETS] [MEGABYTES]
//   A session of MEGABYTES (default 1.9) stored, then GETS (default 500)
//   plain reads of it (GET /sessions/{id}) whose clients read nothing past
//   the answer's head: the server's memory growth (goal 64 MiB).
//
// server_bench ceiling [STREAMS]
//   STREAMS (default 10) event streams of one session that read nothing
//   after their snapshot, then three times kStreamBacklogCeiling of events
//   published at once: the server's peak memory over its earlier peak
//   (goal: within twice the ceiling, as a held event keeps its record
//   beside its frame, and one write per stream, as the session's streams
//   share one log) and the streams closed (goal: all).
//
// server_bench burst [PIECES] [READERS] [SIZE] [RUNS]
//   READERS (default 1) clients reading as fast as they can while the
//   server publishes PIECES (default 3000) deltas of SIZE bytes of text
//   (default: a few) at once, RUNS (default 1) times: the pieces each got
//   (goal: all, in every run). `burst 6000 1 1000 10` is a 6,000 x 1 KB
//   burst, `burst 1 1 2000000 10` a single event of 2 MB.
//
// server_bench keep-up [RUNS] [MODE...]
//   A client reading as fast as it can follows turns (run against a
//   stand-in gateway) whose answer comes as one piece of 2 MB, then as
//   6,000 pieces of 1 KB, RUNS (default 10) times each, with the server in
//   each MODE (local, hosted; default both): the runs in which the reader
//   got every piece, the final assistant message and the end of the turn
//   (goal: all).
//
// server_bench broadcast [STREAMS] [PROCESSES] [SECONDS] [RATE...]
//   STREAMS (default 1000) streams of one session read by PROCESSES
//   (default 8) reader processes; deltas published at each RATE (default
//   100 500 1000 a second) for SECONDS (default 5): delivery latency p50 and
//   p99 (goal p99 < 50 ms at 1,000 a second), deliveries (goal: all, at
//   every rate; the readers keep up), and the CPU the server and the
//   readers spent.
#include "server_bench_streams.hpp"

#include <cstdint>
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_pipes.hpp"
#include "config/environment.hpp"
#include "delta_text.hpp"
#include "gateway/gateway.hpp"
#include "proc_status.hpp"
#include "server/limits.hpp"
#include "server/server.hpp"
#include "server/sessions.hpp"
#include "server/state.hpp"
#include "support/files.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU seconds (user and system) a process has spent, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < stat.size() && fields.size() < 13) {
    const auto end = stat.find(' ', at);
    fields.push_back(stat.substr(at, end - at));
    at = end == std::string::npos ? stat.size() : end + 1;
  }
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::atol(fields[11].c_str()) + std::atol(fields[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool write_line(int fd, const std::string& line) {
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// -- the server, in a child process, taking commands on a pipe --------------

[[noreturn]] void serve(int to_parent, int from_parent) {
  auto home = support::make_private_temp_dir("server-bench-streams");
  server::ServeOptions options;
  options.config_home = *home;
  options.port = 0;
  // Every bench client is 127.0.0.1, standing for many clients.
  options.outside_limits.streams_per_client = SIZE_MAX;
  options.log = std::fopen("/dev/null", "w");
  auto server = server::Server::start(options);
  if (!server) _exit(1);
  if (!write_line(to_parent, std::to_string((*server)->port()) + "\n")) _exit(1);
  FILE* commands = fdopen(from_parent, "r");
  char line[512];
  const auto& state = (*server)->state();
  while (std::fgets(line, sizeof(line), commands)) {
    char session[256];
    long a = 0;
    long b = 0;
    long c = 0;
    if (std::string_view(line) == "trim\n") {
      // Gives back what the allocator keeps from bursts already over, so
      // the figure is what is held.
      malloc_trim(0);
      if (!write_line(to_parent, "trimmed\n")) break;
    } else if (std::sscanf(line, "grow %255s %ld", session, &a) == 2) {
      // The session's conversation grows to about `a` bytes.
      auto record = server::load_session(state.store(), "owner", session);
      if (!record || !*record) break;
      (*record)->session.messages.push_back(
          runtime::ConversationMessage::user_text(std::string(static_cast<std::size_t>(a), 'a')));
      if (!server::store_session(state.store(), **record)) break;
      if (!write_line(to_parent, "grown " + std::to_string((*record)->row.session_json.size()) + "\n")) break;
    } else if (std::sscanf(line, "publish %255s %ld %ld %ld", session, &a, &b, &c) == 4) {
      // `a` deltas at `b` a second (0: at once), each padded to `c` bytes of
      // text, then an "END" error event.
      auto channel = state.broadcaster_for(session);
      const auto start = Clock::now();
      for (long i = 0; i < a; ++i) {
        if (b > 0) std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1000000000LL / b));
        std::string text = std::to_string(i) + ":" + std::to_string(now_ns()) + ";";
        if (static_cast<long>(text.size()) < c) text.resize(static_cast<std::size_t>(c), 'x');
        channel->publish(server::SessionEvent{session, "", server::AssistantDeltaEvent{std::move(text)}});
      }
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      channel->publish(server::SessionEvent{session, "", server::ErrorEvent{"END"}});
      if (!write_line(to_parent, "done " + std::to_string(took) + "\n")) break;
    } else {
      break;
    }
  }
  (*server)->stop();
  std::filesystem::remove_all(*home);
  _exit(0);
}

struct ServerChild {
  pid_t pid = -1;
  int port = 0;
  int to = -1;
  FILE* from = nullptr;

  // Sends a command and gives its one-line answer ("" when the child is gone).
  std::string ask(const std::string& command) {
    if (!write_line(to, command + "\n")) return "";
    char line[128];
    if (!std::fgets(line, sizeof(line), from)) return "";
    return line;
  }
  long trimmed_rss() {
    ask("trim");
    return status_field(pid, "VmRSS");
  }
  void end() {
    close(to);
    waitpid(pid, nullptr, 0);
    std::fclose(from);
  }
};

ServerChild spawn() {
  const auto pipes = bench::fork_with_pipes(serve);
  ServerChild out;
  out.pid = pipes.pid;
  out.to = pipes.to_child;
  out.from = pipes.from_child;
  out.port = bench::read_port(out.from);
  return out;
}

std::string new_session(int port) {
  httplib::Client client("127.0.0.1", port);
  auto created = client.Post("/sessions");
  if (!created || created->status != 201) return "";
  return nlohmann::json::parse(created->body)["session_id"];
}

// A connected socket that has asked for the session's events.
// `raw_path`: `session` is the path after "/sessions/" (a query with it).
int open_stream(int port, const std::string& session, int receive_buffer = 0, bool raw_path = false) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET /sessions/" + session + (raw_path ? "" : "/events") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      !write_line(fd, request)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads (blocking) until `needle` has arrived; false when the stream ended.
bool read_until(int fd, std::string& seen, std::string_view needle) {
  char buffer[65536];
  while (seen.find(needle) == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

double percentile(std::vector<std::int64_t>& values, double p) {
  if (values.empty()) return 0;
  return static_cast<double>(values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))]) / 1e6;
}

// -- stalled streams -----------------------------------------------------------

int stalled_streams(int count, long megabytes) {
  ServerChild server = spawn();
  if (server.port == 0) return 1;
  const std::string session = new_session(server.port);
  const std::string grown = server.ask("grow " + session + " " + std::to_string(megabytes * 1000 * 1000));
  const long stored = std::atol(grown.c_str() + 6);
  if (stored <= 0) return 1;
  // One snapshot of this session: its stored conversation, framed.
  const long snapshot = stored;
  const long before = server.trimmed_rss();
  const long peak_before = status_field(server.pid, "VmHWM");
  std::vector<int> fds;
  const auto opening = Clock::now();
  for (int i = 0; i < count; ++i) {
    // A small receive window: the server, not the kernel, would hold what
    // the client doesn't read.
    const int fd = open_stream(server.port, session, 4096);
    std::string seen;
    if (fd < 0 || !read_until(fd, seen, "event: snapshot")) {
      std::fprintf(stderr, "server_bench: stream %d got no snapshot\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - opening).count();
  const long open_rss = server.trimmed_rss();
  const long peak = status_field(server.pid, "VmHWM");
  const double beyond = static_cast<double>(open_rss - before - snapshot / 1024) / 1024.0;
  std::printf("session stored: %.2f MB (a snapshot is as large)\n", static_cast<double>(stored) / 1e6);
  std::printf("%d streams that don't read opened in %.2f s\n", count, open_seconds);
  std::printf("server RSS: %ld KiB before, %ld KiB with them open: %.1f MiB beyond one snapshot; ratio to the "
              "64 MiB goal %.2f (peak %.1f MiB over the earlier peak)\n",
              before, open_rss, beyond, beyond / 64.0, static_cast<double>(peak - peak_before) / 1024.0);
  // Each stream's queue past its bound: frames of about 200 bytes, twice
  // the bound's worth. Streams stalled longer than kStreamStallTime are
  // closed by it; the others hold the session's log meanwhile.
  const long events = static_cast<long>(2 * server::kStreamEventQueueBytes / 200);
  server.ask("publish " + session + " " + std::to_string(events) + " 0 80");
  const long flooded_rss = server.trimmed_rss();
  const double flooded = static_cast<double>(flooded_rss - before - snapshot / 1024) / 1024.0;
  std::printf("after %ld events (twice each stream's %zu KiB queue): %.1f MiB beyond one snapshot (%.1f KiB a "
              "stream came with them); ratio to the 64 MiB goal %.2f\n",
              events, server::kStreamEventQueueBytes / 1024, flooded,
              static_cast<double>(flooded_rss - open_rss) / count, flooded / 64.0);
  if (Clock::now() - opening > server::kWriteTimeout) {
    std::printf("NOTE: the figures came after the write timeout; some streams may have been closed\n");
  }
  for (const int fd : fds) close(fd);
  server.end();
  return 0;
}

// -- plain reads of a large session that nobody takes ---------------------------

// A new session of `server`, grown to about `megabytes`: its id, and the
// bytes stored (0 or less when it could not be grown).
std::pair<std::string, long> grown_session(ServerChild& server, double megabytes) {
  std::string session = new_session(server.port);
  const std::string grown =
      server.ask("grow " + session + " " + std::to_string(static_cast<long>(megabytes * 1000 * 1000)));
  return {std::move(session), std::atol(grown.c_str() + 6)};
}

int unread_session_gets(int count, double megabytes) {
  ServerChild server = spawn();
  if (server.port == 0) return 1;
  const auto [session, stored] = grown_session(server, megabytes);
  if (stored <= 0) return 1;
  const long before = server.trimmed_rss();
  const long peak_before = status_field(server.pid, "VmHWM");
  std::vector<int> fds;
  const auto opening = Clock::now();
  for (int i = 0; i < count; ++i) {
    // A small receive window, and nothing read past the answer's head: the
    // server holds the rest of each answer.
    const int fd = open_stream(server.port, session, 4096, true);
    std::string seen;
    if (fd < 0 || !read_until(fd, seen, "\r\n\r\n") || seen.rfind("HTTP/1.1 200", 0) != 0) {
      std::fprintf(stderr, "server_bench: GET %d got no answer: %.80s\n", i, seen.c_str());
      return 1;
    }
    fds.push_back(fd);
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - opening).count();
  const long held = server.trimmed_rss();
  const long peak = status_field(server.pid, "VmHWM");
  const double growth = static_cast<double>(held - before) / 1024.0;
  std::printf("session stored: %.2f MB (an answer is as large)\n", static_cast<double>(stored) / 1e6);
  std::printf("%d GETs of it whose clients read nothing past the head, opened in %.2f s\n", count, open_seconds);
  std::printf("server RSS: %ld KiB before, %ld KiB with them unread: +%.1f MiB; ratio to the 64 MiB goal %.2f (peak "
              "+%.1f MiB over the earlier peak)\n",
              before, held, growth, growth / 64.0, static_cast<double>(peak - peak_before) / 1024.0);
  if (Clock::now() - opening > server::kWriteTimeout) {
    std::printf("NOTE: the figures came after the write timeout; some answers may have been closed\n");
  }
  for (const int fd : fds) close(fd);
  server.end();
  return growth < 64.0 ? 0 : 3;
}

// -- a large session read whole, again and again ---------------------------------

// Reads of a session of `megabytes`, one after another, each past the time
// a built answer is kept, so each is built again on some handler thread.
// What the server holds after them (as the system counts it, nothing
// trimmed) beside what it held after the first: it should not keep a copy
// per read or per thread.
int session_reads(int count, double megabytes) {
  ServerChild server = spawn();
  if (server.port == 0) return 1;
  // Named apart, not bound: the lambda below takes `session` by reference.
  const auto grown = grown_session(server, megabytes);
  const auto& session = grown.first;
  const long stored = grown.second;
  if (stored <= 0) return 1;
  const auto read_whole = [&] {
    const int fd = open_stream(server.port, session, 0, true);
    std::string seen;
    bool whole = fd >= 0 && read_until(fd, seen, "\r\n\r\n") && seen.rfind("HTTP/1.1 200", 0) == 0;
    if (whole) {
      const auto length = seen.find("Content-Length: ");
      const std::size_t body = length == std::string::npos ? 0 : std::stoul(seen.substr(length + 16));
      const std::size_t got = seen.size() - (seen.find("\r\n\r\n") + 4);
      char buffer[65536];
      for (std::size_t left = body > got ? body - got : 0; whole && left > 0;) {
        const ssize_t n = read(fd, buffer, std::min(left, sizeof(buffer)));
        whole = n > 0;
        left -= whole ? static_cast<std::size_t>(n) : 0;
      }
    }
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(server::kSnapshotReuse + std::chrono::milliseconds(100));  // built again next time
    return whole;
  };
  if (!read_whole()) return 1;
  const long first = status_field(server.pid, "VmRSS");
  int read = 1;
  while (read < count && read_whole()) ++read;
  const long last = status_field(server.pid, "VmRSS");
  const double growth = static_cast<double>(last - first) / 1024.0;
  const double answer = static_cast<double>(stored) / (1024.0 * 1024.0);
  std::printf("session stored: %.2f MB (an answer is as large); %d whole reads, each built again\n",
              static_cast<double>(stored) / 1e6, read);
  std::printf("server RSS: %ld KiB after the first read, %ld KiB after the last: %+.1f MiB; ratio to one answer's "
              "%.1f MiB (goal <= 1) %.2f\n",
              first, last, growth, answer, growth / answer);
  server.end();
  return read == count && growth <= answer ? 0 : 3;
}

// -- a flood past the backlog ceiling -------------------------------------------

int ceiling(int count) {
  ServerChild server = spawn();
  if (server.port == 0) return 1;
  const std::string session = new_session(server.port);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = open_stream(server.port, session, 4096);
    std::string seen;
    if (fd < 0 || !read_until(fd, seen, "event: snapshot")) return 1;
    fds.push_back(fd);
  }
  server.trimmed_rss();
  const long peak_before = status_field(server.pid, "VmHWM");
  constexpr long kPiece = 64 * 1024;
  const long events = static_cast<long>(3 * server::kStreamBacklogCeiling / kPiece);
  const std::string done = server.ask("publish " + session + " " + std::to_string(events) + " 0 " +
                                      std::to_string(kPiece));
  const double seconds = std::atof(done.c_str() + 5) / 1e9;
  const long peak = status_field(server.pid, "VmHWM");
  // A closed stream reads to its end once the client drains what the
  // kernel still holds for it; one still open would block, so each read
  // waits at most a few seconds.
  int closed = 0;
  for (const int fd : fds) {
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
    }
    if (n == 0 || errno == ECONNRESET) ++closed;
    close(fd);
  }
  const double grown = static_cast<double>(peak - peak_before) / 1024.0;
  // A held event keeps its record beside its frame: twice the ceiling's
  // frame bytes, and a write in flight per stream.
  const double goal =
      static_cast<double>(2 * server::kStreamBacklogCeiling + count * server::kStreamSendQueueBytes) /
      (1024.0 * 1024.0);
  std::printf("%ld events of 64 KiB (%.0f MiB, three times the %zu MiB ceiling) published in %.2f s to %d "
              "streams that don't read: peak memory %.1f MiB over the earlier peak (ratio to the %.1f MiB goal "
              "%.2f); streams closed %d of %d (ratio to the goal, all: %.2f)\n",
              events, static_cast<double>(events * kPiece) / (1024.0 * 1024.0),
              server::kStreamBacklogCeiling / (1024 * 1024), seconds, count, grown, goal, grown / goal, closed, count,
              static_cast<double>(closed) / count);
  server.end();
  return closed == count && grown <= goal ? 0 : 1;
}

// -- a burst to readers that keep up -------------------------------------------

int burst(long pieces, int readers, long size, int runs) {
  ServerChild server = spawn();
  if (server.port == 0) return 1;
  int whole_runs = 0;
  long fewest_overall = pieces;
  double slowest = 0;
  for (int run = 0; run < runs; ++run) {
    const std::string session = new_session(server.port);
    std::vector<int> fds;
    for (int i = 0; i < readers; ++i) {
      const int fd = open_stream(server.port, session);
      std::string seen;
      if (fd < 0 || !read_until(fd, seen, "event: snapshot")) return 1;
      fds.push_back(fd);
    }
    std::vector<long> got(fds.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t r = 0; r < fds.size(); ++r) {
      threads.emplace_back([&, r] {
        std::string buffer;
        char chunk[65536];
        for (;;) {
          const ssize_t n = read(fds[r], chunk, sizeof(chunk));
          if (n <= 0) return;
          buffer.append(chunk, static_cast<std::size_t>(n));
          std::size_t at = 0;
          for (auto found = buffer.find("event: assistant_delta", at); found != std::string::npos;
               found = buffer.find("event: assistant_delta", at)) {
            ++got[r];
            at = found + 1;
          }
          if (buffer.find("\"message\":\"END\"") != std::string::npos) return;
          // Keep a tail that may hold a name cut in two.
          const std::size_t keep = std::min<std::size_t>(buffer.size(), 32);
          buffer.erase(0, std::max(at, buffer.size() - keep));
        }
      });
    }
    const std::string done = server.ask("publish " + session + " " + std::to_string(pieces) + " 0 " +
                                        std::to_string(size));
    slowest = std::max(slowest, std::atof(done.c_str() + 5) / 1e9);
    for (auto& t : threads) t.join();
    const long fewest = *std::min_element(got.begin(), got.end());
    fewest_overall = std::min(fewest_overall, fewest);
    if (fewest == pieces) ++whole_runs;
    for (const int fd : fds) close(fd);
  }
  std::printf("%ld pieces of %ld bytes published at once (in %.1f ms at most) to %d reader(s) that keep up, %d "
              "run(s): the fewest any got %ld (ratio to the goal, all: %.3f); runs in which every reader got every "
              "piece %d of %d (ratio to the goal %.2f)\n",
              pieces, size, slowest * 1e3, readers, runs, fewest_overall,
              static_cast<double>(fewest_overall) / static_cast<double>(pieces), whole_runs, runs,
              static_cast<double>(whole_runs) / runs);
  server.end();
  return whole_runs == runs ? 0 : 1;
}

// -- turns followed by a reader that keeps up ------------------------------------

// The server of the keep-up case, in a child process, its turns answered by
// a stand-in gateway in the same process: the first `runs` answers are one
// piece of `big` bytes, the next `runs` are `pieces` pieces of `size`. It
// answers with its port and the key its clients use (none in local mode),
// then serves until the pipe closes.
[[noreturn]] void serve_turns(int to_parent, int from_parent, bool hosted, int runs, long big, long pieces,
                              long size) {
  runtime::EnvOverride env;
  env.set("TARVIK_SECRET_KEY", "server-bench-secret");
  if (hosted) {
    env.set("TARVIK_HOSTED_USER_LOGIN", "1");
  } else {
    env.unset("TARVIK_HOSTED_USER_LOGIN");
  }
  nlohmann::json replies = nlohmann::json::array();
  const auto answer = [](nlohmann::json text) {
    return nlohmann::json{{"kind", "turn"},
                          {"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})},
                          {"usage", {{"input_tokens", 10}, {"output_tokens", 10}}}};
  };
  for (int i = 0; i < runs; ++i) replies.push_back(answer(nlohmann::json::array({std::string(big, 'b')})));
  for (int i = 0; i < runs; ++i) {
    // Varied text, as a real answer is: the turn's loop detection ends one
    // that repeats itself.
    nlohmann::json text = nlohmann::json::array();
    unsigned seed = 7;
    for (long p = 0; p < pieces; ++p) {
      std::string piece = std::to_string(p) + ";";
      while (static_cast<long>(piece.size()) < size) piece += bench::delta_piece(seed, 1, 4);
      text.push_back(std::move(piece));
    }
    replies.push_back(answer(std::move(text)));
  }
  auto script = gateway::parse_script(nlohmann::json{{"replies", replies}}.dump());
  if (!script) _exit(1);
  gateway::Gateway gw;
  if (!gw.start(std::move(*script))) _exit(1);
  auto home = support::make_private_temp_dir("server-bench-keep-up");
  if (!home) _exit(1);
  server::ServeOptions options;
  options.config_home = *home;
  options.default_cwd = home->string();
  options.port = 0;
  // Every bench client is 127.0.0.1, standing for many clients.
  options.outside_limits.streams_per_client = SIZE_MAX;
  options.hosted = hosted;
  options.log = std::fopen("/dev/null", "w");
  auto server = server::Server::start(options);
  if (!server) _exit(1);
  const auto& store = (*server)->state().store();
  std::string user = "owner";
  std::string key;
  if (hosted) {
    auto created = store.create_user("bench");
    if (!created) _exit(1);
    user = created->first;
    key = created->second;
  }
  server_store::ProviderCredentialWrite credential;
  credential.api_key = "bench-key";
  credential.base_url = gw.base_url();
  if (!store.upsert_provider_credential(user, "tarvik", credential)) _exit(1);
  if (!write_line(to_parent, std::to_string((*server)->port()) + " " + key + "\n")) _exit(1);
  char line[64];
  FILE* commands = fdopen(from_parent, "r");
  while (std::fgets(line, sizeof(line), commands)) {
  }
  (*server)->stop();
  gw.stop();
  std::filesystem::remove_all(*home);
  _exit(0);
}

// What a reader of one turn's stream saw.
struct TurnSeen {
  long deltas = 0;
  std::size_t delta_bytes = 0;
  std::size_t message_bytes = 0;  // the final assistant message's frame
  std::string phase;              // how the turn ended ("" when it didn't)
  std::string error;              // the error event's frame, when one came
};

// Reads a chunked event stream until its turn ends (or the stream does);
// `raw` is what was read of it already.
TurnSeen follow_turn(int fd, std::string raw) {
  TurnSeen seen;
  std::string body;
  bool in_body = false;
  char chunk[65536];
  for (bool first = true; seen.phase.empty(); first = false) {
    if (!first || raw.empty()) {
      const ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      raw.append(chunk, static_cast<std::size_t>(n));
    }
    if (!in_body) {
      const auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      raw.erase(0, end + 4);
      in_body = true;
    }
    std::size_t at = 0;
    for (;;) {
      const auto line_end = raw.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::strtoul(raw.c_str() + at, nullptr, 16);
      if (raw.size() < line_end + 2 + size + 2) break;
      body.append(raw, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    raw.erase(0, at);
    std::size_t from = 0;
    for (auto end = body.find("\n\n"); end != std::string::npos; end = body.find("\n\n", from)) {
      const std::string_view frame(body.data() + from, end - from);
      if (frame.starts_with("event: assistant_delta")) {
        ++seen.deltas;
        seen.delta_bytes += frame.size();
      } else if (frame.starts_with("event: message") && frame.find("\"role\":\"assistant\"") != frame.npos) {
        seen.message_bytes = frame.size();
      } else if (frame.starts_with("event: error")) {
        seen.error = frame.substr(0, 300);
      } else if (frame.starts_with("event: state")) {
        for (const char* phase : {"completed", "failed"}) {
          if (frame.find(std::string("\"phase\":\"") + phase + "\"") != frame.npos) seen.phase = phase;
        }
      }
      from = end + 2;
    }
    body.erase(0, from);
  }
  return seen;
}

int keep_up(int runs, const std::vector<std::string>& modes) {
  constexpr long kBig = 2 * 1000 * 1000;
  constexpr long kPieces = 6000;
  constexpr long kPieceSize = 1000;
  bool missed = false;
  for (const auto& mode : modes) {
    const bool hosted = mode == "hosted";
    const auto pipes = bench::fork_with_pipes(
        [&](int up, int down) { serve_turns(up, down, hosted, runs, kBig, kPieces, kPieceSize); });
    char line[256];
    if (!pipes.from_child || !std::fgets(line, sizeof(line), pipes.from_child)) {
      std::fprintf(stderr, "server_bench: the %s server did not start\n", mode.c_str());
      return 1;
    }
    const int port = std::atoi(line);
    std::string key = std::strchr(line, ' ') + 1;
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
    struct Shape {
      const char* name;
      long pieces;
      long piece_size;
    };
    const Shape shapes[] = {{"one piece of 2 MB", 1, kBig}, {"6,000 pieces of 1 KB", kPieces, kPieceSize}};
    for (const auto& shape : shapes) {
      int whole = 0;
      long fewest = shape.pieces;
      double slowest = 0;
      for (int run = 0; run < runs; ++run) {
        auto created = client.Post("/sessions", headers, "{}", "application/json");
        if (!created || created->status != 201) return 1;
        const std::string session = nlohmann::json::parse(created->body)["session_id"];
        const int fd = open_stream(port, session + "/events" + (key.empty() ? "" : "?token=" + key), 0, true);
        std::string seen_head;
        if (fd < 0 || !read_until(fd, seen_head, "event: snapshot")) return 1;
        TurnSeen seen;
        std::thread reader([&] { seen = follow_turn(fd, std::move(seen_head)); });
        const auto began = Clock::now();
        auto sent = client.Post("/sessions/" + session + "/message", headers, R"({"message":"go"})",
                                "application/json");
        if (!sent || sent->status != 202) {
          std::fprintf(stderr, "server_bench: the message was answered %d\n", sent ? sent->status : -1);
          shutdown(fd, SHUT_RDWR);
          reader.join();
          close(fd);
          return 1;
        }
        reader.join();
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - began).count());
        close(fd);
        const std::size_t answer = static_cast<std::size_t>(shape.pieces * shape.piece_size);
        const bool all = seen.deltas == shape.pieces && seen.delta_bytes >= answer &&
                         seen.message_bytes >= answer && seen.phase == "completed";
        if (all) ++whole;
        fewest = std::min(fewest, seen.deltas);
        if (!all) {
          std::printf("  %s run %d: %ld of %ld pieces, final message %s, turn %s\n", mode.c_str(), run + 1,
                      seen.deltas, shape.pieces, seen.message_bytes >= answer ? "whole" : "MISSING",
                      seen.phase.empty() ? "not ended" : seen.phase.c_str());
          if (!seen.error.empty()) std::printf("    %s\n", seen.error.c_str());
        }
      }
      std::printf("%-6s a turn answering in %s to a reader that keeps up: runs with every piece, the final "
                  "message and the end %d of %d (ratio to the goal, all: %.2f); fewest pieces in a run %ld of %ld; "
                  "slowest turn %.2f s\n",
                  mode.c_str(), shape.name, whole, runs, static_cast<double>(whole) / runs, fewest, shape.pieces,
                  slowest);
      if (whole != runs) missed = true;
    }
    close(pipes.to_child);
    waitpid(pipes.pid, nullptr, 0);
    std::fclose(pipes.from_child);
  }
  return missed ? 1 : 0;
}

// -- broadcast to streams read by several processes ------------------------------

// A reader process: opens its streams, says "ready", then on each "go"
// reads until every stream has had the "END" event and answers with its
// figures: deliveries, its CPU seconds for the round, and the latencies.
[[noreturn]] void reader(int port, const std::string& session, int count, int to_parent, int from_parent) {
  struct Stream {
    int fd;
    std::string buffer;
    bool ended = false;
    bool closed = false;  // by the server: it has no more rounds
  };
  std::vector<Stream> streams;
  for (int i = 0; i < count; ++i) {
    const int fd = open_stream(port, session);
    std::string seen;
    if (fd < 0 || !read_until(fd, seen, "event: snapshot")) _exit(1);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    streams.push_back({fd, {}});
  }
  const int poller = epoll_create1(0);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(poller, EPOLL_CTL_ADD, streams[i].fd, &event);
  }
  if (!write_line(to_parent, "ready\n")) _exit(1);
  FILE* commands = fdopen(from_parent, "r");
  char line[64];
  std::vector<std::int64_t> latencies;
  std::vector<epoll_event> ready(256);
  char chunk[65536];
  while (std::fgets(line, sizeof(line), commands)) {
    latencies.clear();
    std::size_t ended = 0;
    for (auto& s : streams) {
      s.ended = s.closed;
      ended += s.closed ? 1 : 0;
    }
    const double cpu_start = own_cpu_seconds();
    while (ended < streams.size()) {
      const int n = epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 30000);
      if (n <= 0) break;  // the round is over for streams that saw no end
      for (int k = 0; k < n; ++k) {
        Stream& s = streams[ready[static_cast<std::size_t>(k)].data.u64];
        for (;;) {
          const ssize_t got = read(s.fd, chunk, sizeof(chunk));
          if (got > 0) {
            s.buffer.append(chunk, static_cast<std::size_t>(got));
            continue;
          }
          // The server closed the stream: it stays readable at its end, so
          // it is watched no more, and the round ends without its END.
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            s.closed = true;
            epoll_ctl(poller, EPOLL_CTL_DEL, s.fd, nullptr);
            if (!s.ended) {
              s.ended = true;
              ++ended;
            }
          }
          break;
        }
        std::size_t at = 0;
        for (;;) {
          const auto end = s.buffer.find("\n\n", at);
          if (end == std::string::npos) break;
          const std::string_view frame(s.buffer.data() + at, end - at);
          const auto delta = frame.find("\"delta\":\"");
          if (delta != std::string_view::npos) {
            const char* sent = std::strchr(frame.data() + delta + 9, ':');
            if (sent != nullptr) latencies.push_back(now_ns() - std::atoll(sent + 1));
          } else if (!s.ended && frame.find("\"message\":\"END\"") != std::string_view::npos) {
            s.ended = true;
            ++ended;
          }
          at = end + 2;
        }
        s.buffer.erase(0, at);
      }
    }
    const double cpu = own_cpu_seconds() - cpu_start;
    const auto closed = std::count_if(streams.begin(), streams.end(), [](const Stream& s) { return s.closed; });
    std::string answer = std::to_string(latencies.size()) + " " + std::to_string(cpu) + " " + std::to_string(closed) + "\n";
    if (!write_line(to_parent, answer)) break;
    const auto bytes = latencies.size() * sizeof(std::int64_t);
    if (bytes > 0 && !write_line(to_parent, std::string(reinterpret_cast<const char*>(latencies.data()), bytes))) break;
  }
  _exit(0);
}

int broadcast(int count, int processes, int seconds, const std::vector<long>& rates) {
  ServerChild server = spawn();
  if (server.port == 0) return 1;
  const std::string session = new_session(server.port);
  struct Reader {
    pid_t pid;
    int to;
    FILE* from;
  };
  std::vector<Reader> readers;
  const auto opening = Clock::now();
  for (int p = 0; p < processes; ++p) {
    const int mine = count / processes + (p < count % processes ? 1 : 0);
    int up[2];
    int down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      // Only the parent may hold the other pipes' write ends, or they never
      // see their end.
      close(server.to);
      for (const auto& other : readers) close(other.to);
      reader(server.port, session, mine, up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    readers.push_back({pid, down[1], fdopen(up[0], "r")});
  }
  char line[128];
  for (auto& r : readers) {
    if (!std::fgets(line, sizeof(line), r.from)) {
      std::fprintf(stderr, "server_bench: a reader process could not open its streams\n");
      return 1;
    }
  }
  std::printf("%d streams opened by %d reader processes in %.2f s\n", count, processes,
              std::chrono::duration<double>(Clock::now() - opening).count());
  bool missed_goal = false;
  for (const long rate : rates) {
    const long events = rate * seconds;
    for (auto& r : readers) write_line(r.to, "go\n");
    const double server_cpu_start = cpu_seconds(server.pid);
    const std::string done = server.ask("publish " + session + " " + std::to_string(events) + " " +
                                        std::to_string(rate) + " 0");
    const double publish_seconds = std::atof(done.c_str() + 5) / 1e9;
    std::vector<std::int64_t> all;
    double reader_cpu = 0;
    long closed = 0;
    for (auto& r : readers) {
      if (!std::fgets(line, sizeof(line), r.from)) return 1;
      const long n = std::atol(line);
      const char* cpu = std::strchr(line, ' ') + 1;
      reader_cpu += std::atof(cpu);
      closed += std::atol(std::strchr(cpu, ' ') + 1);
      const std::size_t at = all.size();
      all.resize(at + static_cast<std::size_t>(n));
      if (n > 0 && std::fread(all.data() + at, sizeof(std::int64_t), static_cast<std::size_t>(n), r.from) !=
                       static_cast<std::size_t>(n)) {
        return 1;
      }
    }
    const double server_cpu = cpu_seconds(server.pid) - server_cpu_start;
    std::sort(all.begin(), all.end());
    const long expected = events * count;
    const double p99 = percentile(all, 0.99);
    const double wall = publish_seconds > 0 ? publish_seconds : 1;
    std::printf("%5ld events/s to %d streams: p50 %.2f ms, p99 %.2f ms, max %.2f ms (p99 ratio to the 50 ms goal "
                "%.2f); %zu of %ld deliveries; published at %.0f/s; CPU over the round: server %.2f cores, "
                "readers %.2f cores\n",
                rate, count, percentile(all, 0.5), p99, percentile(all, 1.0), p99 / 50.0, all.size(), expected,
                static_cast<double>(events) / wall, server_cpu / wall, reader_cpu / wall);
    std::printf("%5ld events/s: deliveries to readers that keep up %zu of %ld (ratio to the goal, all: %.4f); "
                "streams the server closed so far: %ld\n",
                rate, all.size(), expected, static_cast<double>(all.size()) / static_cast<double>(expected), closed);
    if (rate >= 1000 && p99 >= 50.0) missed_goal = true;
    if (static_cast<long>(all.size()) != expected) missed_goal = true;
  }
  for (auto& r : readers) {
    close(r.to);
    waitpid(r.pid, nullptr, 0);
    std::fclose(r.from);
  }
  server.end();
  return missed_goal ? 1 : 0;
}

}  // namespace

int stream_cases(const std::string& mode, int argc, char** argv) {
  // Each figure as soon as it is known, and none printed twice by a fork.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  if (mode == "stalled-streams") return stalled_streams(static_cast<int>(arg(2, 1000)), arg(3, 2));
  if (mode == "ceiling") return ceiling(static_cast<int>(arg(2, 10)));
  if (mode == "unread-session-gets") {
    return unread_session_gets(static_cast<int>(arg(2, 500)), argc > 3 ? std::atof(argv[3]) : 1.9);
  }
  if (mode == "session-reads") return session_reads(static_cast<int>(arg(2, 20)), argc > 3 ? std::atof(argv[3]) : 18);
  if (mode == "burst") {
    return burst(arg(2, 3000), static_cast<int>(arg(3, 1)), arg(4, 0), static_cast<int>(arg(5, 1)));
  }
  if (mode == "keep-up") {
    std::vector<std::string> modes;
    for (int i = 3; i < argc; ++i) modes.emplace_back(argv[i]);
    if (modes.empty()) modes = {"local", "hosted"};
    return keep_up(static_cast<int>(arg(2, 10)), modes);
  }
  if (mode == "broadcast") {
    std::vector<long> rates;
    for (int i = 5; i < argc; ++i) rates.push_back(std::atol(argv[i]));
    if (rates.empty()) rates = {100, 500, 1000};
    return broadcast(static_cast<int>(arg(2, 1000)), static_cast<int>(arg(3, 8)), static_cast<int>(arg(4, 5)),
                     rates);
  }
  return -1;
}

}  // namespace bench
