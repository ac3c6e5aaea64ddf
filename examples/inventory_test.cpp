// SPDX-License-Identifier: Apache-2.0
// Unit tests of the service of inventory.hpp with kiv's fake HTTP client: no network, and no
// KIV_ variable or kiv.conf of the machine can change the client.
#include "inventory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <kiv/kiv.hpp>
#include <kiv/testing.hpp>
#include <memory>
#include <string>
#include <vector>

namespace {

using kiv::testing::FakeAnswer;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so every test starts with its own client
// and its own script of answers.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made =
        kiv::NewClientWithSettings({.AccessToken = "test-token"}, kiv::ConfigSources::None());
    // A failed assertion returns from SetUp here, before the next line dereferences a result that
    // holds no client.
    ASSERT_TRUE(made.ok()) << made.error().message();
    client_ = std::move(*made);
    // This needs client_ to be set already, and comes before any test makes a call, so that no
    // request goes to the network.
    fake_ = kiv::testing::UseFakeHttpClient(*client_);
  }
  // Every answer a test scripted was asked for, and nothing else was.
  void TearDown() override { EXPECT_TRUE(fake_->Verify().ok()) << fake_->Verify().message(); }

  std::unique_ptr<kiv::Client> client_;
  std::shared_ptr<kiv::testing::FakeHttpClient> fake_;
};

TEST_F(InventoryTest, CreatesAServer) {
  fake_->Answer("POST", "/vps/", FakeAnswer::Json(R"({"name":"web-3","state":"installing"})", 201));
  inventory::Inventory inventory(*client_);
  kiv::Result<inventory::Created> created = inventory.Create("web-3", 20s);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->state, "installing");

  const std::vector<kiv::testing::SentRequest> sent = fake_->Requests("POST", "/vps/");
  // Fatal, because the lines below index sent[0], which an empty vector does not have.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"name":"web-3"})");
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer test-token");
  ASSERT_TRUE(sent[0].deadline.has_value());  // the 20 seconds reach the exchange
  // The deadline was taken from an earlier reading of the clock, so a slow run cannot break this
  // bound: set at second 0 it is 20, and checked at second 3 the limit is 23.
  EXPECT_LE(*sent[0].deadline, kiv::Context::Clock::now() + 20s);
}

TEST_F(InventoryTest, NeverSendsAPostTwiceOnceItMayHaveArrived) {
  // Without a response the caller cannot tell whether the server was created, and a repeated POST
  // could create a second one.
  fake_->Answer("POST", "/vps/", FakeAnswer::NoResponse());
  inventory::Inventory inventory(*client_);
  kiv::Result<inventory::Created> created = inventory.Create("web-3", 20s);
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(created.error().Is(kiv::ErrNoResponse())) << created.error().message();
  // Called without a method or path, so a repeat under another path would count too.
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(InventoryTest, ListsAgainWhileTheAPIIsBusy) {
  FakeAnswer busy = FakeAnswer::Refused(503, "Server::Unavailable", "busy");
  // Zero seconds asks for the next attempt at once, which keeps the test from waiting.
  busy.headers.Set("Retry-After", "0");
  // The two answers are for the same method and path and are used in order: the 503 first, then
  // the list that Names returns.
  fake_->Answer("GET", "/vps/", busy).Answer("GET", "/vps/", FakeAnswer::Json(R"(["web-1"])"));
  inventory::Inventory inventory(*client_);
  kiv::Result<std::vector<std::string>> names = inventory.Names();
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"web-1"});
}

TEST_F(InventoryTest, ReportsTheAPIsRefusal) {
  fake_->Answer("POST", "/vps/",
                FakeAnswer::Refused(409, "Client::Conflict", "A server of this name exists"));
  inventory::Inventory inventory(*client_);
  kiv::Result<inventory::Created> created = inventory.Create("web-1", 20s);
  ASSERT_FALSE(created.ok());
  const kiv::APIError* api = created.error().As<kiv::APIError>();
  // As gives a null pointer when the error is of another kind, so this must stop the test before
  // the fields are read.
  ASSERT_NE(api, nullptr) << created.error().message();
  EXPECT_EQ(api->Code, 409);
  EXPECT_EQ(api->Class, "Client::Conflict");
}

}  // namespace
