#include "support/json_pieces.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "support/json_write.hpp"
#include "support/utf8.hpp"

namespace support {

namespace {

// How much of a viewed string is escaped at a time: small beside the text,
// large beside the cost of a call.
constexpr std::size_t kEscapeSlice = 64 * 1024;

// A slice end that does not split a character: escaping is by byte, but a
// slice that is not UTF-8 on its own would be written with U+FFFD.
std::size_t slice_end(std::string_view text, std::size_t from) {
  std::size_t end = std::min(text.size(), from + kEscapeSlice);
  if (end == text.size()) return end;
  std::size_t back = end;
  while (back > from && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80 && end - back < 4) --back;
  return back > from ? back : end;
}

}  // namespace

class JsonPiecesCursor final : public BodyCursor {
 public:
  explicit JsonPiecesCursor(const JsonPieces& pieces) : pieces_(pieces) {}

  std::size_t read(char* out, std::size_t capacity) override {
    std::size_t n = 0;
    while (n < capacity) {
      if (in_viewed_) {
        if (pending_at_ < pending_.size()) {
          const std::size_t take = std::min(capacity - n, pending_.size() - pending_at_);
          std::memcpy(out + n, pending_.data() + pending_at_, take);
          pending_at_ += take;
          n += take;
          continue;
        }
        if (!refill()) {
          in_viewed_ = false;
          ++next_viewed_;
        }
        continue;
      }
      const auto& viewed = pieces_.viewed_;
      const std::size_t limit = next_viewed_ < viewed.size() ? viewed[next_viewed_].at : pieces_.text_.size();
      if (text_at_ < limit) {
        const std::size_t take = std::min(capacity - n, limit - text_at_);
        std::memcpy(out + n, pieces_.text_.data() + text_at_, take);
        text_at_ += take;
        n += take;
        continue;
      }
      if (next_viewed_ == viewed.size()) break;
      in_viewed_ = true;
      source_at_ = 0;
      closed_ = false;
      pending_ = "\"";
      pending_at_ = 0;
    }
    return n;
  }

 private:
  // The next slice of the current string, escaped; false once its closing
  // quote has been read out.
  bool refill() {
    const std::string_view text = pieces_.viewed_[next_viewed_].text;
    pending_at_ = 0;
    if (source_at_ < text.size()) {
      const std::size_t end = slice_end(text, source_at_);
      scratch_.clear();
      pieces_.viewed_[next_viewed_].form->append(scratch_, text.substr(source_at_, end - source_at_));
      pending_.assign(scratch_, 1, scratch_.size() - 2);
      source_at_ = end;
      return true;
    }
    if (!closed_) {
      closed_ = true;
      pending_ = "\"";
      return true;
    }
    pending_.clear();
    return false;
  }

  const JsonPieces& pieces_;
  std::size_t next_viewed_ = 0;
  std::size_t text_at_ = 0;
  bool in_viewed_ = false;
  std::size_t source_at_ = 0;
  bool closed_ = false;
  std::string pending_;
  std::size_t pending_at_ = 0;
  std::string scratch_;
};

void JsonPieces::string(std::string_view text) { append_json_string(text_, text); }

const JsonPieces::StringForm JsonPieces::kCompactForm{
    [](std::string& out, std::string_view text) { append_json_string(out, text); },
    [](std::string_view text) { return json_string_size(text); }};

void JsonPieces::viewed_string(std::string_view text, const StringForm& form) {
  // Text that is not UTF-8 is written with U+FFFD, a change that is not
  // byte by byte: escaped now, whole.
  if (text.size() < kViewedTextBytes || !is_valid_utf8(text)) {
    form.append(text_, text);
    return;
  }
  const std::uint64_t escaped = form.size(text);
  viewed_.push_back(Viewed{text_.size(), text, &form, escaped});
  viewed_bytes_ += escaped;
}

void JsonPieces::value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::string:
      viewed_string(value.get_ref<const std::string&>());
      return;
    case Type::array: {
      text_ += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) text_ += ',';
        first = false;
        this->value(element);
      }
      text_ += ']';
      return;
    }
    case Type::object: {
      text_ += '{';
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) text_ += ',';
        first = false;
        viewed_string(member.key());  // the object's own key, not a copy
        text_ += ':';
        this->value(*member);
      }
      text_ += '}';
      return;
    }
    default:
      text_ += to_compact(value);
      return;
  }
}

std::unique_ptr<BodyCursor> JsonPieces::open() const { return std::make_unique<JsonPiecesCursor>(*this); }

std::string JsonPieces::head(std::size_t bytes) const {
  const auto cursor = open();
  std::string out(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    const std::size_t n = cursor->read(out.data() + got, bytes - got);
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

std::string JsonPieces::join() const {
  // Each viewed string escaped straight into a buffer of the whole's size.
  std::string out;
  out.reserve(size());
  std::size_t at = 0;
  for (const Viewed& viewed : viewed_) {
    out.append(text_, at, viewed.at - at);
    viewed.form->append(out, viewed.text);
    at = viewed.at;
  }
  out.append(text_, at, std::string::npos);
  return out;
}


}  // namespace support
