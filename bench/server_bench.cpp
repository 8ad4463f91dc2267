// server_bench health [SECONDS]
//   GET /health requests per second with wrk at 64 connections: first a
//   minimal cpp-httplib server (the floor: the same library, tuned the same
//   way, answering a fixed body), then the tarvik server.
//
// server_bench streams [STREAMS] [EVENTS] [RATE]
//   Runs the server in a child process, opens STREAMS (default 1000) event
//   streams of one session, publishes EVENTS (default 10000) events at RATE
//   per second (default 1000), and reports delivery latency (publish to
//   receipt, p50/p99), events lost to lagging, and the server's resident
//   memory before and after the streams opened (also after giving back what
//   the allocator keeps from the burst of requests). Fails when the
//   publisher or the readers fell short of RATE: a latency measured at a
//   lower rate than asked says nothing.
//
// server_bench idle [STREAMS]
//   STREAMS (default 10000) event streams that read nothing after their
//   snapshot: the server's memory per stream and its thread count with
//   them open, and /health latency meanwhile.
//
// server_bench slow [CONNECTIONS]
//   CONNECTIONS (default 10000) clients that sent half a request head and
//   nothing more: memory, threads and /health latency while they are open.
//
// server_bench stream-share [STREAMS]
//   STREAMS (default 1100) event streams opened by one client, each past
//   its share refused: how many were admitted and refused, and /health
//   latency with the admitted ones open.
//
// server_bench flood [CONNECTIONS] [MEGABYTES]
//   CONNECTIONS (default 4) clients each sending MEGABYTES (default 400) of
//   header lines, then as many sending a chunked body of that size: the
//   server's peak memory against its idle memory.
//
// Every figure is printed beside its floor or goal, as a ratio.
#include <cstdint>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/limits.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "support/files.hpp"
#include "child_pipes.hpp"
#include "proc_status.hpp"
#include "server_bench_streams.hpp"

namespace {

using bench::status_field;

using Clock = std::chrono::steady_clock;

// Steady-clock time is the machine's monotonic clock on Linux, so a stamp taken in the forked
// server process can be subtracted from one taken here. The delivery latencies of the streams mode
// depend on that.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Returns everything wrk printed, its error output included. When the pipe cannot be opened the
// text is empty, which the parsers below turn into a rate of 0 and a latency of "?".
std::string run_wrk(std::uint16_t port, int seconds) {
  const std::string command = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency http://127.0.0.1:" +
                              std::to_string(port) + "/health 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// The label is 13 characters long, and atof skips the blanks after it: "Requests/sec:  51234.56"
// gives 51234.56. A report without the label gives 0.
double requests_per_second(const std::string& wrk) {
  const auto at = wrk.find("Requests/sec:");
  return at == std::string::npos ? 0.0 : std::atof(wrk.c_str() + at + 13);
}

// Finds a line of wrk's latency distribution, such as "     99%    1.20ms", and returns "1.20ms".
// The space put before the percentile keeps a figure like "93.99%" elsewhere in the report from
// matching.
std::string latency_at(const std::string& wrk, const char* percentile) {
  const auto at = wrk.find(std::string(" ") + percentile);
  if (at == std::string::npos) return "?";
  const auto from = at + 1 + std::strlen(percentile);
  const auto end = wrk.find('\n', from);
  std::string value = wrk.substr(from, end - from);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

std::string median_latency(const std::string& wrk) { return latency_at(wrk, "50%"); }

// Runs the two servers one after the other, each in this process and under the same wrk load. The
// floor is stopped and joined before the second starts, so they do not compete for the processor.
int health(int seconds) {
  // Checked before any server starts, since without wrk there is no figure to print. The code 2 is
  // the one main returns for a usage error.
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "server_bench: wrk is missing (scripts/install-deps.sh --bench installs it)\n");
    return 2;
  }
  double floor = 0;
  {
    httplib::Server minimal;
    // A cpp-httplib worker stays with its connection while that is kept alive, so a pool smaller
    // than wrk's 64 connections would leave some of them waiting. The library takes ownership of
    // the queue returned here.
    minimal.new_task_queue = [] { return new httplib::ThreadPool(128); };
    minimal.set_tcp_nodelay(true);
    // The library closes a connection after this many requests, so a high count keeps reconnecting
    // from weighing on the measured rate.
    minimal.set_keep_alive_max_count(100000);
    minimal.set_keep_alive_timeout(30);
    minimal.Get("/health", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"ok","uptime_seconds":0,"version":"2.0.44"})", "application/json");
    });
    // The server's listen queue, not the library's 5: with a queue of 5 a
    // burst of connections waits out SYN retries and the floor's tail is
    // the kernel's, not the library's.
    int listen_fd = -1;
    // This callback takes the place of the library's own socket options, hence the explicit
    // SO_REUSEADDR. It is also where the listening descriptor is captured for the second listen
    // below.
    minimal.set_socket_options([&](socket_t fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      listen_fd = fd;
    });
    const int port = minimal.bind_to_any_port("127.0.0.1");
    // The bind above has already put the socket in the listening state with the library's queue.
    // Linux allows listen to be called again on such a socket, and the second call replaces the
    // queue length.
    if (listen_fd < 0 || ::listen(listen_fd, server::kListenBacklog) != 0) {
      std::fprintf(stderr, "server_bench: the floor could not listen\n");
      return 1;
    }
    // listen_after_bind blocks until stop, so it needs a thread of its own. The socket is
    // listening already, and connections wrk makes before the first accept wait in the queue.
    std::thread serving([&] { minimal.listen_after_bind(); });
    const std::string out = run_wrk(static_cast<std::uint16_t>(port), seconds);
    floor = requests_per_second(out);
    std::printf("floor (minimal cpp-httplib): %.0f requests/s, median %s, p99 %s\n", floor,
                median_latency(out).c_str(), latency_at(out, "99%").c_str());
    // stop makes listen_after_bind return. The join has to follow before the block ends, because
    // the thread uses `minimal` by reference.
    minimal.stop();
    serving.join();
  }
  auto home = support::make_private_temp_dir("server-bench");
  if (!home) return 1;
  server::ServeOptions options;
  options.config_home = *home;
  // Port 0 leaves the choice of a free port to the system; the one chosen is read back through
  // port() below.
  options.port = 0;
  // Every bench client is 127.0.0.1, standing for many clients.
  options.outside_limits.streams_per_client = SIZE_MAX;
  // The log goes to /dev/null, so that it neither mixes with the figures nor adds terminal writes
  // to the measured work.
  options.log = std::fopen("/dev/null", "w");
  auto server = server::Server::start(options);
  if (!server) {
    std::fprintf(stderr, "server_bench: %s\n", server.error().message.c_str());
    return 1;
  }
  const std::string out = run_wrk((*server)->port(), seconds);
  const double ours = requests_per_second(out);
  std::printf("tarvik server:               %.0f requests/s, median %s, p99 %s\n", ours,
              median_latency(out).c_str(), latency_at(out, "99%").c_str());
  // A floor of 0 means that wrk's report held no rate; the ratio is then printed as 0 instead of
  // dividing by it.
  std::printf("throughput ratio to the floor: %.2f (goal >= 1)\n", floor > 0 ? ours / floor : 0.0);
  (*server)->stop();
  std::filesystem::remove_all(*home);
  return 0;
}

// Set before the server's child is forked: its clients are one client.
bool g_one_client = false;

// The child: serves, then publishes on the session named by the parent.
[[noreturn]] void serve_child(int to_parent, int from_parent) {
  // Speaks a line protocol with the parent. The port goes out first; then "trim" is answered by
  // "trimmed", and "SESSION EVENTS RATE" by "done NANOSECONDS". Each command gets one line back,
  // so the parent can use the answer as a signal that the work is over. End of file on the command
  // pipe ends the loop and shuts the server down.
  auto home = support::make_private_temp_dir("server-bench");
  server::ServeOptions options;
  options.config_home = *home;
  options.port = 0;
  // Every bench client is 127.0.0.1, standing for many clients, but where
  // one client's share of streams is what is measured.
  if (!g_one_client) options.outside_limits.streams_per_client = SIZE_MAX;
  options.log = std::fopen("/dev/null", "w");
  auto server = server::Server::start(options);
  if (!server) _exit(1);
  const std::string port = std::to_string((*server)->port()) + "\n";
  if (write(to_parent, port.data(), port.size()) < 0) _exit(1);
  FILE* commands = fdopen(from_parent, "r");
  char line[512];
  while (std::fgets(line, sizeof(line), commands)) {
    // fgets keeps the newline, so the comparison includes it. This test has to come before the
    // sscanf below, which would take "trim" as a malformed publish command and end the loop.
    if (std::string_view(line) == "trim\n") {
      // Gives back what the allocator keeps from the burst of connections
      // (each request's store connection, freed since), so the figure after
      // it is what the open streams themselves hold.
      malloc_trim(0);
      if (write(to_parent, "trimmed\n", 8) < 0) break;
      continue;
    }
    char session[256];
    long events = 0;
    long rate = 0;
    // The width of 255 leaves room for the terminating zero in `session`. A line without all three
    // fields ends the loop, and with it the server.
    if (std::sscanf(line, "%255s %ld %ld", session, &events, &rate) != 3) break;
    auto channel = (*server)->state().broadcaster_for(session);
    const auto start = Clock::now();
    for (long i = 0; i < events; ++i) {
      // Each event has a fixed due time counted from the start, so one late wake-up does not push
      // back the rest. At 1000 per second, event 250 is due at 250 * 1000000000 / 1000 ns, which
      // is 250 ms. When the loop has fallen behind, the sleep returns at once and it catches up.
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1000000000LL / rate));
      // The delta's text carries its own index and send time, as in "42:1000000". drain() in the
      // parent splits it at the colon, so this format and that parser must change together.
      channel->publish(server::SessionEvent{
          session, "", server::AssistantDeltaEvent{std::to_string(i) + ":" + std::to_string(now_ns())}});
    }
    // How long publishing took: the rate it reached.
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // With 10000 events at 1000 per second the last one is due 9.999 s after the start, so an
    // undisturbed run reports slightly more than 9999000000 ns.
    const std::string done = "done " + std::to_string(took) + "\n";
    if (write(to_parent, done.data(), done.size()) < 0) break;
  }
  (*server)->stop();
  std::filesystem::remove_all(*home);
  // _exit rather than a return or exit: the child is a fork of the benchmark, and must not run the
  // parent's exit handlers or flush its copied output buffers a second time.
  _exit(0);
}

struct Stream {
  int fd = -1;
  // Bytes received but not yet parsed: after drain() this holds at most the start of an unfinished
  // frame.
  std::string buffer;
  bool snapshot = false;
  // The index carried by the newest delta, counted from 0, not the number of deltas received; -1
  // until the first one arrives.
  long last = -1;
  std::int64_t first_at = 0;  // when its first and last deltas arrived
  std::int64_t last_at = 0;
};

// Reads what arrived on `stream`; records the latency of each delta.
void drain(Stream& stream, std::vector<std::int64_t>& latencies, long& received) {
  char chunk[65536];
  for (;;) {
    // The socket is non-blocking, so an empty one returns -1 and ends the loop. On a blocking
    // socket this would hang the reader thread and every other stream in its group.
    const ssize_t n = read(stream.fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    stream.buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t at = 0;
  for (;;) {
    // A blank line ends an event-stream frame. A frame cut off by the read stays in the buffer,
    // and the next call completes it.
    const auto end = stream.buffer.find("\n\n", at);
    if (end == std::string::npos) break;
    const std::string_view frame(stream.buffer.data() + at, end - at);
    if (frame.find("event: snapshot") != std::string_view::npos) stream.snapshot = true;
    const auto delta = frame.find("\"delta\":\"");
    if (delta != std::string_view::npos) {
      // The searched key, with its quotes and colon, is 9 characters long. For "42:1000000" atol
      // stops at the colon and gives index 42, then atoll reads the send time. Received at
      // 3500000, that delta counts as 2500000 ns, or 2.5 ms.
      const char* text = frame.data() + delta + 9;
      const long index = std::atol(text);
      const std::int64_t sent = std::atoll(std::strchr(text, ':') + 1);
      const std::int64_t now = now_ns();
      latencies.push_back(now - sent);
      if (stream.first_at == 0) stream.first_at = now;
      stream.last_at = now;
      stream.last = index;
      ++received;
    }
    at = end + 2;
  }
  // Parsed frames are removed in one go after the loop. `frame` is a view into the buffer, so
  // erasing inside the loop would invalidate it, and would also move the remaining bytes once per
  // frame.
  stream.buffer.erase(0, at);
}

// Forks the server first, while this process has started no reader threads. It then opens the
// streams, waits for every snapshot, has the child publish, and works out the figures once the
// readers are joined. Returns 0, or 1 when the set-up fails or the rate asked was not reached.
int streams(int count, long events, long rate) {
  const auto pipes = bench::fork_with_pipes(serve_child);
  const pid_t child = pipes.pid;
  const int to_child = pipes.to_child;
  FILE* from_child = pipes.from_child;
  const int port = bench::read_port(from_child);
  if (port == 0) return 1;
  char line[64];

  httplib::Client client("127.0.0.1", port);
  auto created = client.Post("/sessions");
  if (!created || created->status != 201) return 1;
  const std::string session = nlohmann::json::parse(created->body)["session_id"];
  // Taken after the session exists and before the first stream connects, so the session's own
  // memory is not charged to the streams.
  const long rss_before = status_field(child, "VmRSS");

  const int threads = 4;
  std::vector<std::vector<Stream>> groups(threads);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /sessions/" + session + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto connect_start = Clock::now();
  for (int i = 0; i < count; ++i) {
    Stream s;
    s.fd = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting and sending are done while the socket still blocks, which spares this loop from
    // handling a connection in progress. It becomes non-blocking just after, as drain() requires.
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        write(s.fd, request.data(), request.size()) < 0) {
      std::fprintf(stderr, "server_bench: connection %d failed\n", i);
      return 1;
    }
    fcntl(s.fd, F_SETFL, O_NONBLOCK);
    // Streams are dealt out in turn, so the groups differ by at most one: 1000 streams give 250 to
    // each of the 4 readers.
    groups[static_cast<std::size_t>(i % threads)].push_back(std::move(s));
  }

  // Each reader writes to its own slot here and in `received`, so no lock is needed. The main
  // thread reads both after the joins.
  std::vector<std::vector<std::int64_t>> latencies(threads);
  std::vector<long> received(threads, 0);
  // Counts reader threads, not streams: a reader adds 1 when the last stream of its group has its
  // snapshot.
  std::atomic<int> ready{0};
  std::atomic<bool> finished{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      auto& group = groups[static_cast<std::size_t>(t)];
      const int poller = epoll_create1(0);
      for (std::size_t i = 0; i < group.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        // The stream's position in its group comes back with each event. The groups no longer
        // change once the readers run, so the index stays valid.
        event.data.u64 = i;
        // Registration is level-triggered, so a snapshot that arrived before this call is still
        // reported.
        epoll_ctl(poller, EPOLL_CTL_ADD, group[i].fd, &event);
      }
      std::size_t with_snapshot = 0;
      std::vector<epoll_event> events_out(256);
      while (!finished.load()) {
        // The 100 ms timeout bounds how long a quiet reader takes to notice `finished`.
        const int n = epoll_wait(poller, events_out.data(), static_cast<int>(events_out.size()), 100);
        for (int k = 0; k < n; ++k) {
          Stream& s = group[events_out[static_cast<std::size_t>(k)].data.u64];
          const bool had = s.snapshot;
          drain(s, latencies[static_cast<std::size_t>(t)], received[static_cast<std::size_t>(t)]);
          // `had` makes each stream count once, on the call that first sees its snapshot, however
          // many frames follow.
          if (!had && s.snapshot && ++with_snapshot == group.size()) ready.fetch_add(1);
        }
      }
      close(poller);
    });
  }
  // Publishing must wait for every snapshot: events sent before a stream is subscribed could not
  // reach it and would show up as lost. The 60 s are counted from the first connection, not from
  // this loop.
  while (ready.load() < threads) {
    if (Clock::now() - connect_start > std::chrono::seconds(60)) {
      std::fprintf(stderr, "server_bench: not every stream opened within 60 s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
  const long rss_open = status_field(child, "VmRSS");
  const long server_threads = status_field(child, "Threads");
  // Waiting for the answer ensures that malloc_trim has finished before the next reading. It also
  // takes "trimmed" off the pipe, so that the next line read is the one that reports publishing.
  if (write(to_child, "trim\n", 5) < 0 || !std::fgets(line, sizeof(line), from_child)) return 1;
  const long rss_trimmed = status_field(child, "VmRSS");

  const std::string command = session + " " + std::to_string(events) + " " + std::to_string(rate) + "\n";
  if (write(to_child, command.data(), command.size()) < 0) return 1;
  // Blocks for the whole publishing run, since the child answers after its last event.
  if (!std::fgets(line, sizeof(line), from_child)) return 1;
  // Skips the 5 characters of "done " and turns nanoseconds into seconds: "done 9999000000" gives
  // 9.999.
  const double publish_seconds = std::atof(line + 5) / 1e9;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last deliveries
  finished.store(true);
  // The joins must come before the latencies and counts are read. Whatever arrives after the half
  // second of grace is not read, and so counts as lost.
  for (auto& r : readers) r.join();
  const long rss_after = status_field(child, "VmRSS");
  // Closing the command pipe is what tells the child to stop. Without it the waitpid below would
  // not return, because the child would still be waiting for a command.
  close(to_child);
  for (auto& group : groups) {
    for (auto& s : group) close(s.fd);
  }
  waitpid(child, nullptr, 0);

  // The rate the readers saw: each stream's deliveries over the time from
  // its first delta to its last, the slowest stream counting.
  double slowest_read_rate = -1;
  for (const auto& group : groups) {
    for (const auto& s : group) {
      // A stream with no delta or a single one has no time span to divide by. If that holds for
      // all of them, the slowest rate stays at -1 and fails the check at the end when more than
      // one event was asked for.
      if (s.last_at <= s.first_at) continue;
      const double span = static_cast<double>(s.last_at - s.first_at) / 1e9;
      // The last index equals the number of intervals since event 0: index 9999 reached in 9.999 s
      // is 1000 per second. Events lost in between do not lower this rate; they are reported in
      // the deliveries figure.
      const double stream_rate = static_cast<double>(s.last) / span;
      if (slowest_read_rate < 0 || stream_rate < slowest_read_rate) slowest_read_rate = stream_rate;
    }
  }
  std::vector<std::int64_t> all;
  long total = 0;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), latencies[static_cast<std::size_t>(t)].begin(), latencies[static_cast<std::size_t>(t)].end());
    total += received[static_cast<std::size_t>(t)];
  }
  std::sort(all.begin(), all.end());
  // Takes the sample at position p * (n - 1), rounded down, from the sorted list: of 10 samples,
  // p50 is the one at index 4. The result is converted from nanoseconds to milliseconds.
  const auto pct = [&](double p) {
    return all.empty() ? 0.0 : static_cast<double>(all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]) / 1e6;
  };
  // Every stream should receive every event: 10000 events on 1000 streams make 10000000
  // deliveries.
  const long expected = events * count;
  std::printf("%d streams opened in %.2f s; server threads %ld\n", count, open_seconds, server_threads);
  std::printf("server RSS: %ld KiB before, %ld KiB with the streams open (%.1f KiB per stream), %ld KiB after\n",
              rss_before, rss_open, count > 0 ? static_cast<double>(rss_open - rss_before) / count : 0.0, rss_after);
  std::printf("after malloc_trim: %ld KiB (%.1f KiB per stream)\n", rss_trimmed,
              count > 0 ? static_cast<double>(rss_trimmed - rss_before) / count : 0.0);
  std::printf("%ld events at %ld/s: %ld of %ld deliveries (%.2f %% lost to lag)\n", events, rate, total, expected,
              expected > 0 ? 100.0 * static_cast<double>(expected - total) / static_cast<double>(expected) : 0.0);
  std::printf("delivery latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms; p99 ratio to the 50 ms goal %.2f\n",
              pct(0.5), pct(0.99), pct(1.0), pct(0.99) / 50.0);
  const double published_rate = publish_seconds > 0 ? static_cast<double>(events) / publish_seconds : 0.0;
  std::printf("rate asked %ld/s: published %.0f/s (ratio %.2f), slowest stream read %.0f/s (ratio %.2f)\n", rate,
              published_rate, published_rate / static_cast<double>(rate), slowest_read_rate,
              slowest_read_rate / static_cast<double>(rate));
  std::printf("server threads per 1,000 streams: %.1f\n",
              count > 0 ? 1000.0 * static_cast<double>(server_threads) / count : 0.0);
  // Latency at a lower rate than asked measures an easier load: say so.
  constexpr double kRateFloor = 0.95;
  // A single event has no interval and so no read rate, hence the test for more than one. At 1000
  // per second asked, either rate falling below 950 fails the run, after all the figures have been
  // printed.
  if (events > 1 && (published_rate < kRateFloor * static_cast<double>(rate) ||
                     slowest_read_rate < kRateFloor * static_cast<double>(rate))) {
    std::printf("FAILED: the event rate reached is below %.0f %% of the rate asked\n", kRateFloor * 100);
    return 1;
  }
  return 0;
}


// -- a server in a child process, and plain clients -------------------------

struct Child {
  pid_t pid = -1;
  // Stays 0 when the child could not report a port; callers test for that before using the rest.
  int port = 0;
  // Holds the child's life as well as its commands: closing it makes the child shut down.
  int to_child = -1;
  FILE* from_child = nullptr;
};

// Returns once the child has sent its port, so callers can connect straight away. Settings the
// child reads, such as g_one_client, must be in place before this call, as the fork copies them.
Child spawn_server() {
  const auto pipes = bench::fork_with_pipes(serve_child);
  Child out{pipes.pid, 0, pipes.to_child, pipes.from_child};
  out.port = bench::read_port(out.from_child);
  return out;
}

// The pipe has to be closed before the wait, since the child leaves its command loop at end of
// file. `child` must not be used afterwards.
void end_server(Child& child) {
  close(child.to_child);
  waitpid(child.pid, nullptr, 0);
  std::fclose(child.from_child);
}

// A trimmed resident size: what the process holds, not what its allocator
// kept from a burst already over.
long trimmed_rss(Child& child) {
  // Returns -1 when the child no longer takes or answers commands. Reading the reply first
  // guarantees that the trim is over when the memory is measured.
  if (write(child.to_child, "trim\n", 5) < 0) return -1;
  char line[64];
  if (!std::fgets(line, sizeof(line), child.from_child)) return -1;
  return status_field(child.pid, "VmRSS");
}

// Returns a connected descriptor that the caller must close, or -1. TCP_NODELAY makes small
// requests leave at once instead of waiting to be merged, which would distort the latencies.
int connect_blocking(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  return fd;
}

// send may accept part of the data, so the loop advances past what was taken. MSG_NOSIGNAL turns a
// connection closed by the server into a false return instead of a signal that would kill the
// benchmark; flood() counts on this.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// GET /health `count` times over one kept-alive connection; the latencies
// in milliseconds, sorted.
std::vector<double> health_latencies(int port, int count) {
  std::vector<double> out;
  const int fd = connect_blocking(port);
  if (fd < 0) return out;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char buffer[4096];
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!send_all(fd, request)) break;
    std::string reply;
    // The reply is taken as complete once the "version" key of the health body has been seen,
    // without parsing the length. The search runs over all bytes so far, because the key may be
    // split between two reads.
    while (reply.find("\"version\"") == std::string::npos) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    // A connection that ended early yields no sample. The list is then shorter than `count`, which
    // is how print_health_under_load recognises a server that stopped answering.
    if (reply.find("\"version\"") == std::string::npos) break;
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  close(fd);
  std::sort(out.begin(), out.end());
  return out;
}

// Expects ascending input. With 2000 samples, p = 0.99 gives 0.99 * 1999 = 1979.01, so index 1979.
// An empty list gives -1, which cannot be mistaken for a latency.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? -1.0 : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

void print_health_under_load(int port, const char* what) {
  const auto latencies = health_latencies(port, 2000);
  if (latencies.size() < 2000) std::printf("FAILED: /health stopped answering after %zu requests\n", latencies.size());
  const double p99 = percentile(latencies, 0.99);
  std::printf("/health with %s open: p50 %.2f ms, p99 %.2f ms; p99 ratio to the 50 ms goal %.2f\n", what,
              percentile(latencies, 0.5), p99, p99 / 50.0);
}

// Clients that sent `request` and then nothing: event streams (read up to
// their snapshot) or slow heads. Their memory and threads on the server,
// and /health meanwhile.
int held_connections(int count, bool streams_mode) {
  Child child = spawn_server();
  if (child.port == 0) return 1;
  // The header value has no line end and the head no closing blank line, so the server has to go
  // on waiting for the rest. This is the request of the slow mode; the streams mode replaces it
  // below.
  std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a";
  if (streams_mode) {
    // The client lives in this block alone, so its connection is closed before the memory baseline
    // is taken.
    httplib::Client client("127.0.0.1", child.port);
    auto created = client.Post("/sessions");
    if (!created || created->status != 201) return 1;
    const std::string session = nlohmann::json::parse(created->body)["session_id"];
    request = "GET /sessions/" + session + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  // Both memory readings are trimmed first, so their difference reflects what the open connections
  // hold rather than what the allocator kept.
  const long rss_before = trimmed_rss(child);
  const long threads_before = status_field(child.pid, "Threads");
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  const auto opening = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int fd = connect_blocking(child.port);
    if (fd < 0 || !send_all(fd, request)) {
      std::fprintf(stderr, "server_bench: connection %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  if (streams_mode) {
    timeval timeout{10, 0};
    char buffer[4096];
    // The snapshots are read after all the connections are open, one stream at a time. The receive
    // timeout turns a stream that stays silent for 10 s into an error instead of a hang.
    for (const int fd : fds) {
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      std::string seen;
      while (seen.find("event: snapshot") == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
          std::fprintf(stderr, "server_bench: a stream gave no snapshot\n");
          return 1;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - opening).count();
  const long rss_open = trimmed_rss(child);
  const long threads_open = status_field(child.pid, "Threads");
  const char* what = streams_mode ? "idle event streams" : "slow connections";
  // For example, growth from 20000 to 180000 KiB over 10000 connections is 16 KiB each, a ratio of
  // 1.00 to the goal.
  const double per = static_cast<double>(rss_open - rss_before) / count;
  std::printf("%d %s opened in %.2f s\n", count, what, open_seconds);
  std::printf("server RSS: %ld KiB before, %ld KiB with them open: %.2f KiB each; ratio to the 16 KiB goal %.2f\n",
              rss_before, rss_open, per, per / 16.0);
  std::printf("server threads: %ld before, %ld with them open (ratio %.2f, goal 1)\n", threads_before, threads_open,
              static_cast<double>(threads_open) / static_cast<double>(threads_before));
  // Must run before the descriptors are closed, as the point is how /health answers while they are
  // held.
  print_health_under_load(child.port, what);
  for (const int fd : fds) close(fd);
  end_server(child);
  return 0;
}

// One client opening more event streams than its share: how many the
// server admits (goal: its share exactly, the rest refused with 429) and
// /health latency with them open.
int stream_share(int count) {
  // Set before the fork, so the child leaves its limit on streams per client at the default
  // instead of lifting it.
  g_one_client = true;
  Child child = spawn_server();
  if (child.port == 0) return 1;
  httplib::Client client("127.0.0.1", child.port);
  auto created = client.Post("/sessions");
  if (!created || created->status != 201) return 1;
  const std::string session = nlohmann::json::parse(created->body)["session_id"];
  const std::string request = "GET /sessions/" + session + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds;
  int admitted = 0;
  int refused = 0;
  char buffer[4096];
  for (int i = 0; i < count; ++i) {
    const int fd = connect_blocking(child.port);
    if (fd < 0 || !send_all(fd, request)) {
      std::fprintf(stderr, "server_bench: connection %d failed\n", i);
      return 1;
    }
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string seen;
    // The status line is enough to tell admission from refusal, so reading stops at the first line
    // end. A timeout or a close leaves `seen` without a known status.
    while (seen.find("\r\n") == std::string::npos) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    // Admitted streams stay open so that they keep counting against the share while later ones are
    // tried. An answer that is neither 200 nor 429 is closed and counted in neither total, so the
    // two may add up to less than `count`.
    if (seen.rfind("HTTP/1.1 200", 0) == 0) {
      ++admitted;
      fds.push_back(fd);
    } else {
      if (seen.rfind("HTTP/1.1 429", 0) == 0) ++refused;
      close(fd);
    }
  }
  // With a share of 1000, say, 1100 streams should give 1000 admitted and 100 refused, both ratios
  // 1. When no more are asked for than the share, the second divisor is held at 1 to avoid
  // dividing by zero.
  const int share = static_cast<int>(server::kStreamsPerClient);
  std::printf("%d event streams from one client: %d admitted (ratio to its share of %d: %.2f, goal 1), "
              "%d refused with 429 (ratio to the %d past the share: %.2f, goal 1)\n",
              count, admitted, share, admitted / static_cast<double>(share), refused, count - share,
              refused / static_cast<double>(std::max(1, count - share)));
  print_health_under_load(child.port, "one client's streams");
  for (const int fd : fds) close(fd);
  end_server(child);
  return 0;
}

// Clients that keep sending: header lines without end, or a chunked body
// without end, until the server closes on them.
int flood(int connections, long megabytes) {
  Child child = spawn_server();
  if (child.port == 0) return 1;
  const long idle = trimmed_rss(child);
  std::printf("server idle RSS %ld KiB\n", idle);
  struct Kind {
    const char* name;
    std::string head;
    std::string piece;
  };
  // The piece is made of whole lines, a little over 64 KiB, so sending it repeatedly continues the
  // header block without a broken line or the blank line that would end it.
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "X-Flood: aaaaaaaaaaaaaaaa\r\n";
  // The body is 65520 spaces, which the size line gives in hexadecimal as "fff0". With that line
  // and the closing line end, one chunk is 65528 bytes, just under 64 KiB. The zero-sized chunk
  // that would end the body is not sent.
  const std::string body(64 * 1024 - 16, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof(size_line), "%zx\r\n", body.size());
  const Kind kinds[] = {
      {"header lines", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", lines},
      {"a chunked body", "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n",
       std::string(size_line) + body + "\r\n"},
  };
  for (const auto& kind : kinds) {
    std::vector<std::thread> senders;
    std::atomic<long> sent{0};
    const auto start = Clock::now();
    for (int c = 0; c < connections; ++c) {
      // The threads borrow `kind`, `sent` and the child's port by reference; the joins below keep
      // all of them alive long enough.
      senders.emplace_back([&] {
        const int fd = connect_blocking(child.port);
        if (fd < 0 || !send_all(fd, kind.head)) return;
        // 400 megabytes means 419430400 bytes here. A sender stops at this limit or at the first
        // failed send, whichever comes first.
        const long limit = megabytes * 1024 * 1024;
        long mine = 0;
        while (mine < limit && send_all(fd, kind.piece)) mine += static_cast<long>(kind.piece.size());
        // Adds up whole pieces; the head and a piece cut off by the close are left out. The total
        // is atomic because the senders finish at the same time.
        sent += mine;
        close(fd);
      });
    }
    for (auto& t : senders) t.join();
    // VmHWM is the highest resident size since the process began and does not fall between the two
    // kinds, so the second figure is at least as large as the first.
    const long peak = status_field(child.pid, "VmHWM");
    const double over = static_cast<double>(peak - idle) / 1024.0;
    std::printf("%d clients sending %s: %.1f MB sent in %.2f s before the server closed on them; peak RSS %ld KiB, "
                "%.1f MiB over idle; ratio to the 64 MiB goal %.2f\n",
                connections, kind.name, static_cast<double>(sent.load()) / 1e6,
                std::chrono::duration<double>(Clock::now() - start).count(), peak, over, over / 64.0);
  }
  // No flooding connection is left at this point: the check shows whether the server still
  // answers, and how fast, after the floods.
  print_health_under_load(child.port, "nothing");
  end_server(child);
  return 0;
}

// Ten thousand connections need more descriptors than a shell's default.
void raise_descriptor_limit() {
  // Raises the soft limit to the hard one, which needs no privilege. main calls this before any
  // server is forked, and children inherit the limit, so both ends of the connections profit. A
  // failure is passed over, and shows later as a connection that cannot be opened.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// The transport's cases, in server_bench_transport.cpp.
int transport_bench(const std::string& mode, int argc, char** argv);
namespace bench {
int attacker_shapes(const std::string& mode, int argc, char** argv);  // server_bench_shapes.cpp
}
namespace bench_keys {
int keys_bench(const std::string& mode, int argc, char** argv);  // server_bench_keys.cpp
}
int store_bench(const std::string& mode, int argc, char** argv);  // server_bench_store.cpp
int quota_bench(const std::string& mode, int argc, char** argv);  // server_bench_quota.cpp
int disk_bench(const std::string& mode, int argc, char** argv);   // server_bench_disk.cpp
namespace bench_holdings {
int holdings_bench(const std::string& mode, int argc, char** argv);  // server_bench_holdings.cpp
}
namespace bench_cost {
int cost(int argc, char** argv);  // server_bench_cost.cpp
}
namespace bench_ledger {
int ledger_bench(const std::string& mode, int argc, char** argv);  // server_bench_ledger.cpp
}
namespace bench_side {
int one_tenant(int rounds, int seconds);  // server_bench_side.cpp
}
namespace bench_answers {
int file_answers(int turns);  // server_bench_answers.cpp
}
namespace bench_waits {
int starved_handlers(int chats, int downloads, int requests);  // server_bench_waits.cpp
int outside_waits(bool listings, int clients, int requests);     // server_bench_waits.cpp
int otp_victim(int runs);                                          // server_bench_waits.cpp
int mailbox(int runs);                                             // server_bench_waits.cpp
int queue_refusals(int past);                                      // server_bench_waits.cpp
int keyless_outside(int clients, int requests);                    // server_bench_waits.cpp
int keyless_newcomer(int addresses, int runs);                     // server_bench_waits.cpp
}

int main(int argc, char** argv) {
  raise_descriptor_limit();
  const std::string mode = argc > 1 ? argv[1] : "";
  // Each of these functions is offered the mode in turn. A negative result means that the mode is
  // not its own and the search goes on; zero or more is the exit code of a finished run. A new
  // mode name must therefore not be claimed by an earlier function.
  if (const int code = transport_bench(mode, argc, argv); code >= 0) return code;
  if (const int code = bench::attacker_shapes(mode, argc, argv); code >= 0) return code;
  if (const int code = store_bench(mode, argc, argv); code >= 0) return code;
  if (const int code = quota_bench(mode, argc, argv); code >= 0) return code;
  if (const int code = disk_bench(mode, argc, argv); code >= 0) return code;
  if (const int code = bench_holdings::holdings_bench(mode, argc, argv); code >= 0) return code;
  if (const int code = bench_ledger::ledger_bench(mode, argc, argv); code >= 0) return code;
  if (mode == "cost") return bench_cost::cost(argc, argv);
  if (mode == "one-tenant") {
    return bench_side::one_tenant(argc > 2 ? std::atoi(argv[2]) : 5, argc > 3 ? std::atoi(argv[3]) : 3);
  }
  if (mode == "file-answers") return bench_answers::file_answers(argc > 2 ? std::atoi(argv[2]) : 8);
  // Missing arguments take the defaults written here. atoi gives 0 for text that is not a number,
  // so a mistyped count does not fall back to the default.
  if (mode == "health") return health(argc > 2 ? std::atoi(argv[2]) : 5);
  if (mode == "streams") {
    return streams(argc > 2 ? std::atoi(argv[2]) : 1000, argc > 3 ? std::atol(argv[3]) : 10000,
                   argc > 4 ? std::atol(argv[4]) : 1000);
  }
  if (mode == "idle") return held_connections(argc > 2 ? std::atoi(argv[2]) : 10000, true);
  if (mode == "slow") return held_connections(argc > 2 ? std::atoi(argv[2]) : 10000, false);
  if (mode == "stream-share") return stream_share(argc > 2 ? std::atoi(argv[2]) : 1100);
  // Here -1 alone means "not my mode"; any other value, negative ones included, is returned as the
  // exit code.
  if (const int code = bench::stream_cases(mode, argc, argv); code != -1) return code;
  if (mode == "flood") return flood(argc > 2 ? std::atoi(argv[2]) : 4, argc > 3 ? std::atol(argv[3]) : 400);
  if (mode == "starved") {
    return bench_waits::starved_handlers(argc > 2 ? std::atoi(argv[2]) : 200, argc > 3 ? std::atoi(argv[3]) : 300,
                                         argc > 4 ? std::atoi(argv[4]) : 500);
  }
  // The two modes share one function and differ in the flag and the default number of clients: 100
  // for listings, 300 for otp.
  if (mode == "otp" || mode == "listings") {
    const bool listings = mode == "listings";
    return bench_waits::outside_waits(listings, argc > 2 ? std::atoi(argv[2]) : (listings ? 100 : 300),
                                      argc > 3 ? std::atoi(argv[3]) : 500);
  }
  if (mode == "otp-victim") return bench_waits::otp_victim(argc > 2 ? std::atoi(argv[2]) : 10);
  if (mode == "mailbox") return bench_waits::mailbox(argc > 2 ? std::atoi(argv[2]) : 10);
  if (const int code = bench_keys::keys_bench(mode, argc, argv); code >= 0) return code;
  if (mode == "queue-429") return bench_waits::queue_refusals(argc > 2 ? std::atoi(argv[2]) : 104);
  if (mode == "keyless-outside") {
    return bench_waits::keyless_outside(argc > 2 ? std::atoi(argv[2]) : 64, argc > 3 ? std::atoi(argv[3]) : 200);
  }
  if (mode == "keyless-newcomer") {
    return bench_waits::keyless_newcomer(argc > 2 ? std::atoi(argv[2]) : 40, argc > 3 ? std::atoi(argv[3]) : 5);
  }
  // Reached when no mode matched, including when none was given, as `mode` is then empty.
  std::fputs("usage: server_bench health [SECONDS] | streams [STREAMS] [EVENTS] [RATE] | idle [STREAMS] |\n"
             "       slow [CONNECTIONS] | stream-share [STREAMS] | flood [CONNECTIONS] [MEGABYTES] |\n"
             "       starved [CHATS] [DOWNLOADS] [REQUESTS] |\n"
             "       otp [CLIENTS] [REQUESTS] | listings [CLIENTS] [REQUESTS] |\n"
             "       otp-victim [RUNS] | mailbox [RUNS] | queue-429 [PAST] | keyless-outside [CLIENTS] [REQUESTS] |\n"
             "       keyless-newcomer [ADDRESSES] [RUNS] |\n"
             "       nested-bodies [BODIES] | control-file [READS] |\n"
             "       stalled-streams [STREAMS] [MEGABYTES] | unread-session-gets [GETS] [MEGABYTES] |\n"
             "       session-reads [READS] [MEGABYTES] |\n"
             "       ceiling [STREAMS] | share-bodies [BODIES] | closed-streams [ROUNDS] |\n"
             "       own-address-flood [CAP] [CONNECTIONS] [REQUESTS] |\n"
             "       burst [PIECES] [READERS] [SIZE] [RUNS] | keep-up [RUNS] [MODE...] |\n"
             "       broadcast [STREAMS] [PROCESSES] [SECONDS] [RATE...] |\n"
             "       shapes [CAP] [CONNECTIONS] [SECONDS] [SHAPE...] |\n"
             "       store-writes [CONNECTIONS] [SECONDS] | full-disk [MEGABYTES] |\n"
             "       skill-uploads [UPLOADS] | quota-cost [WRITES] | disk-shares [CASE...] |\n"
             "       ledger-tenants [WRITES] [TENANTS] | chat-room [OPS] |\n"
             "       keyed-flood [CAP] [CONNECTIONS] [SECONDS] | stream-newcomer [CAP] [SECONDS] |\n"
             "       cost [--old PATH/TO/OLD/tarvik] [ROUNDS] [turn|at-once|post|post-2mb|listing...] |\n"
             "       one-tenant [ROUNDS] [SECONDS] | file-answers [TURNS]\n",
             stderr);
  return 2;
}
