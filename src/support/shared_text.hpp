#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace support {

/// Text whose copies share their bytes. A tool's answer may be tens of
/// megabytes, and a turn keeps it in more than one record (the session, the
/// turn's summary, an event a front end sends on): each copy costs a count,
/// not the text. The bytes never change once made; a record that changes its
/// text is given new bytes of its own (`assign`, or `take` and assign back).
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) { assign(std::move(text)); }  // NOLINT: text converts as a string would
  SharedText(std::string_view text) : SharedText(std::string(text)) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  void assign(std::string text) {
    if (text.empty()) {
      text_.reset();
    } else {
      text_ = std::make_shared<std::string>(std::move(text));
    }
  }
  SharedText& operator=(std::string text) {
    assign(std::move(text));
    return *this;
  }
  SharedText& operator=(std::string_view text) { return *this = std::string(text); }
  SharedText& operator=(const char* text) { return *this = std::string(text); }

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const { return str(); }  // NOLINT: read as the string it is
  operator std::string_view() const { return str(); }    // NOLINT
  std::string_view view() const { return str(); }

  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  std::size_t find(std::string_view part, std::size_t from = 0) const { return str().find(part, from); }
  std::size_t find(char c, std::size_t from = 0) const { return str().find(c, from); }
  std::size_t rfind(std::string_view part, std::size_t from = std::string::npos) const { return str().rfind(part, from); }
  std::string substr(std::size_t from, std::size_t count = std::string::npos) const { return str().substr(from, count); }
  bool starts_with(std::string_view part) const { return view().starts_with(part); }
  bool ends_with(std::string_view part) const { return view().ends_with(part); }
  char operator[](std::size_t at) const { return str()[at]; }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }

  /// The text to change: moved out when no other record shares it, else
  /// copied. This record is left empty.
  std::string take() {
    std::string out;
    if (text_ && text_.use_count() == 1) {
      out = std::move(*text_);
    } else if (text_) {
      out = *text_;
    }
    text_.reset();
    return out;
  }

  /// Whether another record holds these very bytes (tests, and callers that
  /// must not count one text twice).
  bool shares_with(const SharedText& other) const { return text_ && text_ == other.text_; }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }

  template <class Char, class Traits>
  friend std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& out, const SharedText& text) {
    return out << text.str();
  }

 private:
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
  // Never changed in place while shared: only `take` moves from it, and
  // only when this record is its sole holder.
  std::shared_ptr<std::string> text_;
};

}  // namespace support
