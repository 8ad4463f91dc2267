#include "server/stream_slots.hpp"

#include <utility>

namespace server {

namespace {

// The stream's own source, unchanged, but for the place it gives back when
// the transport lets go of it.
class HeldSource final : public BodySource {
 public:
  HeldSource(std::shared_ptr<BodySource> inner, std::shared_ptr<StreamSlots::Counts> counts, std::string client)
      : inner_(std::move(inner)), counts_(std::move(counts)), client_(std::move(client)) {}
  ~HeldSource() override {
    // The stream's own source goes first, so its place is given back only
    // once what it held is gone.
    inner_.reset();
    std::lock_guard lock(counts_->mutex);
    auto it = counts_->held.find(client_);
    if (it != counts_->held.end() && --it->second == 0) counts_->held.erase(it);
  }
  HeldSource(const HeldSource&) = delete;
  HeldSource& operator=(const HeldSource&) = delete;

  Pull pull(std::size_t max_bytes) override { return inner_->pull(max_bytes); }
  void set_waker(std::function<void()> wake) override { inner_->set_waker(std::move(wake)); }
  bool paced() const override { return inner_->paced(); }
  bool broken() const override { return inner_->broken(); }
  void written() override { inner_->written(); }

 private:
  std::shared_ptr<BodySource> inner_;
  std::shared_ptr<StreamSlots::Counts> counts_;
  std::string client_;
};

}  // namespace

StreamSlots::StreamSlots(std::size_t per_client) : per_client_(per_client), counts_(std::make_shared<Counts>()) {}

std::shared_ptr<BodySource> StreamSlots::hold(const std::string& client, std::shared_ptr<BodySource> source) {
  {
    std::lock_guard lock(counts_->mutex);
    auto& held = counts_->held[client];
    if (held >= per_client_) {
      if (held == 0) counts_->held.erase(client);
      return nullptr;
    }
    ++held;
  }
  return std::make_shared<HeldSource>(std::move(source), counts_, client);
}

std::size_t StreamSlots::held(const std::string& client) const {
  std::lock_guard lock(counts_->mutex);
  auto it = counts_->held.find(client);
  return it == counts_->held.end() ? 0 : it->second;
}

}  // namespace server
