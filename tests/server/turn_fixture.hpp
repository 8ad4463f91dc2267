#pragma once

// A server whose turns talk to an in-process stand-in gateway: each test
// scripts the replies and gives its users a provider key for it.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "server_fixture.hpp"
#include "store/server_store.hpp"

namespace server_test {

class TurnFixture : public ServerFixture {
 protected:
  std::unique_ptr<gateway::Gateway> start_gateway(const nlohmann::json& replies) {
    auto script = gateway::parse_script(nlohmann::json{{"replies", replies}}.dump());
    EXPECT_TRUE(script) << script.error().message;
    auto gw = std::make_unique<gateway::Gateway>();
    auto port = gw->start(std::move(*script));
    EXPECT_TRUE(port) << port.error().message;
    return gw;
  }

  void give_key(const std::string& user, const gateway::Gateway& gw) {
    server_store::ProviderCredentialWrite write;
    write.api_key = "test-key";
    write.base_url = gw.base_url();
    ASSERT_TRUE(server_->state().store().ensure_user_with_display_name(user, user));
    ASSERT_TRUE(server_->state().store().upsert_provider_credential(user, "tarvik", write));
  }

  std::filesystem::path workspace(const std::string& user) const { return home_ / "workspaces" / user; }
};

}  // namespace server_test
