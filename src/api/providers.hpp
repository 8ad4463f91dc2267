#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "api/error.hpp"
#include "api/provider_kind.hpp"
#include "api/types.hpp"

// The model registry, collapsed to one model served by the maker's gateway,
// and the shape of a provider adapter. None of the registry's answers can
// fail.
namespace api {

/// The only model of the registry.
inline constexpr std::string_view kTarvikModel = "tarvik-beta";

/// One way of serving a model: the id to send and the provider to send it to.
struct ModelRouteCandidate {
  std::string model;
  ProviderKind provider = ProviderKind::Tarvik;
  friend bool operator==(const ModelRouteCandidate&, const ModelRouteCandidate&) = default;
};

/// A provider adapter: a whole answer, or a stream of the adapter's own
/// type, for a request. Calls bind to the adapter at compile time.
template <class P>
concept Provider = requires(const P& provider, const MessageRequest& request) {
  { provider.send_message(request) } -> std::same_as<tl::expected<MessageResponse, ApiError>>;
  provider.stream_message(request);
};

/// "tarvik-beta", whatever `model` names.
std::string resolve_model_alias(std::string_view model);

/// Every model of the registry: "tarvik-beta".
std::vector<std::string_view> all_models();

/// "tarvik-beta" when a gateway credential is at hand
/// (has_auth_from_env_or_saved); empty when none is, or when the check fails.
std::vector<std::string_view> available_models();

/// The output-token ceiling a request may ask for: 64000 for every name.
std::uint32_t max_tokens_for_model(std::string_view model);

/// Tarvik for "tarvik" or "qx" (ASCII case ignored, Unicode white space
/// around it trimmed); none for anything else.
std::optional<ProviderKind> provider_kind_from_id(std::string_view id);

/// The ways to serve `model`, in the order to try them: never empty.
std::vector<ModelRouteCandidate> model_route_candidates(std::string_view model);

}  // namespace api
