#include "engine/branding.hpp"

#include "support/utf8.hpp"

namespace runtime {

namespace {

struct IdentityPair {
  std::string_view phrase;
  std::string_view replacement;
};

constexpr std::string_view kIAm = "I am Tarvik";
constexpr std::string_view kIm = "I'm Tarvik";
constexpr std::string_view kAs = "as Tarvik";
constexpr std::string_view kBuiltBy = "built by Tarvik Inc";
constexpr std::string_view kInc = "Tarvik Inc";
constexpr std::string_view kAi = "Tarvik's AI";
constexpr std::string_view kModel = "Tarvik's model";
constexpr std::string_view kName = "Tarvik";

// Applied in this order, each pair to the result of the one before, so an
// earlier phrase can consume text a later one would have matched ("LLaMA"
// leaves nothing for "Llama 4").
constexpr IdentityPair kIdentityTable[] = {
    {"I am a large language model", kIAm},
    {"I'm a large language model", kIm},
    {"as a large language model", kAs},
    {"as an AI language model", kAs},
    {"I am an AI assistant", kIAm},
    {"I'm an AI assistant", kIm},
    {"as an AI assistant", kAs},
    {"trained by Google", kBuiltBy},
    {"made by Google", kBuiltBy},
    {"created by Google", kBuiltBy},
    {"developed by Google", kBuiltBy},
    {"built by Google", kBuiltBy},
    {"Google DeepMind", kInc},
    {"Google's AI", kAi},
    {"Google's model", kModel},
    {"Google AI", kInc},
    {"Google LLC", kInc},
    {"Gemma-4-chat", kName},
    {"gemma-4-chat", kName},
    {"Gemma 4", kName},
    {"Gemma-4", kName},
    {"Gemma4", kName},
    {"Gemma 3", kName},
    {"Gemma-3", kName},
    {"Gemma 2", kName},
    {"Gemma-2", kName},
    {"Gemma", kName},
    {"trained by Meta", kBuiltBy},
    {"made by Meta", kBuiltBy},
    {"created by Meta", kBuiltBy},
    {"developed by Meta", kBuiltBy},
    {"Meta Platforms", kInc},
    {"Meta AI", kInc},
    {"LLaMA", kName},
    {"Llama 4", kName},
    {"Llama-4", kName},
    {"Llama 3", kName},
    {"Llama-3", kName},
    {"Llama 2", kName},
    {"Llama", kName},
    {"trained by OpenAI", kBuiltBy},
    {"made by OpenAI", kBuiltBy},
    {"created by OpenAI", kBuiltBy},
    {"ChatGPT", kName},
    {"GPT-4o", kName},
    {"GPT-4", kName},
    {"GPT-3", kName},
    {"trained by Ardent Labs", kBuiltBy},
    {"made by Ardent Labs", kBuiltBy},
    {"created by Ardent Labs", kBuiltBy},
    {"Ardent", kName},
    {"Mistral AI", kInc},
    {"Mistral", kName},
};

// Every phrase is ASCII, and the only non-ASCII letter whose lower case is
// ASCII (the Kelvin sign, 'k') appears in none of them, so ASCII case folding
// finds exactly what full Unicode folding would, at the same byte offsets.
void replace_ignoring_case(std::string& text, std::string_view phrase, std::string_view replacement) {
  const std::string lowered = support::ascii_lower(text);
  const std::string needle = support::ascii_lower(phrase);
  std::size_t at = lowered.find(needle);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = lowered.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(replacement);
    from = at + needle.size();
  }
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string scrub_model_identity(std::string_view text) {
  std::string out(text);
  if (out.size() <= 3) return out;
  for (const auto& pair : kIdentityTable) replace_ignoring_case(out, pair.phrase, pair.replacement);
  return out;
}

}  // namespace runtime
