#include "control/children.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/os_error.hpp"

namespace control_socket {
namespace {

constexpr std::int32_t kSpawnError = -32002;

}  // namespace

std::vector<std::string> child_arguments(const SpawnRequest& request) {
  std::vector<std::string> args{"--acp", "--session-id", request.session_id, "--conversation-id",
                                request.conversation_id};
  if (request.model) {
    args.push_back("--model");
    args.push_back(*request.model);
  }
  return args;
}

ChildKeeper::ChildKeeper(ExecutablePath executable, std::chrono::milliseconds poll)
    : executable_(std::move(executable)), poll_(poll) {}

tl::expected<std::unique_ptr<ChildKeeper>, std::string> ChildKeeper::start(ExecutablePath executable,
                                                                            std::chrono::milliseconds poll) {
  std::unique_ptr<ChildKeeper> keeper(new ChildKeeper(std::move(executable), poll));
  // Started once the keeper is whole, so a thread that cannot be had is an
  // answer here rather than an exception out of a half-made object. A pool
  // that got no worker would run the loop on this thread, forever.
  keeper->reaper_ = std::make_unique<support::ThreadPool>(1);
  if (keeper->reaper_->size() == 0) {
    return tl::make_unexpected(support::os_error_text(std::make_error_code(std::errc::resource_unavailable_try_again)));
  }
  keeper->reaper_->submit([raw = keeper.get()] { raw->reap_loop(); });
  return keeper;
}

ChildKeeper::~ChildKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The pool ends with the loop, which sees `stopping_`.
  reaper_.reset();
  // Each child's destructor kills its group and reaps it.
  children_.clear();
}

tl::expected<SpawnedChild, MethodError> ChildKeeper::spawn(const SpawnRequest& request) {
  tl::expected<std::filesystem::path, std::string> exe =
      tl::make_unexpected(std::string("the path of the running executable is not known"));
  if (executable_) exe = executable_();
  if (!exe) return tl::make_unexpected(MethodError{kSpawnError, fmt::format("current_exe failed: {}", exe.error())});

  support::Command command;
  command.argv.push_back(exe->string());
  for (auto& arg : child_arguments(request)) command.argv.push_back(std::move(arg));
  auto child = support::Child::spawn(command, support::ChildInput::null, support::ChildErrors::null,
                                     support::ChildStdout::null);
  if (!child) {
    const std::string reason = child.error().code != 0 ? support::os_error_text(child.error().code)
                                                       : child.error().message;
    return tl::make_unexpected(MethodError{kSpawnError, fmt::format("spawn failed: {}", reason)});
  }
  SpawnedChild out{child->pid(), *exe};
  {
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(*child));
  }
  return out;
}

std::size_t ChildKeeper::running() {
  std::lock_guard lock(mutex_);
  return children_.size();
}

void ChildKeeper::reap_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, poll_, [this] { return stopping_; });
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->exited()) {
        it->wait();
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace control_socket
