#pragma once

#include <string>
#include <string_view>

// Upstream models describe themselves and their makers by name; the product
// speaks as itself instead.
namespace runtime {

/// `text` with each phrase of the fixed identity table, matched without
/// regard to ASCII letter case, replaced by the product's own name, pair by
/// pair in table order. A plain substring replacement: a phrase inside a
/// longer word is replaced too. Texts of 3 bytes or fewer come back as they
/// are. Never fails.
std::string scrub_model_identity(std::string_view text);

}  // namespace runtime
