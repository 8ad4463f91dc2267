// Arbitrary multipart bodies through the HTTP library's streaming form
// reader and the upload route's choice of part. The first input line is the
// boundary, the rest the body; the request is fed to the library's request
// processing from memory, as a connection would deliver it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "fuzz_util.hpp"
#include "server/form_reader.hpp"
#include "server/skill_routes.hpp"

namespace {

class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string input) : input_(std::move(input)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, input_.size() - pos_);
    input_.copy(ptr, n, pos_);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string input_;
  size_t pos_ = 0;
};

class FormServer final : public httplib::Server {
 public:
  FormServer() {
    set_payload_max_length(server::kRequestBodyLimit);
    Put("/up", [this](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
      bool used = false;
      server::Request in;
      in.read_form = server::library_form_reader(reader, response, used);
      auto upload = server::read_skill_upload_form(in);
      fuzz::check(used, "the form was read");
      if (upload) {
        fuzz::check(upload->field == "skill_md" || upload->field == "bundle", "only an upload field is taken");
        fuzz::check(!upload->file_name.empty(), "an upload has a file name");
        fuzz::check(upload->content.size() <= body_size, "the upload is no larger than the body");
      } else {
        fuzz::check(upload.error().status == 400, "a bad form is a 400");
      }
      response.status = 204;
    });
  }
  void feed(std::string request) {
    MemoryStream stream(std::move(request));
    bool closed = false;
    (void)process_request(stream, true, closed, nullptr);
  }
  size_t body_size = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FormServer server;
  fuzz::Fields input(data, size);
  const std::string boundary = input.next(70);
  const std::string body = input.rest();
  server.body_size = body.size();
  std::string request = "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  server.feed(std::move(request));
  return 0;
}
