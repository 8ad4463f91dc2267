#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "api/error.hpp"

// The gateway's list of models for the model picker: GET {base}/ai/models
// with the gateway credential, once, within 5 seconds.
namespace api {

inline constexpr std::chrono::milliseconds kCatalogTimeout{5000};

/// The chat model ids the gateway offers, sorted by bytes and without
/// duplicates; empty when the gateway answers outside 2xx or with no list.
/// Fails with the credential error of AuthSource::from_env_or_saved (an
/// expired saved login is not renewed here) and with an Http error when the
/// gateway can't be reached, gives no complete answer within `timeout`, or
/// answers with a body that is not JSON.
tl::expected<std::vector<std::string>, ApiError> fetch_catalog_model_ids(
    std::chrono::milliseconds timeout = kCatalogTimeout);

/// The ids of a catalogue answer: the entries of "data", else of "models",
/// else of the document itself (whichever is first an array); each entry's
/// "id", else its "name", else the entry itself, when that is a string. Ids
/// naming embedding, moderation, speech, image or legacy completion models
/// are dropped; the rest are sorted by bytes without duplicates.
std::vector<std::string> catalog_model_ids(const nlohmann::json& document);

}  // namespace api
