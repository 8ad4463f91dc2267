/*
 * Runs one thread that pulls lines from a descriptor, decodes them and passes the requests to a
 * callback. Each outcome of the line reader becomes a bool: true reads on, false leaves the loop,
 * after which `finished` is called. `stop` wakes the thread through a pipe, so a wait for input
 * can end without touching the input descriptor. Both callbacks run on the reader thread and so
 * must not call `stop`, which joins it.
 */
#include "acp/request_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/line_reader.hpp"
#include "support/os_error.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace runtime::acp_server {

RequestReader::RequestReader(Options options, Deliver deliver, Finished finished) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
  // Started last, because `run` reads `wake_read_` as soon as the thread is going.
  thread_ = std::thread([this, options, deliver = std::move(deliver), finished = std::move(finished)] {
    run(options, deliver, finished);
  });
}

// The thread uses this object's members, so it has to be joined before they are destroyed.
RequestReader::~RequestReader() { stop(); }

void RequestReader::stop() {
  if (wake_write_) {
    const char byte = 1;
    // The pipe holds the byte until the thread sees it; a full pipe already
    // carries a wake-up.
    [[maybe_unused]] const auto n = ::write(wake_write_.get(), &byte, 1);
  }
  // Once joined, the thread is no longer joinable, so the destructor can follow an explicit
  // `stop`.
  if (thread_.joinable()) thread_.join();
}

void RequestReader::run(Options options, Deliver deliver, Finished finished) {
  std::FILE* diag = options.diagnostics;
  const auto say = [diag](const std::string& line) {
    fmt::print(diag, "[acp] {}\n", line);
    std::fflush(diag);
  };
  // Without a pipe, -1 is passed in place of a wake descriptor.
  support::LineReader lines({options.fd, options.max_line_bytes, wake_read_ ? wake_read_.get() : -1});
  for (bool reading = true; reading;) {
    auto next = lines.next();
    reading = std::visit(
        support::overloaded{
            [&](support::Line& raw) {
              const std::string_view line = support::trim_unicode(raw.text);
              // Blank lines are skipped without a diagnostic.
              if (line.empty()) return true;
              auto request = read_request(line);
              if (!request) {
                say(fmt::format("dropping malformed line ({}): {}", request.error().message,
                                support::line_for_diagnostic(line)));
                return true;
              }
              // The callback's answer becomes `reading`, so a refusal ends the loop.
              return deliver(std::move(*request));
            },
            [&](support::LineTooLong& line) {
              say(fmt::format("dropping malformed line (line longer than {} bytes): {}\u2026", options.max_line_bytes,
                              support::utf8_prefix(line.start, support::kShownLineBytes)));
              return true;
            },
            [&](support::LineNotUtf8&) {
              say("stdin reader stopped: stream did not contain valid UTF-8");
              return false;
            },
            [&](support::ReadFailed& failed) {
              say(fmt::format("stdin reader stopped: {}", support::os_error_text(failed.code)));
              return false;
            },
            [](support::EndOfInput&) { return false; },
            [](support::ReadStopped&) { return false; },
            [](support::ReadTimedOut&) { return true; },
        },
        next);
  }
  // Comes after the loop, so no request is delivered once this has been called.
  finished();
}

}  // namespace runtime::acp_server
