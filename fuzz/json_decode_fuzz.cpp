// The strict JSON reader on arbitrary text: free-form values, plain values
// and a record that uses every kind of field. What reads must write back and
// read again to the same value, and reading the text must agree with reading
// the parsed value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_util.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"

namespace {

using support::DecodeStatus;
using support::field;
using support::JsonSource;

enum class Shade { Light, Dark };

DecodeStatus decode_json(JsonSource& src, Shade& out) {
  return support::read_enum(src, out, {{"light", Shade::Light}, {"dark", Shade::Dark}});
}

struct Probe {
  std::string name;
  std::optional<std::uint32_t> count;
  std::vector<std::int64_t> values;
  std::map<std::string, double> weights;
  bool flag = false;
  Shade shade = Shade::Light;
  std::optional<std::uint64_t> size;
  std::uint8_t small = 0;
  std::vector<std::optional<std::string>> notes;
  nlohmann::json extra;

  bool operator==(const Probe&) const = default;
};

DecodeStatus decode_json(JsonSource& src, Probe& out) {
  return support::read_record(src, out, "Probe", field("name", &Probe::name),
                              field("count", &Probe::count),
                              field("values", &Probe::values).or_default(),
                              field("weights", &Probe::weights).or_default(),
                              field("flag", &Probe::flag).or_default(),
                              field("shade", &Probe::shade).or_default(),
                              field("size", &Probe::size).read_with(support::read_usize),
                              field("small", &Probe::small).or_default(),
                              field("notes", &Probe::notes).or_default(),
                              field("extra", &Probe::extra).or_default());
}

template <class T>
void text_agrees_with_value(std::string_view text) {
  auto from_text = support::decode_text<T>(text);
  if (!from_text) return;
  // The text reader steps over unknown members without checking their
  // strings, so the free-form parse may refuse what the record accepted.
  auto value = support::parse_value(text);
  if (!value) return;
  auto from_value = support::decode_value<T>(*value);
  fuzz::check(from_value.has_value(), "a record read from text reads from its value");
  fuzz::check(*from_value == *from_text, "text and value give the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = support::decode_text<nlohmann::json>(text)) {
    const std::string written = support::to_compact(*value);
    auto again = support::decode_text<nlohmann::json>(written);
    fuzz::check(again.has_value(), "written JSON reads back");
    fuzz::check(*again == *value, "written JSON reads back unchanged");
    fuzz::check(support::to_compact(*again) == written, "writing is stable");
  }
  (void)support::parse_value(text);

  text_agrees_with_value<Probe>(text);
  text_agrees_with_value<std::vector<std::int32_t>>(text);
  text_agrees_with_value<std::map<std::string, std::optional<bool>>>(text);
  (void)support::decode_text<std::string>(text);
  (void)support::decode_text<double>(text);
  (void)support::decode_text<std::uint64_t>(text);
  return 0;
}
