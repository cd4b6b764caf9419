// The receiver's fetch against a real nats-server: a fetch that gives up before the server's
// answer has come leaves that answer to arrive later, into the subscription's own queue, where the
// next fetch finds it. Debian's client (nats.c 3.4) then waited for the rest of the batch against
// a count that no longer held those messages, and stored what kept coming past the end of the
// batch's array: a heap overflow, which aborted a receiving bridge on a loaded machine.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fleet/broker.h"
#include "support/nats_server.h"

namespace vyr::fleet {
namespace {

using namespace std::chrono_literals;

Broker connected_broker(const test::NatsServer& server, const std::string& node) {
    BrokerSettings settings;
    settings.urls = {server.url()};
    settings.node = node;
    auto broker = open_broker(settings, [](BrokerState, const std::string&) {});
    if (!broker) throw std::runtime_error(broker.error());
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!broker_connected(*broker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (auto prepared = prepare_fleet(*broker, [](const std::string&) {}); !prepared) throw std::runtime_error(prepared.error());
    return std::move(*broker);
}

void publish_to(Broker& sender, const std::string& node, int count) {
    std::vector<OutboundRow> rows;
    for (int i = 0; i < count; ++i) {
        OutboundRow row;
        row.seq = i + 1;
        row.msg_id = "m" + std::to_string(i);
        row.to_id = "B" + std::to_string(i % 4);
        row.to_node = node;
        row.from_id = "A1";
        row.body = "message " + std::to_string(i);
        rows.push_back(std::move(row));
        if (rows.size() == 200 || i + 1 == count) {
            const PublishResults results = publish_outbound(sender, rows);
            ASSERT_TRUE(results.problem.empty()) << results.problem;
            rows.clear();
        }
    }
}

// Fetches waiting 1 ms give up before most answers come, so later fetches keep finding part of an
// earlier batch queued: a bounded run of such fetches must never get more than its batch, and must
// get every message once.
TEST(FleetFetch, FetchesThatGiveUpEarlyNeverGetMoreThanTheirBatch) {
    constexpr int kMessages = 3000;
    constexpr int kBatch = 64;
    test::NatsServer server;
    Broker receiver = connected_broker(server, "n2");
    Broker sender = connected_broker(server, "n1");
    publish_to(sender, "n2", kMessages);

    std::set<std::string> seen;
    int oversized = 0;
    int twice = 0;
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (seen.size() < kMessages && std::chrono::steady_clock::now() < until) {
        auto messages = fetch_inbound(receiver, kBatch, 1ms, false);
        ASSERT_TRUE(messages) << messages.error();
        if (messages->size() > static_cast<std::size_t>(kBatch)) ++oversized;
        for (auto& message : *messages) {
            if (!seen.insert(message.msg_id).second) ++twice;
            acknowledge(message);
        }
    }
    // A last fetch long enough for its own answer takes what the short ones left queued.
    std::this_thread::sleep_for(200ms);
    auto rest = fetch_inbound(receiver, kBatch, 500ms, false);
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(oversized, 0);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(twice, 0);
    // Closed as the bridge closes: the connection first, so that nothing still coming for the
    // subscriptions meets them half destroyed.
    for (Broker* broker : {&sender, &receiver}) {
        end_broker_waits(*broker);
        close_broker(*broker);
    }
}

}  // namespace
}  // namespace vyr::fleet
