#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/provider_kind.hpp"
#include "api/tarvik_credentials.hpp"
#include "config/config.hpp"

// Which provider clients a model's turn may fail over between, resolved the
// way the command line starts: an expired saved login is renewed with the
// configured OAuth settings, and a candidate without a usable credential is
// left out. The clients are kept for the life of their owner (one per
// orchestrator or engine), so that the turns of a conversation share one
// connection to the gateway instead of opening a new one each time.
namespace host {

/// One failover candidate: the model to ask and a ready provider client.
struct ResolvedProviderExecution {
  std::string model;
  api::ProviderClient client;
  api::ProviderKind provider = api::ProviderKind::Tarvik;
};

class ProviderExecutions {
 public:
  /// The candidates for `model`, in failover order. A candidate whose
  /// provider and credential are those of a client handed out before gets
  /// a copy of that client (copies share its connections); a changed
  /// credential gets a new one. Safe to call from several threads.
  std::vector<ResolvedProviderExecution> resolve(std::string_view model, const runtime::RuntimeFeatureConfig& features);

 private:
  struct Kept {
    api::ProviderKind provider;
    api::AuthSource auth;
    api::ProviderClient client;
  };
  api::ProviderClient client_for(api::ProviderKind provider, api::AuthSource auth);

  std::mutex mu_;
  std::vector<Kept> kept_;
};

}  // namespace host
