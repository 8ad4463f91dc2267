#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace support {

/// Reads a body from its start, a piece at a time.
class BodyCursor {
 public:
  virtual ~BodyCursor() = default;
  /// Up to `capacity` next bytes into `out`; 0 at the end.
  virtual std::size_t read(char* out, std::size_t capacity) = 0;
};

/// A body that is written as it is sent rather than held whole (a model
/// request carrying a tool's answer of megabytes). Its size is known before
/// the first byte; every send, and every resend of a connection that failed
/// under it, reads it again from the start through a cursor of its own.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::unique_ptr<BodyCursor> open() const = 0;
};

/// A body already held whole.
class TextBody final : public BodySource {
 public:
  explicit TextBody(std::string_view text) : text_(text) {}
  std::uint64_t size() const override { return text_.size(); }
  std::unique_ptr<BodyCursor> open() const override;
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

/// Writes all of `body` to `fd` (a held text at once, any other a slice at
/// a time); false with errno set when a write fails.
bool write_body(int fd, const BodySource& body);

}  // namespace support
