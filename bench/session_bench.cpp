// Save and load of sessions of growing size; prints MB/s per size so that a
// super-linear step shows as a falling rate.
#include <chrono>
#include <cstdio>
#include <string>

#include "engine/session.hpp"
#include "support/files.hpp"

namespace {

// Built with append: GCC 12 at -O3 warns falsely on `"literal" + string`.
std::string tool_id(std::size_t n) { return std::string("t").append(std::to_string(n)); }

runtime::Session make_session(std::size_t messages) {
  runtime::Session s;
  const std::string text(1900, 'x');
  const std::string listing = std::string("total 0\n\tfile é\n").append(text);
  for (std::size_t i = 0; i < messages; ++i) {
    switch (i % 3) {
      case 0: s.messages.push_back(runtime::ConversationMessage::user_text(std::string("question ").append(std::to_string(i)).append(text))); break;
      case 1:
        s.messages.push_back({runtime::MessageRole::Assistant,
                              {runtime::TextBlock{"answer \"quoted\" \n" + text},
                               runtime::ToolUseBlock{tool_id(i), "bash", "{\"command\":\"ls -la\"}"}},
                              runtime::TokenUsage{1000, 200, 0, 50}});
        break;
      default:
        s.messages.push_back(runtime::ConversationMessage::tool_result(tool_id(i - 1), "bash", listing, false));
    }
  }
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  auto dir = support::TempDir::create("tarvik-session-bench");
  if (!dir) {
    std::fprintf(stderr, "[bench] %s\n", dir.error().message.c_str());
    return 1;
  }
  const auto path = dir->path() / "session.json";
  std::printf("%10s %10s %12s %12s\n", "messages", "MB", "save MB/s", "load MB/s");
  for (std::size_t n : {1250u, 2500u, 5000u, 10000u}) {
    const runtime::Session session = make_session(n);
    auto start = std::chrono::steady_clock::now();
    if (auto saved = session.save_to_path(path); !saved) {
      std::fprintf(stderr, "[bench] save: %s\n", saved.error().message.c_str());
      return 1;
    }
    const double save_s = seconds_since(start);
    const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    start = std::chrono::steady_clock::now();
    auto loaded = runtime::Session::load_from_path(path);
    const double load_s = seconds_since(start);
    if (!loaded || loaded->messages.size() != n) {
      std::fprintf(stderr, "[bench] load failed\n");
      return 1;
    }
    std::printf("%10zu %10.1f %12.1f %12.1f\n", n, mb, mb / save_s, mb / load_s);
  }

  // A session holding one tool answer of control characters (every byte
  // six once written), saved against its floor: writing the same text,
  // already made, to the same file.
  runtime::Session answer;
  answer.messages.push_back(runtime::ConversationMessage::user_text("edit it"));
  answer.messages.push_back(
      runtime::ConversationMessage::tool_result("t1", "edit_file", std::string(std::size_t{16} << 20, '\x01'), false));
  const std::string made = answer.render_json();
  auto start = std::chrono::steady_clock::now();
  if (auto written = support::write_file_atomic(path, made, {.mode = 0600, .create_parents = false}); !written) {
    std::fprintf(stderr, "[bench] floor: %s\n", written.error().message.c_str());
    return 1;
  }
  const double floor_s = seconds_since(start);
  start = std::chrono::steady_clock::now();
  if (auto saved = answer.save_to_path(path); !saved) {
    std::fprintf(stderr, "[bench] save: %s\n", saved.error().message.c_str());
    return 1;
  }
  const double save_s = seconds_since(start);
  // The session's tree rendered and written, beside it: what a save cost
  // before the text was written straight from the session.
  start = std::chrono::steady_clock::now();
  if (auto written = support::write_file_atomic(path, answer.to_json().render(), {.mode = 0600, .create_parents = false});
      !written) {
    std::fprintf(stderr, "[bench] tree: %s\n", written.error().message.c_str());
    return 1;
  }
  const double tree_s = seconds_since(start);
  std::printf("a 16 MiB answer of control characters (%.1f MB written): save %.3f s (%.1fx the floor), "
              "through the tree %.3f s (%.1fx), floor %.3f s\n",
              static_cast<double>(made.size()) / 1e6, save_s, save_s / floor_s, tree_s, tree_s / floor_s, floor_s);
  return 0;
}
