#pragma once

#include <optional>
#include <string>

// What the model gateway can tell about the credentials in the environment,
// for the start-up banners of the interactive front ends (the REPL prints
// it; headless and ACP modes send it in their banner event). Never fails:
// a fact that can't be had is absent.
namespace api {

/// The facts read from the gateway.
struct FetchedAccount {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> credits;  // "$12.50"
  std::optional<std::string> plan;
  std::optional<std::string> organization;

  bool operator==(const FetchedAccount&) const = default;
};

/// What a banner shows.
struct StartupAccountInfo {
  std::string display_name;  // fetched name, else the local user, else the company
  std::string model;
  std::string company_name;  // always "Tarvik Inc"
  std::optional<std::string> user_name;
  std::optional<std::string> email;
  std::optional<std::string> credits;
  std::optional<std::string> plan;
  std::optional<std::string> organization;

  bool operator==(const StartupAccountInfo&) const = default;
};

inline constexpr const char* kCompanyName = "Tarvik Inc";

/// Asks `base_url` (trailing "/" ignored) with the web token for the key
/// information and the credit balance, and with the API key for the account
/// records when the token told nothing of the name, e-mail or credits. Each
/// request has 5 s; none is sent over plain http to a host other than
/// loopback, nor with a credential holding control characters. None when
/// nothing could be had.
std::optional<FetchedAccount> try_fetch_account(std::string base_url, std::optional<std::string> web_token,
                                                std::optional<std::string> api_key);

/// The banner facts for `model` from TARVIK_AUTH_TOKEN, TARVIK_API_KEY and
/// TARVIK_BASE_URL (default: the gateway's own base) and the local user
/// name. Blocks the calling thread, any thread, for at most four request
/// limits.
StartupAccountInfo fetch_startup_account_info(const std::string& model);

}  // namespace api
