/*
 * Keeps an OAuth token set encrypted in the credentials store, builds the form for a token
 * refresh, and loads `.env` files into the process environment. A save turns the set into compact
 * JSON, encrypts that text and puts it under "oauth" in the root object just read, which is then
 * written back whole; a load runs the same path backwards. The `.env` loaders differ in where the
 * text comes from and share `apply_dotenv`, which checks it, parses it and hands the pairs to
 * `fill_env`. Because a variable that already has a value is not replaced, the workspace's file
 * has to be loaded before the user's.
 */
#include "config/oauth.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/config_paths.hpp"
#include "config/environment.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// 85 lines, all comments or blank, so loading it sets nothing.
constexpr std::string_view kDotenvTemplate = R"env(# ═══════════════════════════════════════════════════════════════════
#  Tarvik CLI — Environment Configuration
# ═══════════════════════════════════════════════════════════════════
#
#  Add your API keys here. The CLI loads this file on startup.
#  Only uncomment and fill in the providers you want to use.
#  You can also use `tarvik login` for interactive setup.
#
#  Docs: https://docs.tarvik.dev
# ═══════════════════════════════════════════════════════════════════

# ── Provider API Keys ─────────────────────────────────────────────
# Uncomment and add your key for each provider you want to use.

# Tarvik (default provider)
# TARVIK_API_KEY=
# TARVIK_AUTH_TOKEN=

# Ardent Labs / Ardent (summit, stanza, verse)
# ARDENT_API_KEY=

# OpenAI / Pilcrow (gpt-4o, o3, pilcrow-mini)
# OPENAI_API_KEY=

# Google Gemini (gemini-2.5-pro, flash)
# GEMINI_API_KEY=

# xAI / Grok (grok-3, grok-mini)
# XAI_API_KEY=

# OpenRouter (350+ models via one key)
# OPENROUTER_API_KEY=

# Amazon Bedrock
# BEDROCK_API_KEY=

# Stability AI (image generation via /image)
# STABILITY_API_KEY=

# ── OAuth Client IDs (for browser login) ──────────────────────────
# Optional overrides — the CLI ships with built-in client IDs.
# Only set these if you registered your own OAuth app with a provider.

# TARVIK_ARDENT_CLIENT_ID=
# TARVIK_OPENAI_CLIENT_ID=
# TARVIK_GOOGLE_CLIENT_ID=

# ── Self-Hosted / Local Models ────────────────────────────────────
# Connect to locally hosted models (Ollama, vLLM, LM Studio, text-generation-webui, etc.)
# Any OpenAI-compatible endpoint works here.

# Ollama (default: http://localhost:11434)
# OLLAMA_BASE_URL=http://localhost:11434
# OLLAMA_API_KEY=ollama

# Local OpenAI-compatible server (vLLM, LM Studio, LocalAI, etc.)
# LOCAL_LLM_BASE_URL=http://localhost:8000/v1
# LOCAL_LLM_API_KEY=
# LOCAL_LLM_MODEL=

# ── Base URL Overrides (optional) ─────────────────────────────────
# Use these to point to custom/proxy endpoints.

# TARVIK_BASE_URL=https://api.tarvik.dev/api
# ARDENT_BASE_URL=https://api.ardent.dev
# OPENAI_BASE_URL=https://api.openai.com/v1
# GEMINI_BASE_URL=https://generativelanguage.googleapis.com/v1beta
# XAI_BASE_URL=https://api.x.ai/v1
# OPENROUTER_BASE_URL=https://openrouter.ai/api/v1
# BEDROCK_BASE_URL=https://bedrock-runtime.us-east-1.amazonaws.com

# ── Model Configuration ──────────────────────────────────────────
# Override the default model used by the CLI.

# TARVIK_MODEL=ardent-stanza-4-6
# TARVIK_DEFAULT_MODEL=ardent-stanza-4-6

# ── Feature Configuration ────────────────────────────────────────
# Custom paths for data storage.

# TARVIK_CONFIG_HOME=~/.tarvik
# TARVIK_TODO_STORE=
# TARVIK_AGENT_STORE=
# TARVIK_KB_URL=
# TARVIK_WEB_SEARCH_BASE_URL=
)env";

// The result converts to a `tl::expected` of any value type, so functions returning paths, counts
// or token sets can all end in `return fail(...)`.
tl::unexpected<CredentialError> fail(CredentialErrorKind kind, std::string message) {
  return tl::make_unexpected(CredentialError{kind, std::move(message)});
}

// The stored JSON form of a token set. Keys are written in this order, with
// a missing refresh token or expiry as null.
struct StoredOAuthCredentials {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;
  std::vector<std::string> scopes;
};

// Only `accessToken` is required. The key names must match those in `stored_json_text`: renaming
// one of the defaulted keys on one side alone would raise no error, the field would just come back
// empty after a save and a load.
support::DecodeStatus decode_json(support::JsonSource& src, StoredOAuthCredentials& out) {
  using S = StoredOAuthCredentials;
  return support::read_record(src, out, "StoredOAuthCredentials",
                              support::field("accessToken", &S::access_token),
                              support::field("refreshToken", &S::refresh_token).or_default(),
                              support::field("expiresAt", &S::expires_at).or_default(),
                              support::field("scopes", &S::scopes).or_default());
}

// Fields are matched by position, so this list has to follow the declaration order of
// `OAuthTokenSet`.
OAuthTokenSet to_token_set(StoredOAuthCredentials stored) {
  return {std::move(stored.access_token), std::move(stored.refresh_token), stored.expires_at,
          std::move(stored.scopes)};
}

// `ordered_json` keeps the order of insertion; plain `json` sorts its keys and would put
// `expiresAt` before `refreshToken`. A set with token "t" and nothing else gives
// {"accessToken":"t","refreshToken":null,"expiresAt":null,"scopes":[]}.
std::string stored_json_text(const OAuthTokenSet& tokens) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accessToken"] = tokens.access_token;
  out["refreshToken"] = tokens.refresh_token ? nlohmann::ordered_json(*tokens.refresh_token) : nullptr;
  out["expiresAt"] = tokens.expires_at ? nlohmann::ordered_json(*tokens.expires_at) : nullptr;
  out["scopes"] = tokens.scopes;
  return support::to_compact(out);
}

// The error always becomes `NotFound`, whatever the lookup reported; only its message is kept. The
// path returned can be empty, which `create_dotenv_template` allows for.
tl::expected<fs::path, CredentialError> user_home() {
  auto home = credentials_home_dir();
  if (!home) return fail(CredentialErrorKind::NotFound, home.error().message);
  return *home;
}

// The value with one pair of matching quotes taken off. A lone quote is its
// own first and last character but not a pair, so it stays as it is.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    // Only the outermost pair goes and nothing inside is unescaped: `""a""` becomes `"a"`, and
    // `""` becomes an empty value.
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

OAuthRefreshRequest OAuthRefreshRequest::from_config(const OAuthConfig& config, std::string_view refresh_token,
                                                     const std::optional<std::vector<std::string>>& scopes) {
  OAuthRefreshRequest request;
  request.refresh_token = std::string(refresh_token);
  request.client_id = config.client_id;
  // A list that is given but empty is still a choice: it asks for no scopes and does not fall back
  // to the configured ones.
  request.scopes = scopes ? *scopes : config.scopes;
  return request;
}

// The values are returned as they are, without percent-encoding, so that is left to whoever sends
// the form.
std::map<std::string, std::string> OAuthRefreshRequest::form_params() const {
  std::string scope;
  for (const auto& s : scopes) {
    // The blank goes in front of every scope but the first, so {"a", "b"} gives "a b" with nothing
    // trailing.
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  return {
      {"client_id", client_id},
      {"grant_type", grant_type},
      {"refresh_token", refresh_token},
      {"scope", std::move(scope)},
  };
}

tl::expected<json, CredentialError> credentials_root() { return load_credentials_root_json(); }

tl::expected<json, CredentialError> encrypt_oauth_value(const OAuthTokenSet& tokens) {
  auto secret = encrypt_secret(stored_json_text(tokens));
  if (!secret) return tl::make_unexpected(secret.error());
  // Both pairs of braces are needed: a list holding one pair that starts with a string becomes an
  // object, while `json{"encrypted", *secret}` would be a two-element array that
  // `decrypt_oauth_value` can't read.
  return json{{"encrypted", *secret}};
}

tl::expected<std::optional<OAuthTokenSet>, CredentialError> decrypt_oauth_value(const json& value) {
  if (value.is_null()) return std::optional<OAuthTokenSet>();
  if (value.is_object()) {
    // The string test picks the form. Once it holds, a failed decryption is final and the value is
    // not tried as a plain record; an `encrypted` of another type falls through to the plain
    // reading below.
    if (auto it = value.find("encrypted"); it != value.end() && it->is_string()) {
      auto plain = decrypt_secret(it->get_ref<const std::string&>());
      if (!plain) return tl::make_unexpected(plain.error());
      auto stored = support::decode_text<StoredOAuthCredentials>(*plain);
      if (!stored) return fail(CredentialErrorKind::InvalidData, stored.error().message);
      return to_token_set(std::move(*stored));
    }
  }
  // Older stores kept the record in plain.
  auto stored = support::decode_value<StoredOAuthCredentials>(value);
  // A plain {"accessToken":"t"} is enough to get here with a usable set. Reading does not convert
  // it: the value stays plain in the store until `save_oauth_credentials` replaces it.
  if (!stored) return fail(CredentialErrorKind::InvalidData, stored.error().message);
  return to_token_set(std::move(*stored));
}

tl::expected<std::optional<OAuthTokenSet>, CredentialError> load_oauth_credentials() {
  auto root = credentials_root();
  if (!root) return tl::make_unexpected(root.error());
  auto it = root->find("oauth");
  // A missing key and a stored null both come out as "no tokens", which callers can tell from a
  // failure by the outer `expected`.
  if (it == root->end()) return std::optional<OAuthTokenSet>();
  return decrypt_oauth_value(*it);
}

tl::expected<void, CredentialError> save_oauth_credentials(const OAuthTokenSet& tokens) {
  auto root = credentials_root();
  if (!root) return tl::make_unexpected(root.error());
  // Encryption comes before the root is changed or written, so a failure here leaves the old set
  // in the store.
  auto value = encrypt_oauth_value(tokens);
  if (!value) return tl::make_unexpected(value.error());
  (*root)["oauth"] = std::move(*value);
  return write_credentials_root_json(*root);
}

// The set is dropped without being decrypted, so one that can no longer be read can still be
// cleared.
tl::expected<void, CredentialError> clear_oauth_credentials() {
  auto root = credentials_root();
  if (!root) return tl::make_unexpected(root.error());
  root->erase("oauth");
  return write_credentials_root_json(*root);
}

// The entries point into `text`, which has to outlive them; `apply_dotenv` copies them into
// strings for that reason. Names that occur twice are both returned, in file order, and the choice
// between them is left to the caller.
std::vector<DotenvEntry> parse_dotenv(std::string_view text) {
  std::vector<DotenvEntry> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a final newline the rest becomes empty, which ends the loop after this last line is
    // handled.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = support::trim_unicode(line);
    // `#` starts a comment only at the beginning of a line: `A=1 # x` gives the value `1 # x`.
    if (line.empty() || line.front() == '#') continue;
    // The first `=` splits the line, so a value may hold more of them: `A=b=c` gives `A` and
    // `b=c`.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = support::trim_unicode(line.substr(0, eq));
    if (name.empty()) continue;
    // Trimming comes before the quotes are taken off, so blanks inside them survive: `A = " x "`
    // gives the name `A` and the value ` x ` with both its blanks.
    entries.push_back({name, unquote(support::trim_unicode(line.substr(eq + 1)))});
  }
  return entries;
}

namespace {

// `text` has two layers: the outer one is a failed read, the inner one is empty when there is no
// file, which is not an error.
tl::expected<std::size_t, CredentialError> apply_dotenv(const tl::expected<std::optional<std::string>, support::IoError>& text,
                                                        const fs::path& path) {
  if (!text) return fail(CredentialErrorKind::Io, text.error().message);
  if (!*text) return 0;
  const std::string& content = **text;
  // The whole text is checked before any line is parsed, so one bad byte near the end keeps the
  // earlier lines from being set too.
  if (!support::is_valid_utf8(content)) {
    return fail(CredentialErrorKind::InvalidData,
                fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (const DotenvEntry& entry : parse_dotenv(content)) entries.emplace_back(entry.name, entry.value);
  // The first source wins: the process environment, then the workspace's
  // file, then the user's; within one file the first line for a name. A
  // name the environment can't hold (a NUL in it) is skipped.
  return fill_env(entries);
}

}  // namespace

tl::expected<std::size_t, CredentialError> load_dotenv_from(const fs::path& path) {
  return apply_dotenv(support::read_regular_file(path), path);
}

tl::expected<std::size_t, CredentialError> load_workspace_dotenv(const fs::path& workspace) {
  const fs::path rel = fs::path(".tarvik") / ".env";
  // An empty workspace means the current directory, as elsewhere in the configuration code.
  const fs::path root = workspace.empty() ? fs::path(".") : workspace;
  auto text = support::read_file_beneath(root, rel);
  // Only this error is turned into "nothing set"; other read failures go on to `apply_dotenv` and
  // are returned as `Io` errors.
  if (!text && text.error().code == support::kLeavesFolder) {
    // A link out of the workspace would set variables from a file of the
    // user's (or someone else's) choosing.
    support::report_refused("env", workspace / rel, root, text.error());
    return 0;
  }
  return apply_dotenv(text, workspace / rel);
}

tl::expected<std::size_t, CredentialError> load_dotenv() {
  auto home = user_home();
  if (!home) return tl::make_unexpected(home.error());
  return load_dotenv_from(*home / ".env");
}

tl::expected<std::optional<fs::path>, CredentialError> create_dotenv_template() {
  auto home = user_home();
  if (!home) return tl::make_unexpected(home.error());
  // With an empty home the path below is just `.env` in the current directory, and there is no
  // folder to create.
  if (!home->empty()) {
    if (auto made = support::create_private_directories(*home); !made) {
      return fail(CredentialErrorKind::Io, made.error().message);
    }
  }
  const fs::path path = *home / ".env";
  // Exclusive creation: whatever is there already (a file, a directory, a
  // dangling link) is left alone.
  auto created = support::create_file_exclusive(path, kDotenvTemplate, 0600);
  if (!created) return fail(CredentialErrorKind::Io, created.error().message);
  // False means that something was already at the path. That is reported as an empty optional and
  // not as an error, so the caller can tell "left alone" from "refused".
  if (!*created) return std::optional<fs::path>();
  return std::optional<fs::path>(path);
}

}  // namespace runtime
