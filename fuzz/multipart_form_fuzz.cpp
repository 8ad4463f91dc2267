// Arbitrary multipart bodies through the server's form reader and the upload
// route's choice of part. The first input line is the boundary, the rest the
// body, as a connection would have delivered it whole.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_util.hpp"
#include "server/form_reader.hpp"
#include "server/skill_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields input(data, size);
  const std::string boundary = input.next(70);
  auto body = std::make_shared<const std::string>(input.rest());
  const auto found = server::form_boundary("multipart/form-data; boundary=" + boundary);
  if (!found) return 0;
  server::Request in;
  in.method = "PUT";
  in.read_form = server::buffered_form_reader(body, *found, false);
  auto upload = server::read_skill_upload_form(in);
  if (upload) {
    fuzz::check(upload->field == "skill_md" || upload->field == "bundle", "only an upload field is taken");
    fuzz::check(!upload->file_name.empty(), "an upload has a file name");
    fuzz::check(upload->content.size() <= body->size(), "the upload is no larger than the body");
  } else {
    fuzz::check(upload.error().status == 400, "a bad form is a 400");
  }
  // A form read twice is refused the second time, not read again.
  fuzz::check(in.read_form([](const server::FormPartHeader&) { return true; },
                           [](std::string_view) { return true; })
                  .has_value(),
              "a form is read once");
  return 0;
}
