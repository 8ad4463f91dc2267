// A control socket client's bytes, arbitrary: the connection serves them
// from a file until they end, against a scratch session store and a spawn
// that always fails, so no child is ever started.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/connection.hpp"
#include "fuzz_util.hpp"

namespace {

const control_socket::ConnectionContext& context() {
  static const control_socket::ConnectionContext c{
      "fuzz-token", session_store::SessionStore::open(fuzz::scratch_dir() / "sessions.db").value(),
      [](const control_socket::SpawnRequest&) -> tl::expected<control_socket::SpawnedChild, control_socket::MethodError> {
        return tl::make_unexpected(control_socket::MethodError{-32002, "spawn failed: not while fuzzing"});
      }};
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto path = fuzz::write_scratch("client.bin", bytes);
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  fuzz::check(in >= 0 && out >= 0, "scratch input and /dev/null open");
  (void)control_socket::serve_connection(in, out, context());
  ::close(in);
  ::close(out);
  return 0;
}
