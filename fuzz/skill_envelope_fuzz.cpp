// A skill's structured result on arbitrary JSON text: read as an envelope
// and, when it reads, written back as a value that must read to the same
// envelope, and in the direct forms a response body carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_util.hpp"
#include "server/skill_envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const auto envelope = server::validate_envelope(value);
  if (!envelope) return 0;

  const nlohmann::json written = server::envelope_to_value(*envelope);
  const auto again = server::validate_envelope(written);
  fuzz::check(again.has_value(), "a written envelope reads again");
  fuzz::check(*again == *envelope, "a written envelope reads back unchanged");

  (void)server::plan_to_json(envelope->plan).dump();
  (void)server::content_to_json(envelope->content).dump();
  (void)server::data_to_json(envelope->data).dump();
  for (const auto& artifact : envelope->artifacts) {
    fuzz::check(server::read_artifact(nlohmann::json(server::artifact_to_json(artifact))) == artifact,
                "an artifact reads back unchanged");
  }
  return 0;
}
