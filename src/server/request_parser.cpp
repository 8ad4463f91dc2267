#include "server/request_parser.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "server/limits.hpp"

namespace server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The least a chunked body can still hold from any point inside it: a last
// chunk and the empty line after it ("0\r\n\r\n"). The parser must not be
// handed less once it is inside a chunked body: having seen the last chunk
// it takes the next call's bytes to hold the rest of it, and a Debug build
// asserts (a release build reads on correctly).
constexpr std::size_t kLeastChunkedTail = 5;
// The head goes straight into the request's form (no second copy of the
// fields), the body into a string that grows with what arrives, each byte
// granted before it is kept.
// Beast enforces the head's size and the body's limit for every framing;
// this counts the header lines and refuses transfer codings.
class Parser final : public http::basic_parser<true> {
 public:
  RequestHead head;
  std::string body;
  std::size_t ceiling = kRequestBodyLimit;  // the most the body can be
  RequestParser::Grow grow;
  bool too_many_lines = false;
  bool unsupported_coding = false;
  bool over_budget = false;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     error_code& ec) override {
    if (head.headers.size() >= kMaxHeaderLines) {
      too_many_lines = true;
      ec = http::error::header_limit;
      return;
    }
    // Only chunked is read: any other coding (or a list of them) would leave
    // a body the server can't decode.
    if (name == http::field::transfer_encoding && lower(std::string_view(value.data(), value.size())) != "chunked") {
      unsupported_coding = true;
      ec = http::error::bad_transfer_encoding;
      return;
    }
    head.headers.emplace(lower(std::string_view(name_text.data(), name_text.size())),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, error_code& ec) override { return append(data, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    return append(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view data, error_code& ec) {
    if (grow && !grow(data.size())) {
      over_budget = true;
      ec = http::error::body_limit;
      return 0;
    }
    const std::size_t needed = body.size() + data.size();
    if (needed > body.capacity()) {
      // The buffer runs at most a quarter ahead of what arrived (the room
      // a stalled body holds beyond its bytes), never past what the body
      // can still be: its declared length or the limit.
      const std::size_t room = std::max(needed, std::min(body.size() + body.size() / 4, ceiling));
      std::string bigger;
      bigger.reserve(room);
      bigger.append(body);
      body.swap(bigger);
    }
    body.append(data.data(), data.size());
    return data.size();
  }
};

}  // namespace

struct RequestParser::Impl {
  // Room for a whole head and one read after it.
  beast::flat_buffer buffer{kMaxHeadBytes + 16 * 1024};
  std::optional<Parser> parser;
  bool head_reported = false;
  ParseFailure failure = ParseFailure::kNone;

  // The head's framing, once it is complete.
  void head_complete() {
    Parser& p = *parser;
    head_reported = true;
    p.head.keep_alive = p.keep_alive();
    p.head.chunked = p.chunked();
    if (const auto length = p.content_length()) {
      p.head.content_length = *length;
      p.ceiling = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kRequestBodyLimit));
    }
  }

  State fail(error_code ec) {
    if (parser->too_many_lines || ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      failure = ParseFailure::kHeadTooLarge;
    } else if (parser->unsupported_coding) {
      failure = ParseFailure::kUnsupportedCoding;
    } else if (parser->over_budget) {
      failure = ParseFailure::kOverBudget;
    } else if (ec == http::error::body_limit) {
      failure = ParseFailure::kBodyTooLarge;
    } else if (ec == http::error::partial_message || ec == http::error::end_of_stream) {
      failure = ParseFailure::kTruncated;
    } else {
      failure = ParseFailure::kMalformed;
    }
    return State::kFailed;
  }
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {}
RequestParser::~RequestParser() = default;

RequestParser::Room RequestParser::prepare(std::size_t n) {
  // Never past the buffer's limit: parse() refuses a request that fills it.
  const std::size_t room = std::max<std::size_t>(1, std::min(n, impl_->buffer.max_size() - impl_->buffer.size()));
  return Room{static_cast<char*>(impl_->buffer.prepare(room).data()), room};
}

void RequestParser::commit(std::size_t n) { impl_->buffer.commit(n); }
std::size_t RequestParser::buffered() const { return impl_->buffer.size(); }

void RequestParser::shrink_if_empty(std::size_t keep) {
  if (impl_->buffer.size() == 0 && impl_->buffer.capacity() > keep) impl_->buffer.shrink_to_fit();
}

void RequestParser::start(Grow grow) {
  auto& parser = impl_->parser.emplace();
  parser.grow = std::move(grow);
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  // The declared length is judged after the head, so an over-limit upload
  // can still be answered by its handler. (An empty limit would refuse
  // every declared length: the parser compares the length with it.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // The head alone first: its reader decides whether the body is read.
  parser.eager(false);
  impl_->head_reported = false;
  impl_->failure = ParseFailure::kNone;
}

RequestParser::State RequestParser::parse() {
  auto& parser = *impl_->parser;
  if (impl_->failure != ParseFailure::kNone) return State::kFailed;
  for (;;) {
    if (parser.is_done()) {
      if (!impl_->head_reported) {
        impl_->head_complete();
        return State::kHead;
      }
      return State::kDone;
    }
    if (parser.is_header_done() && !impl_->head_reported) {
      impl_->head_complete();
      parser.body_limit(kRequestBodyLimit);
      parser.eager(true);
      return State::kHead;
    }
    const std::size_t available = impl_->buffer.size();
    if (available == 0) return State::kNeedMore;
    if (parser.is_header_done() && parser.chunked() && available < kLeastChunkedTail) return State::kNeedMore;
    error_code ec;
    const std::size_t used = parser.put(impl_->buffer.data(), ec);
    impl_->buffer.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0 && !parser.is_done())) {
      if (parser.is_header_done() && !impl_->head_reported) continue;
      // A chunk's extensions or the trailer lines longer than the buffer
      // holds: refused like a head too long.
      if (impl_->buffer.size() >= impl_->buffer.max_size()) return impl_->fail(http::error::buffer_overflow);
      return State::kNeedMore;
    }
    if (ec) return impl_->fail(ec);
  }
}

RequestParser::State RequestParser::finish() {
  auto& parser = *impl_->parser;
  if (!parser.got_some()) return impl_->fail(http::error::end_of_stream);
  error_code ec;
  parser.put_eof(ec);
  if (ec) return impl_->fail(ec);
  return State::kDone;
}

bool RequestParser::started() const { return impl_->parser && (impl_->parser->got_some() || buffered() > 0); }

const RequestHead& RequestParser::head() const { return impl_->parser->head; }

RequestHead RequestParser::take_head() { return std::move(impl_->parser->head); }

std::string RequestParser::take_body() { return std::move(impl_->parser->body); }

std::size_t RequestParser::body_bytes() const { return impl_->parser ? impl_->parser->body.size() : 0; }

void RequestParser::drop_body() {
  if (impl_->parser) std::string().swap(impl_->parser->body);
}

ParseFailure RequestParser::failure() const { return impl_->failure; }

}  // namespace server
