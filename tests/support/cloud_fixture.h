// A cloud client wired to the fake cloud on 127.0.0.1, with the client's log lines
// captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/client.h"
#include "cloud_replies.h"
#include "fake_cloud.h"
#include "base/logger.h"

namespace zivarar::testing {

// Gives each test a client that has already logged in, and ways to check what it sent and logged.
// SetUp installs the log sink first, so that anything logged during login lands in log_, and
// starts the server before its url() goes into the client's config. A failed login ends SetUp
// before the tracking code is set. Tests act through client_, then look at requests with Only and
// Keys and at output with Logged.
class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetConsoleSinkForTest([this](std::string_view s) {
      std::lock_guard<std::mutex> lk(log_mu_);
      log_ += s;
    });
    cloud_.Start();
    client_ = std::make_unique<api::ApiClient>(api::ApiClientConfig{cloud_.url(), 5, "gate", "secret", 0});
    ASSERT_TRUE(client_->Login().ok());
    client_->SetTrackingCode("TRACK-7");
  }
  void TearDown() override {
    // The client goes before the server it talks to; the sink goes last but before the members,
    // because its lambda writes to log_ through this.
    client_.reset();
    cloud_.Stop();
    logger::SetConsoleSinkForTest(nullptr);
  }

  std::string Logged() {
    std::lock_guard<std::mutex> lk(log_mu_);
    return log_;
  }
  bool LoggedLine(const std::string& s) { return Logged().find(s) != std::string::npos; }

  // The one request that reached path.
  sim::RecordedRequest Only(const std::string& path) {
    auto reqs = cloud_.RequestsTo(path);
    // EXPECT_EQ records a failure without stopping, so the return below must still cope with an
    // empty list.
    EXPECT_EQ(reqs.size(), 1u) << path;
    return reqs.empty() ? sim::RecordedRequest{} : reqs.front();
  }

  static std::vector<std::string> Keys(const sim::RecordedRequest& r) {
    std::vector<std::string> k;
    for (auto& [key, v] : r.form) k.push_back(key);
    return k;
  }

  // A port on 127.0.0.1 where nothing listens.
  static std::string DeadUrl() { return "http://127.0.0.1:1"; }

  sim::FakeCloud cloud_;
  std::unique_ptr<api::ApiClient> client_;
  std::mutex log_mu_;
  std::string log_;
};

}  // namespace zivarar::testing
