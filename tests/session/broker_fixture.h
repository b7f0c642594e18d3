// A running broker on a prefix of its own, with the console log on so that
// tests can read its log lines from standard output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/broker_process.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/wss_client.h"

namespace dvtest {

class BrokerTest : public ::testing::Test {
protected:
    // DbgLog level for the broker; 3 is the console.
    virtual unsigned LogLevel() const { return 3; }

    // "NAME=value" entries the broker gets on top of this process's environment.
    virtual std::vector<std::string> BrokerEnvironment() const { return {}; }

    void SetUp() override {
        ASSERT_FALSE(PortAcceptsConnections(kBrokerPort)) << "port 19877 is already in use";
        prefix_.SetDbgLog(LogLevel());
        broker_.emplace(prefix_);
        ASSERT_TRUE(broker_->Start(BrokerEnvironment()));
        ASSERT_TRUE(broker_->WaitUntilListening()) << broker_->Stderr();
    }

    void TearDown() override {
        if (broker_ && broker_->running()) {
            EXPECT_EQ(broker_->Stop(SIGTERM), 0) << broker_->Stderr();
        }
        broker_.reset();
    }

    // Opens a client, failing the test when the upgrade is refused.
    void OpenClient(WssClient& client, const UpgradeRequest& request = {}) {
        ASSERT_TRUE(client.Open(request)) << client.responseHead();
    }

    // The broker still serves: a new client gets "-2002" for "hello".
    void ExpectStillServing() {
        WssClient client;
        ASSERT_TRUE(client.Open()) << client.responseHead();
        ASSERT_TRUE(client.SendText("hello"));
        EXPECT_EQ(client.ReadText(), "-2002");
    }

    // Where the broker makes its sessions' upload folders.
    std::filesystem::path TempFolder() const { return prefix_.Path("drive_c/ProgramData/Dovrane/temp"); }

    // The one session folder under TempFolder(); "" unless there is exactly one.
    std::filesystem::path SessionFolder() const {
        std::vector<std::filesystem::path> folders;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(TempFolder(), ignored)) {
            folders.push_back(entry.path());
        }
        return folders.size() == 1 ? folders[0] : std::filesystem::path();
    }

    TempPrefix prefix_;
    std::optional<BrokerProcess> broker_;
};

}  // namespace dvtest
