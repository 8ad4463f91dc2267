// Runs the line editor until it reports Exit and prints each outcome on a
// line of its own, the submitted text as a JSON string so control characters
// stay visible: `submit "hello"`, `cancel`, `exit`. With a path as first
// argument it writes its process id there before reading; with a second
// path, another thread calls exit() as soon as a file appears there, while
// the editor is still reading. The test decides when, not a timer that a
// busy machine could let run out before the test has looked.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "repl/line_editor.hpp"
#include "support/overloaded.hpp"

int main(int argc, char** argv) {
  if (argc > 1) std::ofstream(argv[1]) << getpid() << "\n";
  if (argc > 2) {
    std::thread([trigger = std::string(argv[2])] {
      while (!std::ifstream(trigger)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::exit(0);
    }).detach();
  }
  tarvik::input::LineEditor editor("> ", {"/help", "/hello", "/vim"});
  for (;;) {
    auto outcome = editor.read_line();
    if (!outcome) {
      std::printf("error %s\n", outcome.error().message.c_str());
      return 1;
    }
    bool done = false;
    std::visit(support::overloaded{
                   [&](const tarvik::input::Submit& s) {
                     std::printf("submit %s\n", nlohmann::json(s.text).dump().c_str());
                     if (!s.text.empty() && s.text[0] != '/') editor.state().history.push_back(s.text);
                   },
                   [](const tarvik::input::Cancel&) { std::printf("cancel\n"); },
                   [&](const tarvik::input::Exit&) {
                     std::printf("exit\n");
                     done = true;
                   },
               },
               *outcome);
    std::fflush(stdout);
    if (done) return 0;
  }
}
