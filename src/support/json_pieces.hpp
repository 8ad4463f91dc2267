#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/body_source.hpp"

namespace support {

/// JSON text whose long strings are escaped only as the text is read out.
/// The writer appends its own text as to a string and hands long strings
/// over by view: a request or a record carrying a tool's answer of tens of
/// megabytes then costs its small parts and a slice of the escaped answer
/// at a time, never a second whole copy. The viewed texts must outlive the
/// pieces and every cursor opened on them.
class JsonPieces final : public BodySource {
 public:
  /// Strings at least this long (and UTF-8) are held by view.
  static constexpr std::size_t kViewedTextBytes = 64 * 1024;

  JsonPieces() = default;
  // Cursors point into the pieces, and the views into their owners.
  JsonPieces(const JsonPieces&) = delete;
  JsonPieces& operator=(const JsonPieces&) = delete;
  JsonPieces(JsonPieces&&) = default;
  JsonPieces& operator=(JsonPieces&&) = default;

  JsonPieces& operator+=(char c) {
    text_ += c;
    return *this;
  }
  JsonPieces& operator+=(std::string_view text) {
    text_ += text;
    return *this;
  }
  /// Appends `text` as a JSON string, quotes included, escaped now (as
  /// support::append_json_string writes it).
  void string(std::string_view text);
  /// How a writer escapes a string: `append` writes it, quotes included,
  /// and `size` counts what it writes. Escaping must go byte by byte, or
  /// by character at most, so that a long string can be escaped a slice at
  /// a time.
  struct StringForm {
    void (*append)(std::string& out, std::string_view text);
    std::size_t (*size)(std::string_view text);
  };
  /// support::append_json_string's.
  static const StringForm kCompactForm;

  /// The same text, but held by view when long: `text` must outlive the
  /// pieces and every cursor opened on them. `form` must outlive them too.
  void viewed_string(std::string_view text, const StringForm& form = kCompactForm);

  /// `value` as compact JSON, byte for byte as support::to_compact writes
  /// it, each long string in it held by view: `value` must outlive the
  /// pieces and every cursor opened on them.
  void value(const nlohmann::json& value);

  std::uint64_t size() const override { return text_.size() + viewed_bytes_; }
  std::unique_ptr<BodyCursor> open() const override;

  /// The whole text at once, in one buffer of its size.
  std::string join() const;
  /// The first `bytes` bytes of the text (all of it when shorter), read
  /// out as a cursor reads them: a long string is escaped only as far as
  /// the head reaches.
  std::string head(std::size_t bytes) const;

 private:
  friend class JsonPiecesCursor;
  struct Viewed {
    std::size_t at;  // where in `text_` the string stands
    std::string_view text;
    const StringForm* form;
    std::uint64_t escaped_size;  // quotes included
  };
  std::string text_;
  std::vector<Viewed> viewed_;
  std::uint64_t viewed_bytes_ = 0;
};

}  // namespace support
