#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "config/environment.hpp"
#include "server/server.hpp"
#include "support/files.hpp"

namespace bench {

/// A hosted server in the bench's own process, in a configuration home of
/// its own that goes with it, its login on and its key set for as long as
/// it lives (the server is stopped before they are put back).
struct HostedServer {
  runtime::EnvOverride env;
  std::filesystem::path home;
  std::unique_ptr<server::Server> server;

  ~HostedServer() {
    server.reset();
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }
};

/// None, said on standard error, when the home or the server can't be had.
inline std::unique_ptr<HostedServer> start_hosted_server(const char* name) {
  auto hosted = std::make_unique<HostedServer>();
  hosted->env.set("TARVIK_HOSTED_USER_LOGIN", "1").set("TARVIK_SECRET_KEY", "server-bench-secret");
  hosted->env.unset("TARVIK_OWNER_TENANT");
  auto home = support::make_private_temp_dir(name);
  if (!home) return nullptr;
  hosted->home = *home;
  hosted->env.set("TARVIK_CONFIG_HOME", home->string()).set("HOME", home->string());
  server::ServeOptions options;
  options.config_home = *home;
  options.port = 0;
  options.hosted = true;
  options.log = std::fopen("/dev/null", "w");
  auto started = server::Server::start(options);
  if (!started) {
    std::fprintf(stderr, "server_bench: %s\n", started.error().message.c_str());
    return nullptr;
  }
  hosted->server = std::move(*started);
  return hosted;
}

}  // namespace bench
