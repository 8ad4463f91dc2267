#pragma once

#include <cstdint>

namespace api {

/// The provider that serves a model. The registry is collapsed to the
/// maker's own gateway, so there is one value.
enum class ProviderKind : std::uint8_t {
  Tarvik = 0,
};

}  // namespace api
