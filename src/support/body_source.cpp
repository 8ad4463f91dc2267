/*
 * Sends a body to a descriptor, either straight from text already in memory or by pulling slices
 * through a cursor until it returns 0.
 */
#include "support/body_source.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "support/fd.hpp"

namespace support {

namespace {

class TextCursor final : public BodyCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}
  std::size_t read(char* out, std::size_t capacity) override {
    // Becomes 0 once at_ reaches the end, which tells the caller to stop; at_ never passes
    // text_.size(), so the subtraction cannot wrap.
    const std::size_t take = std::min(capacity, text_.size() - at_);
    std::memcpy(out, text_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  // A view, so the text must outlive the cursor.
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::unique_ptr<BodyCursor> TextBody::open() const { return std::make_unique<TextCursor>(text_); }

bool write_body(int fd, const BodySource& body) {
  if (const auto* held = dynamic_cast<const TextBody*>(&body)) return write_fully(fd, held->text());
  const auto cursor = body.open();
  std::string slice(std::size_t{64} * 1024, '\0');
  for (;;) {
    const std::size_t got = cursor->read(slice.data(), slice.size());
    if (got == 0) return true;
    if (!write_fully(fd, std::string_view(slice.data(), got))) return false;
  }
}

}  // namespace support
