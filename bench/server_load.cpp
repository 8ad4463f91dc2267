// server_load [READERS] [SESSIONS] [SLOW] [PIECES] [DELAY_MS] [WORKERS] [FLOOD]
//   The server under load, in a child process: SESSIONS sessions (default
//   100) each run one turn against the stand-in gateway, which streams
//   PIECES text pieces of about 1 KB (default 400) with DELAY_MS (default 5)
//   before each frame; READERS event-stream subscribers (default 1000) read
//   them, spread evenly over the sessions, and SLOW more (default 50)
//   subscribe with a small receive buffer and read nothing until every turn
//   has ended. WORKERS is the server's turn pool (default: the server's own).
//
//   The kernel holds a few MB per connection (socket buffers grow to the
//   system's limits), so a subscriber that reads nothing only falls behind
//   the broadcast once more than that has been sent to it: the slow ones
//   watch the first SLOW/10 sessions, whose turns stream FLOOD pieces
//   (default 8000, about 8 MB) 1 ms apart and start first; those sessions
//   have their regular readers too, reported apart.
//
//   Reports, for the readers: delivery latency from the server's publish to
//   receipt (p50/p99/max) and deliveries lost; for the server: resident
//   memory and threads before the streams, with them open, and at the peak
//   of the turns; for the slow subscribers: what they got once they read
//   (a run of the earliest events, then a jump to the newest the broadcast
//   still held, or a connection the server closed), which shows that they
//   were skipped and did not hold up anybody else.
//
//   The publish time comes from a tap: the server process subscribes to
//   each session's broadcast itself and stamps every event it sees there
//   (polled every 100 us), on the same monotonic clock as the readers.
#include <cstdint>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "store/server_store.hpp"
#include "support/files.hpp"
#include "proc_status.hpp"

namespace {

using bench::status_field;

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Every piece is "p<k>:" and 1,000 letters, so a frame is about 1.1 KB and
// the piece number is read straight from the delta. The letters differ from
// piece to piece: the engine stops a turn whose text keeps repeating.
constexpr std::size_t kFillerBytes = 1000;

std::string filler(std::uint64_t seed) {
  std::string text(kFillerBytes, ' ');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : text) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  return text;
}

// The piece numbers in a delta: the server may hand on several pieces that
// arrived together as one delta.
std::vector<long> pieces_in(std::string_view delta) {
  std::vector<long> found;
  for (std::size_t at = delta.find('p'); at != std::string_view::npos; at = delta.find('p', at + 1)) {
    if (at + 1 < delta.size() && delta[at + 1] >= '0' && delta[at + 1] <= '9') {
      found.push_back(std::atol(delta.data() + at + 1));
    }
  }
  return found;
}

bool read_line(int fd, std::string& line) {
  line.clear();
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) std::perror("server_load: pipe");
}

// The child: starts the server once the parent names the gateway, taps the
// sessions it is told, and writes the tap's records when told to stop.
[[noreturn]] void serve_child(int to_parent, int from_parent, std::size_t workers) {
  std::string gateway_url;
  if (!read_line(from_parent, gateway_url)) _exit(1);
  auto home = support::make_private_temp_dir("server-load");
  if (!home) _exit(1);
  ::setenv("TARVIK_CONFIG_HOME", home->c_str(), 1);
  ::setenv("TARVIK_SECRET_KEY", "server-load", 1);
  server::ServeOptions options;
  options.config_home = *home;
  options.port = 0;
  // Every bench client is 127.0.0.1, standing for many clients.
  options.outside_limits.streams_per_client = SIZE_MAX;
  options.log = std::fopen("/dev/null", "w");
  if (workers > 0) options.turn_workers = workers;
  auto started = server::Server::start(options);
  if (!started) _exit(1);
  auto& srv = **started;
  server_store::ProviderCredentialWrite credential;
  credential.api_key = "load";
  credential.base_url = gateway_url;
  if (!srv.state().store().upsert_provider_credential("owner", "tarvik", credential)) _exit(1);
  write_line(to_parent, std::to_string(srv.port()));

  std::string line;
  if (!read_line(from_parent, line)) _exit(1);  // "tap id id id ..."
  std::vector<std::string> ids;
  {
    std::size_t at = 4;
    while (at < line.size()) {
      const auto end = std::min(line.find(' ', at), line.size());
      ids.push_back(line.substr(at, end - at));
      at = end + 1;
    }
  }
  std::vector<support::BroadcastReceiver<server::EventPtr>> taps;
  for (const auto& id : ids) taps.push_back(srv.state().broadcaster_for(id)->subscribe());
  // One stamp per (session, piece), taken by a thread per session blocked
  // on its receiver: woken by the publish like every stream's thread.
  std::vector<std::vector<std::int64_t>> stamps(ids.size());
  std::atomic<bool> stop{false};
  std::vector<std::thread> tappers;
  for (std::size_t s = 0; s < taps.size(); ++s) {
    tappers.emplace_back([&, s] {
      while (!stop.load()) {
        auto got = taps[s].recv_for(std::chrono::milliseconds(100));
        if (!got) continue;
        if (std::holds_alternative<support::Closed>(*got)) break;
        const auto* event = std::get_if<server::EventPtr>(&*got);
        if (!event) continue;
        const std::int64_t at = now_ns();
        if (const auto* delta = std::get_if<server::AssistantDeltaEvent>(&(*event)->event.body)) {
          for (const long k : pieces_in(delta->delta)) {
            auto& row = stamps[s];
            if (row.size() <= static_cast<std::size_t>(k)) row.resize(static_cast<std::size_t>(k) + 1, 0);
            if (row[static_cast<std::size_t>(k)] == 0) row[static_cast<std::size_t>(k)] = at;
          }
        }
      }
    });
  }
  write_line(to_parent, "tapped");
  if (!read_line(from_parent, line)) _exit(1);  // "stop FILE"
  stop.store(true);
  for (auto& t : tappers) t.join();
  {
    std::ofstream out(line.substr(5));
    for (std::size_t s = 0; s < stamps.size(); ++s) {
      for (std::size_t k = 0; k < stamps[s].size(); ++k) out << s << ' ' << k << ' ' << stamps[s][k] << '\n';
    }
  }
  taps.clear();
  srv.stop();
  std::error_code ec;
  std::filesystem::remove_all(*home, ec);
  write_line(to_parent, "stopped");
  _exit(0);
}

struct Stream {
  int fd = -1;
  std::size_t session = 0;
  std::string buffer;
  bool snapshot = false;
  bool finished = false;  // saw the turn's end
  bool closed = false;    // the server closed it
  std::vector<long> pieces;
  std::vector<std::int64_t> received_at;
};

// Reads what arrived; false once the connection has ended.
bool drain(Stream& stream) {
  char chunk[65536];
  bool open = true;
  for (;;) {
    const ssize_t n = ::read(stream.fd, chunk, sizeof(chunk));
    if (n == 0) open = false;
    if (n <= 0) break;
    stream.buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::int64_t now = now_ns();
  std::size_t at = 0;
  for (;;) {
    const auto end = stream.buffer.find("\n\n", at);
    if (end == std::string::npos) break;
    const std::string_view frame(stream.buffer.data() + at, end - at);
    if (frame.find("event: snapshot") != std::string_view::npos) stream.snapshot = true;
    if (frame.find("event: assistant_delta") != std::string_view::npos) {
      const auto delta = frame.find("\"delta\":\"");
      if (delta != std::string_view::npos) {
        for (const long k : pieces_in(frame.substr(delta + 9))) {
          stream.pieces.push_back(k);
          stream.received_at.push_back(now);
        }
      }
    }
    if (frame.find("event: state") != std::string_view::npos &&
        (frame.find("\"phase\":\"completed\"") != std::string_view::npos ||
         frame.find("\"phase\":\"failed\"") != std::string_view::npos)) {
      stream.finished = true;
    }
    at = end + 2;
  }
  stream.buffer.erase(0, at);
  if (!open) stream.closed = true;
  return open;
}

int open_stream(std::uint16_t port, const std::string& session, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) {
    // Before connecting, so the advertised window stays small.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /sessions/" + session + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::write(fd, request.data(), request.size()) < 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

double pct(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  return static_cast<double>(sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int readers = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 100;
  const int slow = argc > 3 ? std::atoi(argv[3]) : 50;
  const int pieces = argc > 4 ? std::atoi(argv[4]) : 400;
  const int delay_ms = argc > 5 ? std::atoi(argv[5]) : 5;
  const std::size_t workers = argc > 6 ? static_cast<std::size_t>(std::atoi(argv[6])) : 0;
  const int flood_pieces = argc > 7 ? std::atoi(argv[7]) : 8000;
  const int flooded = std::min(sessions, (slow + 9) / 10);
  if (readers < 0 || sessions <= 0 || slow < 0 || pieces <= 0 || delay_ms < 0 || flood_pieces <= 0) {
    std::fputs("usage: server_load [READERS] [SESSIONS] [SLOW] [PIECES] [DELAY_MS] [WORKERS] [FLOOD]\n", stderr);
    return 2;
  }
  const auto pieces_of = [&](std::size_t session) {
    return static_cast<int>(session) < flooded ? flood_pieces : pieces;
  };

  int up[2];
  int down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  // Forked before any thread starts here, so the child starts clean.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    serve_child(up[1], down[0], workers);
  }
  ::close(up[1]);
  ::close(down[0]);

  // The gateway answers in the order requests come; the flooded sessions'
  // turns are started first and their requests awaited, so they get these.
  const auto reply = [&](int count, int delay) {
    json text = json::array();
    for (int k = 0; k < count; ++k) text.push_back(fmt::format("p{}:{}", k, filler(static_cast<std::uint64_t>(k))));
    return json{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", text}}}}, {"delay_ms", delay}};
  };
  json replies = json::array();
  for (int s = 0; s < sessions; ++s) {
    replies.push_back(s < flooded ? reply(flood_pieces, 1) : reply(pieces, delay_ms));
  }
  auto script = gateway::parse_script(json{{"replies", replies}}.dump());
  gateway::Gateway gw;
  if (!script || !gw.start(std::move(*script))) {
    std::fputs("server_load: the gateway failed to start\n", stderr);
    return 1;
  }
  write_line(down[1], gw.base_url());
  std::string line;
  if (!read_line(up[0], line)) {
    std::fputs("server_load: the server failed to start\n", stderr);
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(line.c_str()));

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  std::vector<std::string> ids;
  for (int s = 0; s < sessions; ++s) {
    auto created = client.Post("/sessions", R"({"cwd":"/"})", "application/json");
    if (!created || created->status != 201) {
      std::fputs("server_load: creating a session failed\n", stderr);
      return 1;
    }
    ids.push_back(json::parse(created->body)["session_id"]);
  }
  std::string tap = "tap";
  for (const auto& id : ids) tap += " " + id;
  write_line(down[1], tap);
  if (!read_line(up[0], line) || line != "tapped") return 1;

  const long rss_base = status_field(child, "VmRSS");
  const long threads_base = status_field(child, "Threads");

  // Readers, spread over four epoll threads; the slow ones on their own.
  constexpr int kThreads = 4;
  std::vector<std::vector<Stream>> groups(kThreads);
  const auto open_start = Clock::now();
  for (int i = 0; i < readers; ++i) {
    Stream s;
    s.session = static_cast<std::size_t>(i % sessions);
    s.fd = open_stream(port, ids[s.session], 0);
    if (s.fd < 0) {
      std::fprintf(stderr, "server_load: reader %d could not connect\n", i);
      return 1;
    }
    groups[static_cast<std::size_t>(i % kThreads)].push_back(std::move(s));
  }
  std::vector<Stream> laggards;
  for (int i = 0; i < slow; ++i) {
    Stream s;
    s.session = static_cast<std::size_t>(i % flooded);
    s.fd = open_stream(port, ids[s.session], 2048);
    if (s.fd < 0) return 1;
    laggards.push_back(std::move(s));
  }

  std::atomic<int> with_snapshot{0};
  std::atomic<int> done{0};
  std::atomic<bool> give_up{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& group = groups[static_cast<std::size_t>(t)];
      const int poller = ::epoll_create1(0);
      for (std::size_t i = 0; i < group.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, group[i].fd, &event);
      }
      std::size_t left = group.size();
      std::vector<epoll_event> ready(256);
      while (left > 0 && !give_up.load()) {
        const int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 100);
        for (int k = 0; k < n; ++k) {
          Stream& s = group[ready[static_cast<std::size_t>(k)].data.u64];
          const bool had_snapshot = s.snapshot;
          const bool was_done = s.finished || s.closed;
          drain(s);
          if (!had_snapshot && s.snapshot) with_snapshot.fetch_add(1);
          if (!was_done && (s.finished || s.closed)) {
            done.fetch_add(1);
            --left;
            ::epoll_ctl(poller, EPOLL_CTL_DEL, s.fd, nullptr);
          }
        }
      }
      ::close(poller);
    });
  }
  while (with_snapshot.load() < readers) {
    if (Clock::now() - open_start > std::chrono::seconds(60)) {
      std::fprintf(stderr, "server_load: only %d of %d streams opened within 60 s\n", with_snapshot.load(), readers);
      give_up.store(true);
      for (auto& th : threads) th.join();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - open_start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the slow ones have subscribed too
  const long rss_open = status_field(child, "VmRSS");
  const long threads_open = status_field(child, "Threads");

  const auto turns_start = Clock::now();
  int accepted = 0;
  const auto model_requests = [&] {
    int n = 0;
    for (const auto& request : gw.requests()) n += request.path.ends_with("/v1/messages");
    return n;
  };
  for (std::size_t s = 0; s < ids.size(); ++s) {
    if (static_cast<int>(s) == flooded) {
      while (model_requests() < flooded && Clock::now() - turns_start < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    auto posted = client.Post("/sessions/" + ids[s] + "/message", R"({"message":"go"})", "application/json");
    if (posted && posted->status == 202) ++accepted;
  }
  long rss_peak = rss_open;
  long threads_peak = threads_open;
  while (done.load() < readers && Clock::now() - turns_start < std::chrono::seconds(180)) {
    rss_peak = std::max(rss_peak, status_field(child, "VmRSS"));
    threads_peak = std::max(threads_peak, status_field(child, "Threads"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double turns_seconds = std::chrono::duration<double>(Clock::now() - turns_start).count();
  give_up.store(true);
  for (auto& th : threads) th.join();

  // Now the slow subscribers read what is left for them, for up to 10 s.
  {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      bool waiting = false;
      bool progress = false;
      for (auto& s : laggards) {
        if (s.finished || s.closed) continue;
        waiting = true;
        const std::size_t before = s.pieces.size();
        drain(s);
        progress = progress || s.pieces.size() != before || s.finished || s.closed;
      }
      if (!waiting || Clock::now() > deadline) break;
      if (!progress) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const std::string stamp_file = "/tmp/server_load_stamps." + std::to_string(::getpid());
  write_line(down[1], "stop " + stamp_file);
  read_line(up[0], line);
  ::waitpid(child, nullptr, 0);
  gw.stop();

  std::vector<std::vector<std::int64_t>> stamps(ids.size());
  {
    std::ifstream in(stamp_file);
    std::size_t s = 0;
    std::size_t k = 0;
    std::int64_t t = 0;
    while (in >> s >> k >> t) {
      if (s >= stamps.size()) continue;
      if (stamps[s].size() <= k) stamps[s].resize(k + 1, 0);
      stamps[s][k] = t;
    }
    std::remove(stamp_file.c_str());
  }

  // Readers of the flooded sessions (beside the slow subscribers) apart.
  std::vector<std::int64_t> latencies;
  std::vector<std::int64_t> flooded_latencies;
  long delivered = 0;
  long lost = 0;
  long flooded_lost = 0;
  int unfinished = 0;
  for (auto& group : groups) {
    for (auto& s : group) {
      const int expected = pieces_of(s.session);
      const bool in_flood = static_cast<int>(s.session) < flooded;
      std::vector<bool> seen(static_cast<std::size_t>(expected), false);
      for (std::size_t i = 0; i < s.pieces.size(); ++i) {
        const long k = s.pieces[i];
        if (k < 0 || k >= expected) continue;
        seen[static_cast<std::size_t>(k)] = true;
        ++delivered;
        const auto& row = stamps[s.session];
        if (static_cast<std::size_t>(k) < row.size() && row[static_cast<std::size_t>(k)] > 0) {
          (in_flood ? flooded_latencies : latencies).push_back(s.received_at[i] - row[static_cast<std::size_t>(k)]);
        }
      }
      (in_flood ? flooded_lost : lost) += std::count(seen.begin(), seen.end(), false);
      if (!s.finished) ++unfinished;
      ::close(s.fd);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  std::sort(flooded_latencies.begin(), flooded_latencies.end());

  // A slow subscriber was skipped when what it got has a hole that ends at
  // the newest events (it skipped to the oldest held and read on), or when
  // the server gave up writing to it and closed the connection.
  int skipped_to_held = 0;
  int closed_by_server = 0;
  int complete = 0;
  long slow_received = 0;
  long largest_jump = 0;
  for (auto& s : laggards) {
    slow_received += static_cast<long>(s.pieces.size());
    bool jumped = false;
    for (std::size_t i = 1; i < s.pieces.size(); ++i) {
      const long gap = s.pieces[i] - s.pieces[i - 1];
      if (gap > 1) {
        jumped = true;
        largest_jump = std::max(largest_jump, gap - 1);
      }
    }
    if (s.closed && !s.finished) {
      ++closed_by_server;
    } else if (jumped && !s.pieces.empty() && s.pieces.back() == flood_pieces - 1) {
      ++skipped_to_held;
    } else if (static_cast<long>(s.pieces.size()) == flood_pieces) {
      ++complete;
    }
    ::close(s.fd);
  }

  std::printf("server_load: %d readers + %d slow subscribers over %d sessions; %d pieces of ~%zu bytes per turn, "
              "%d ms apart; the slow ones on %d sessions streaming %d pieces 1 ms apart\n",
              readers, slow, sessions, pieces, kFillerBytes + 80, delay_ms, flooded, flood_pieces);
  std::printf("streams opened in %.2f s; %d of %d turns accepted, all readers done in %.2f s (%d unfinished)\n",
              open_seconds, accepted, sessions, turns_seconds, unfinished);
  std::printf("server RSS: %ld KiB before the streams, %ld KiB with them open (%.1f KiB per stream), %ld KiB peak "
              "during the turns\n",
              rss_base, rss_open, static_cast<double>(rss_open - rss_base) / (readers + slow), rss_peak);
  // The tap's threads (one per session) are the harness's, not the server's.
  std::printf("server threads: %ld before the streams, %ld with them open, %ld peak during the turns (the %d tap "
              "threads left out)\n",
              threads_base - sessions, threads_open - sessions, threads_peak - sessions, sessions);
  std::printf("readers: %ld deliveries, %ld lost; latency publish -> receipt p50 %.2f ms, p99 %.2f ms, max %.2f ms "
              "(%zu timed)\n",
              delivered, lost + flooded_lost, pct(latencies, 0.5), pct(latencies, 0.99), pct(latencies, 1.0),
              latencies.size());
  std::printf("  of which beside the slow subscribers: %ld lost; p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu timed)\n",
              flooded_lost, pct(flooded_latencies, 0.5), pct(flooded_latencies, 0.99), pct(flooded_latencies, 1.0),
              flooded_latencies.size());
  std::printf("slow subscribers: %d skipped to the oldest held and read on to the end (largest skip %ld events), "
              "%d closed by the server, %d got everything; %ld deliveries in all\n",
              skipped_to_held, largest_jump, closed_by_server, complete, slow_received);
  return lost + flooded_lost == 0 && unfinished == 0 && accepted == sessions ? 0 : 1;
}
