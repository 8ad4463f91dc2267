#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/http.hpp"

// A streamed answer (an event stream, a download) holds its connection for
// as long as it lasts, and the transport never closes a running stream to
// make room. So each client holds at most a few of them at once: one client
// can't fill the connection cap with streams and leave everyone else, the
// health check included, waiting to be accepted.
namespace server {

class StreamSlots {
 public:
  /// Each client holds at most `per_client` streamed answers at once.
  explicit StreamSlots(std::size_t per_client);

  /// `source` wrapped so that it holds one of `client`'s places for as long
  /// as it lives (however its stream ends: the transport drops it when the
  /// client goes, is cut off or the server stops); none, and `source` is
  /// dropped, when the client holds all its places already.
  std::shared_ptr<BodySource> hold(const std::string& client, std::shared_ptr<BodySource> source);
  /// The places `client` holds now.
  std::size_t held(const std::string& client) const;

  struct Counts {
    std::mutex mutex;
    std::map<std::string, std::size_t> held;
  };

 private:
  std::size_t per_client_;
  // Shared with the sources, which may outlive this.
  std::shared_ptr<Counts> counts_;
};

}  // namespace server
