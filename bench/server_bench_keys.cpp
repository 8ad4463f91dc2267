// server_bench nested-bodies [BODIES]
//   A server in a child process; from 4 client addresses at once, BODIES
//   (default 128) bodies of 2 MB each: flat JSON (one long string) and
//   brackets nested a million deep, to a route that reads its body (a local
//   server's POST /sessions/{id}/message). The server's CPU time for the
//   nested bodies beside the flat ones: goal at most 2x. Then a hosted
//   server: the same nested bodies sent whole, without a key, to POST
//   /sessions, beside the same requests with no body at all (the cost of a
//   head): goal at most 2x; and its figure beside the flat bodies read.
//
// server_bench control-file [READS]
//   A local server in a child process reads READS (default 64) times
//   GET /workspace/file of 512 KiB of control characters, whose answer is
//   3 MB of escapes, beside the same of a 512 KiB plain-text file: the
//   server's CPU time, goal at most 2x.
//
// Every figure is the server process's user and system time over the
// requests, as a ratio to its floor in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attack_client.hpp"
#include "child_pipes.hpp"
#include "server/server.hpp"
#include "support/files.hpp"

namespace bench_keys {

namespace {

namespace fs = std::filesystem;
namespace client = bench::client;

constexpr int kAddresses = 4;

struct ServerChild {
  pid_t pid = -1;
  int port = 0;
  int to_child = -1;
  FILE* from_child = nullptr;
};

// A server of its own in a child process, so its CPU time is its own:
// hosted or local, working in `folder` (what a local workspace browser
// shows).
ServerChild spawn(bool hosted, const fs::path& folder) {
  const auto pipes = bench::fork_with_pipes([hosted, folder](int to_parent, int from_parent) {
    if (::chdir(folder.c_str()) != 0) _exit(1);
    ::setenv("TARVIK_SECRET_KEY", "server-bench-secret", 1);
    if (hosted) ::setenv("TARVIK_HOSTED_USER_LOGIN", "1", 1);
    server::ServeOptions options;
    options.config_home = folder / "home";
    options.port = 0;
    options.hosted = hosted;
    options.default_cwd = folder.string();
    options.log = std::fopen("/dev/null", "w");
    auto server = server::Server::start(options);
    if (!server) _exit(1);
    const std::string port = std::to_string((*server)->port()) + "\n";
    if (::write(to_parent, port.data(), port.size()) < 0) _exit(1);
    char byte = 0;
    while (::read(from_parent, &byte, 1) > 0) {
    }
    (*server)->stop();
    _exit(0);
  });
  ServerChild out{pipes.pid, 0, pipes.to_child, pipes.from_child};
  out.port = bench::read_port(out.from_child);
  return out;
}

void end(ServerChild& child) {
  ::close(child.to_child);
  ::waitpid(child.pid, nullptr, 0);
  std::fclose(child.from_child);
}

// User and system time of the whole process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());
    if (i == 15) break;
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sends `request` whole and reads the answer's head and body: its status,
// 0 when none came.
int exchange(int port, const std::string& from, const std::string& request) {
  client::Dial dial;
  dial.receive_timeout_s = 60;
  const int fd = client::connect_from(port, from, dial);
  if (fd < 0) return 0;
  // Refused from its head, the rest of the request is not wanted: the
  // answer is read all the same.
  client::send_all(fd, request);
  const int status = client::read_answer(fd).first;
  ::close(fd);
  return status;
}

std::string post(const std::string& path, const std::string& body) {
  return client::http_request("POST", path, "", body);
}

// `count` requests spread over kAddresses clients sending at once: the
// server's CPU seconds over them, and how many answered `status`.
std::pair<double, int> timed(const ServerChild& child, int count, const std::string& request, int status) {
  std::atomic<int> matched{0};
  const double before = cpu_seconds(child.pid);
  std::vector<std::thread> clients;
  for (int a = 0; a < kAddresses; ++a) {
    clients.emplace_back([&, a] {
      const std::string from = "127.0.5." + std::to_string(a + 1);
      for (int i = a; i < count; i += kAddresses) {
        if (exchange(child.port, from, request) == status) ++matched;
      }
    });
  }
  for (auto& t : clients) t.join();
  return {cpu_seconds(child.pid) - before, matched.load()};
}

int nested_bodies(int bodies) {
  auto folder = support::make_private_temp_dir("server-bench-nested");
  if (!folder) return 1;
  const std::string flat = R"({"message":")" + std::string(2'000'000, 'x') + R"("})";
  const std::string nested = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  bool met = true;

  ServerChild local = spawn(false, *folder);
  if (local.port == 0) return 1;
  // The message goes to no session: read whole, then 404.
  const std::string path = "/sessions/none/message";
  timed(local, kAddresses, post(path, flat), 404);  // the first requests set up what later ones reuse
  const auto [flat_cpu, flat_ok] = timed(local, bodies, post(path, flat), 404);
  const auto [nested_cpu, nested_ok] = timed(local, bodies, post(path, nested), 400);
  end(local);
  const double nested_ratio = nested_cpu / flat_cpu;
  std::printf("%d bodies of 2 MB from %d addresses, read by the server: flat %.3f CPU-s (%d answered 404), nested a "
              "million deep %.3f CPU-s (%d refused 400); nested beside flat %.2fx (goal at most 2x, ratio to the "
              "goal %.2f)\n",
              bodies, kAddresses, flat_cpu, flat_ok, nested_cpu, nested_ok, nested_ratio, nested_ratio / 2.0);
  met = met && nested_ratio <= 2.0 && flat_ok == bodies && nested_ok == bodies;

  ServerChild hosted = spawn(true, *folder);
  if (hosted.port == 0) return 1;
  timed(hosted, kAddresses, post("/sessions", ""), 401);
  const auto [head_cpu, head_ok] = timed(hosted, bodies, post("/sessions", ""), 401);
  const auto [keyless_cpu, keyless_ok] = timed(hosted, bodies, post("/sessions", nested), 401);
  end(hosted);
  const double keyless_ratio = keyless_cpu / std::max(head_cpu, 0.01);
  std::printf("%d keyless POST /sessions from %d addresses: with no body %.3f CPU-s, with a 2 MB nested body sent "
              "whole %.3f CPU-s (%d and %d answered 401); beside no body %.2fx (goal at most 2x, ratio to the goal "
              "%.2f); beside the flat bodies read %.2fx\n",
              bodies, kAddresses, head_cpu, keyless_cpu, head_ok, keyless_ok, keyless_ratio, keyless_ratio / 2.0,
              keyless_cpu / flat_cpu);
  met = met && keyless_ratio <= 2.0 && head_ok == bodies && keyless_ok == bodies;
  std::error_code ec;
  fs::remove_all(*folder, ec);
  return met ? 0 : 1;
}

int control_file(int reads) {
  auto folder = support::make_private_temp_dir("server-bench-control-file");
  if (!folder) return 1;
  constexpr std::size_t kSize = 512 * 1024;
  std::string controls(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) controls[i] = static_cast<char>(1 + i % 7);  // none with a short escape
  if (!support::write_file_atomic(*folder / "plain.txt", std::string(kSize, 'a')) ||
      !support::write_file_atomic(*folder / "controls.bin", controls)) {
    return 1;
  }
  ServerChild local = spawn(false, *folder);
  if (local.port == 0) return 1;
  const auto get = [](const char* name) {
    return "GET /workspace/file?path=" + std::string(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  timed(local, kAddresses, get("plain.txt"), 200);
  const auto [plain_cpu, plain_ok] = timed(local, reads, get("plain.txt"), 200);
  const auto [control_cpu, control_ok] = timed(local, reads, get("controls.bin"), 200);
  end(local);
  const double ratio = control_cpu / plain_cpu;
  std::printf("%d reads of GET /workspace/file, 512 KiB: plain text %.3f CPU-s, control characters (3 MB of "
              "escapes) %.3f CPU-s (%d and %d answered 200); controls beside plain %.2fx (goal at most 2x, ratio to "
              "the goal %.2f)\n",
              reads, plain_cpu, control_cpu, plain_ok, control_ok, ratio, ratio / 2.0);
  std::error_code ec;
  fs::remove_all(*folder, ec);
  return ratio <= 2.0 && plain_ok == reads && control_ok == reads ? 0 : 1;
}

}  // namespace

// The exit code of `mode` when it is one of these cases; -1 otherwise.
int keys_bench(const std::string& mode, int argc, char** argv) {
  if (mode == "nested-bodies") return nested_bodies(argc > 2 ? std::atoi(argv[2]) : 128);
  if (mode == "control-file") return control_file(argc > 2 ? std::atoi(argv[2]) : 64);
  return -1;
}

}  // namespace bench_keys
