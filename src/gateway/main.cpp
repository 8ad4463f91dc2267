// Entry point of tarvik-gateway, the stand-in model gateway on loopback.

#include <charconv>
#include <signal.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "support/files.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tarvik-gateway [--port N] [--script FILE] [--prefix /api] [--port-file FILE]\n"
    "Serves a stand-in model gateway on 127.0.0.1 until interrupted. Without\n"
    "--script it plays a built-in demo: one `bash` tool call, then answers.\n";

// Port 0 asks the gateway for a free port. The two optionals tell an option that was not given
// from one given an empty value, since main acts on their presence.
struct Options {
  std::uint16_t port = 0;
  std::optional<std::string> script_path;
  std::string prefix;
  std::optional<std::string> port_file;
};

// The end check turns down trailing text such as "80a"; an empty text or a sign already fails in
// from_chars. Reading into a wider unsigned lets 65536 be refused before the cast would wrap it to
// 0.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Fills `options`; returns an exit status when the program should end now.
std::optional<int> parse_args(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    // One test for the options that take a value lets a single check below report a value left
    // out. It also lets the last else mean --port-file, so a new option needs a place both here
    // and in the chain.
    const bool takes_value = arg == "--port" || arg == "--script" || arg == "--prefix" || arg == "--port-file";
    if (!takes_value) {
      fmt::print(stderr, "[gateway] unknown argument {}\n{}", arg, kUsage);
      return 2;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "[gateway] {} needs a value\n", arg);
      return 2;
    }
    // Moves i past the value, so in "--prefix --port" the second word is the prefix and not an
    // option. A repeated option overwrites the earlier one.
    const std::string value = argv[++i];
    if (arg == "--port") {
      auto port = parse_port(value);
      if (!port) {
        fmt::print(stderr, "[gateway] --port wants a number from 0 to 65535, not {}\n", value);
        return 2;
      }
      options.port = *port;
    } else if (arg == "--script") {
      options.script_path = value;
    } else if (arg == "--prefix") {
      options.prefix = value;
    } else {
      options.port_file = value;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // The 0 returned for --help is still an engaged optional, so it ends the program just as the 2
  // for a bad argument does.
  if (auto status = parse_args(argc, argv, options)) return *status;

  std::optional<gateway::Script> script;
  if (options.script_path) {
    auto loaded = gateway::load_script(*options.script_path);
    if (!loaded) {
      fmt::print(stderr, "[gateway] script {}\n", loaded.error().message);
      return 1;
    }
    script = std::move(*loaded);
  }

  // Blocked before any thread starts, so every server thread inherits the
  // mask and the signals wait for sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  gateway::Gateway server;
  auto port = server.start(std::move(script), options.port, options.prefix);
  if (!port) {
    fmt::print(stderr, "[gateway] {}\n", port.error().message);
    return 1;
  }
  // Written only once start has bound the port, so the file holds the real number even when --port
  // was 0.
  if (options.port_file) {
    auto written = support::write_file_atomic(*options.port_file, fmt::format("{}\n", *port));
    if (!written) {
      fmt::print(stderr, "[gateway] port file {}\n", written.error().message);
      return 1;
    }
  }
  fmt::print(stderr, "[gateway] listening on http://127.0.0.1:{}\n", *port);
  if (!gateway::normalize_prefix(options.prefix).empty()) {
    fmt::print(stderr, "[gateway] base URL {}\n", server.base_url());
  }

  int received = 0;
  // The main thread waits here while background threads serve. Because sigwait returns normally,
  // stop runs as ordinary code and may join threads, which a signal handler could not do.
  sigwait(&signals, &received);
  fmt::print(stderr, "[gateway] stopping on signal {}\n", received);
  server.stop();
  return 0;
}
