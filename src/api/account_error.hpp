#pragma once

#include <string>

// The account client's error on its own, so that a header which only
// reports account failures does not pull in the account service's
// JSON-carrying exchange types.
namespace api {

/// A failure of the account client; `message` is its display text.
struct AccountError {
  std::string message;
};

}  // namespace api
