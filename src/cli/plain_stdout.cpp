#include "cli/plain_stdout.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tarvik {

namespace {

constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1a;
constexpr unsigned char kEsc = 0x1b;

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The bytes after ESC that open a control string: OSC, DCS, SOS, PM, APC.
bool opens_string(unsigned char byte) {
  return byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_';
}

}  // namespace

std::string EscapeStripper::feed(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (const char c : piece) step(static_cast<unsigned char>(c), out);
  return out;
}

void EscapeStripper::step(unsigned char byte, std::string& out) {
  if (state_ != State::Text && take(byte)) return;
  if (byte == kEsc) {
    state_ = State::Escape;
    length_ = 1;
    return;
  }
  out.push_back(static_cast<char>(byte));
}

bool EscapeStripper::take(unsigned char byte) {
  ++length_;
  const auto finish = [this] {
    state_ = State::Text;
    return true;
  };
  // Past its bound, or at a byte no sequence of its kind holds (a control,
  // an ESC that starts the next one), the sequence is given up there.
  const auto keep_if = [this](bool belongs, std::size_t bound) {
    if (belongs && length_ <= bound) return true;
    state_ = State::Text;
    return false;
  };
  // CAN and SUB cancel any sequence under way; a terminal shows nothing for
  // them.
  if (byte == kCan || byte == kSub) return finish();
  switch (state_) {
    case State::String:
      if (byte == kEsc) {
        state_ = State::StringEscape;
        return true;
      }
      if (byte == kBel) return finish();
      return keep_if(byte >= 0x20, kMaxControlStringBytes);
    case State::StringEscape:
      if (byte == '\\') return finish();
      // The ESC ended the string and opened the next sequence, whose
      // second byte this is.
      state_ = State::Escape;
      length_ = 2;
      [[fallthrough]];
    case State::Escape:
      if (byte == '[') {
        state_ = State::Csi;
        return true;
      }
      if (opens_string(byte)) {
        state_ = State::String;
        return true;
      }
      if (in_range(byte, 0x20, 0x2f)) {
        state_ = State::EscapeIntermediate;
        return true;
      }
      if (in_range(byte, 0x30, 0x7e)) return finish();
      return keep_if(byte == 0x7f, kMaxEscapeSequenceBytes);
    case State::EscapeIntermediate:
      if (in_range(byte, 0x30, 0x7e)) return finish();
      return keep_if(in_range(byte, 0x20, 0x2f) || byte == 0x7f, kMaxEscapeSequenceBytes);
    case State::Csi:
      if (in_range(byte, 0x40, 0x7e)) return finish();
      return keep_if(in_range(byte, 0x20, 0x3f) || byte == 0x7f, kMaxEscapeSequenceBytes);
    case State::Text:
      break;
  }
  return false;
}

namespace {

struct Sink {
  int fd;
  EscapeStripper stripper;
};

ssize_t write_stripped(void* cookie, const char* data, std::size_t size) {
  auto* sink = static_cast<Sink*>(cookie);
  const std::string text = sink->stripper.feed(std::string_view(data, size));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(sink->fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  // The caller's bytes are taken whole: the dropped ones count as written.
  return static_cast<ssize_t>(size);
}

int close_sink(void* cookie) {
  delete static_cast<Sink*>(cookie);
  return 0;
}

}  // namespace

std::FILE* open_escape_free_stream(int fd) {
  auto sink = std::make_unique<Sink>(Sink{fd, {}});
  cookie_io_functions_t functions{};
  functions.write = write_stripped;
  functions.close = close_sink;
  std::FILE* stream = ::fopencookie(sink.get(), "w", functions);
  if (stream == nullptr) return nullptr;
  sink.release();
  return stream;
}

void strip_escapes_from_piped_stdout() {
  if (::isatty(STDOUT_FILENO) != 0) return;
  std::FILE* plain = open_escape_free_stream(STDOUT_FILENO);
  if (plain == nullptr) return;
  std::fflush(stdout);
  // glibc lets `stdout` be assigned; every writer that names it, here and in
  // the components, then writes through the filter. The old stream stays
  // open (its descriptor is the one the filter writes to).
  stdout = plain;
}

}  // namespace tarvik
