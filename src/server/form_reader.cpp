#include "server/form_reader.hpp"

#include <fmt/format.h>
#include <httplib.h>

namespace server {

std::string form_read_error(int status) {
  if (status == 413) return fmt::format("the request body is larger than the limit of {} bytes", kRequestBodyLimit);
  if (status == 400) return "malformed multipart/form-data stream";
  return "the request body could not be read";
}

FormReader library_form_reader(const httplib::ContentReader& reader, const httplib::Response& response,
                               bool& used) {
  return [&reader, &response, &used](const std::function<bool(const FormPartHeader&)>& on_part,
                                     const std::function<bool(std::string_view)>& on_data)
             -> std::optional<std::string> {
    if (used) return std::string("the request body was already read");
    used = true;
    bool stopped = false;
    const bool ok = reader(
        [&](const httplib::MultipartFormData& part) {
          FormPartHeader header{part.name, std::nullopt};
          if (!part.filename.empty()) header.filename = part.filename;
          stopped = !on_part(header);
          return !stopped;
        },
        [&](const char* data, std::size_t size) {
          stopped = !on_data(std::string_view(data, size));
          return !stopped;
        });
    if (ok || stopped) return std::nullopt;
    return form_read_error(response.status);
  };
}

}  // namespace server
