// What a node can do to another with its own credentials on the shipped server configuration:
// send it messages under its own name, and nothing else. Each attack runs as a raw client with
// node n2's credentials, against real bridges and agents.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "common/sqlite_db.h"
#include "fleet/fleet_names.h"
#include "fleet/fleet_store.h"
#include "support/fleet_attacks.h"
#include "support/fleet_node.h"
#include "support/nats_monitor.h"
#include "support/nats_peer.h"
#include "support/nats_server.h"
#include "support/send_answer.h"
#include "support/wait_until.h"

namespace vyr::test {
namespace {

constexpr int kArrival = 30000;

// The roster's stream holds a value under the key (<node>.<id token> or <node>._home), as any node
// may read it.
bool roster_holds(NatsPeer& peer, const std::string& key) {
    const auto reply = peer.request("$JS.API.STREAM.MSG.GET.KV_vyr-roster",
                                    nlohmann::json{{"last_by_subj", "$KV.vyr-roster." + key}}.dump());
    return reply && reply->find("\"message\"") != std::string::npos && reply->find("\"error\"") == std::string::npos;
}

TEST(FleetTrust, ABadRecipientOrAForgedSenderIsSetAsideAndTouchesNoFile) {
    ShippedFleet fleet;
    auto& [server, n1, n2] = fleet;
    auto a = n1.start_poll("A");
    ASSERT_TRUE(a->wait_for_err("READY", kArrival));
    const AttackedNode target{"n1", "A", n1.home().home(), [&]() -> KivChild& { return n1.bridge(); }, *a,
                              [](const std::filesystem::path& path) { return path.string(); }};
    expect_inbound_attacks_refused(target, server, n2, kArrival);
}

// A consumer is made on an API subject that carries its name and filter: the server checks the
// name and filter against the node's permissions and the filter against the consumer's own.
TEST(FleetTrust, ANodeCanNeitherReadNorFilterNorDeleteAnotherNodesConsumer) {
    ShippedFleet fleet;
    auto& [server, n1, n2] = fleet;
    auto a = n1.start_poll("A");
    ASSERT_TRUE(a->wait_for_err("READY", kArrival));
    const auto consumer = [](const std::string& name, const std::string& filter) {
        std::string config = R"({"stream_name":"VYR_MSG","config":{)";
        if (!name.empty()) config += R"("durable_name":")" + name + R"(",)";
        return config + R"("filter_subject":")" + filter + R"(","ack_policy":"explicit","deliver_policy":"all"}})";
    };
    struct Request {
        const char* name;
        std::string subject;
        std::string body;
    };
    const std::vector<Request> requests{
        {"own name, old API, other filter", "$JS.API.CONSUMER.DURABLE.CREATE.VYR_MSG.vyr-node-n2",
         consumer("vyr-node-n2", "vyr.msg.n1.>")},
        {"own name and filter, other filter inside", "$JS.API.CONSUMER.CREATE.VYR_MSG.vyr-node-n2.vyr.msg.n2.>",
         consumer("vyr-node-n2", "vyr.msg.n1.>")},
        {"own name, other filter", "$JS.API.CONSUMER.CREATE.VYR_MSG.vyr-node-n2.vyr.msg.n1.>",
         consumer("vyr-node-n2", "vyr.msg.n1.>")},
        {"other name", "$JS.API.CONSUMER.CREATE.VYR_MSG.vyr-node-n1.vyr.msg.n1.>", consumer("vyr-node-n1", "vyr.msg.n1.>")},
        {"ephemeral", "$JS.API.CONSUMER.CREATE.VYR_MSG", consumer("", "vyr.msg.n1.>")},
        {"delete another's", "$JS.API.CONSUMER.DELETE.VYR_MSG.vyr-node-n1", ""},
        {"read a stored message", "$JS.API.STREAM.MSG.GET.VYR_MSG", R"({"seq":1})"},
        {"purge", "$JS.API.STREAM.PURGE.VYR_MSG", ""},
    };
    NatsPeer mallory(node_url(server, "n2"), "n2");
    for (const auto& request : requests) {
        const auto reply = mallory.request(request.subject, request.body);
        EXPECT_TRUE(!reply || reply->find("\"error\"") != std::string::npos) << request.name << ": " << *reply;
    }
    for (const std::string subject : {"_INBOX.>", "_INBOX_n1.>", "vyr.msg.>", "$KV.vyr-roster.>"}) {
        NatsPeer watcher(node_url(server, "n2"), "n2");
        EXPECT_FALSE(watcher.may_subscribe(subject)) << subject;
    }
    EXPECT_FALSE(mallory.publish("$KV.vyr-roster.n1." + fleet::id_token("A"), R"({"node":"n1","id":"A"})", {}));

    send_numbered(n2, "A@n1", {"M"}, 0, 5);
    ASSERT_TRUE(a->wait_for_out(msg_event("M@n2", numbered("M", 4)), kArrival)) << a->out() << n1.bridge().err();
    expect_each_once_in_order(a->out(), {"M"}, 5, "n2");
    EXPECT_EQ(n1.bridge().err().find("not unique"), std::string::npos) << n1.bridge().err();
}

// Anyone holding the node's own credentials may delete its consumer; the bridge makes it again.
TEST(FleetTrust, ABridgeWhoseConsumerWasDeletedMakesItAgain) {
    ShippedFleet fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    ASSERT_EQ(n1.send("B@n2", "before", "A").status, 0);
    ASSERT_TRUE(b->wait_for_out(msg_event("A@n1", "before"), kArrival)) << n2.bridge().err();
    NatsPeer same_node(node_url(server, "n2"), "n2");
    // The server may refuse a delete while it writes the consumer's state ("directory not empty"):
    // a program bent on it asks again.
    std::optional<std::string> reply;
    for (int attempt = 0; attempt < 20; ++attempt) {
        reply = same_node.request("$JS.API.CONSUMER.DELETE.VYR_MSG.vyr-node-n2", "");
        if (reply && reply->find("\"success\":true") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reply && reply->find("\"success\":true") != std::string::npos) << reply.value_or("none");
    ASSERT_EQ(n1.send("B@n2", "after", "A").status, 0);
    EXPECT_TRUE(b->wait_for_out(msg_event("A@n1", "after"), 2 * kArrival)) << b->out() << n2.bridge().err();
    ASSERT_EQ(n1.send("C", "held for C", "A", {"--new-agent"}).status, 0);
    auto c = n2.start_poll("C");
    EXPECT_TRUE(c->wait_for_out(msg_event("A@n1", "held for C"), 2 * kArrival)) << c->out() << n2.bridge().err();
}

TEST(FleetTrust, ARosterEntryCountsOnlyUnderItsOwnNodesKey) {
    ShippedFleet fleet;
    auto& [server, n1, n2] = fleet;
    auto a = n1.start_poll("A");
    ASSERT_TRUE(a->wait_for_err("READY", kArrival));
    // D stopped on n1 with messages waiting in its spool.
    auto d = n1.start_poll("D");
    ASSERT_TRUE(d->wait_for_err("READY", kArrival));
    d->kill();
    ASSERT_TRUE(d->wait_exit(kArrival).has_value());
    ASSERT_EQ(n1.send("D", "stay here", "A").status, 0);
    ASSERT_TRUE(wait_for_roster(n2, "A", "n1", kArrival, true));

    NatsPeer mallory(node_url(server, "n2"), "n2");
    const std::string bucket = "$KV.vyr-roster.";
    EXPECT_TRUE(mallory.publish(bucket + "n2." + fleet::id_token("A"), R"({"node":"n1","id":"A","listening":false})", {}));
    EXPECT_TRUE(mallory.publish(bucket + "n2." + fleet::id_token("X"), R"({"node":"n2","id":"D","listening":true})", {}));
    EXPECT_FALSE(mallory.publish(bucket + "n1." + fleet::id_token("A"), R"({"node":"n1","id":"A","listening":false})", {}));
    // Under its own key, but a NUL byte ends the entry early for a parser that stops there.
    EXPECT_TRUE(mallory.publish(bucket + "n2." + fleet::id_token("Z"),
                                std::string(R"({"node":"n2","id":"Z","listening":true})") + '\0' + R"(,"pid":1})", {}));
    // An entry n2 writes after the forged ones: once n1 shows it, n1 has read the forged ones too.
    auto e = n2.start_poll("E");
    ASSERT_TRUE(wait_for_roster(n1, "E", "n2", kArrival, true));
    std::this_thread::sleep_for(std::chrono::seconds(4));  // one more heartbeat of n1's bridge

    const KivResult listed = run_kiv({"agents", "--fleet", "--json"}, n1.options());
    EXPECT_NE(listed.out.find("\"agent\": \"A\",\n    \"node\": \"n1\",\n    \"state\": \"listening\""), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("\"agent\": \"D\",\n    \"node\": \"n2\""), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("\"agent\": \"Z\""), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("\"agent\": \"A\",\n    \"node\": \"n1\",\n    \"state\": \"gone\""), std::string::npos) << listed.out;
    EXPECT_EQ(queued_messages_in(n1, "D"), 1u);
}

TEST(FleetTrust, MessagesWithoutASenderAllArriveAndEachSendNamesItsId) {
    ShippedFleet fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    const std::regex answer(std::string("kiv: queued for B@n2 \\(message (") + kFleetMessageId + ")\\)\n");
    std::set<std::string> ids;
    for (const std::string body : {"anon one", "anon two", "anon three"}) {
        const KivResult sent = run_kiv({"send", "B@n2", body}, n1.options({{"KIV_ID", std::nullopt}}));
        EXPECT_EQ(sent.status, 0);
        EXPECT_EQ(sent.out, "");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(sent.err, match, answer)) << sent.err;
        ids.insert(match[1]);
    }
    EXPECT_EQ(ids.size(), 3u);
    ASSERT_TRUE(b->wait_for_out(msg_event("@n1", "anon three"), kArrival)) << b->out() << n2.bridge().err();
    EXPECT_EQ(b->out(), msg_event("@n1", "anon one") + msg_event("@n1", "anon two") + msg_event("@n1", "anon three"));
    std::ifstream log(n1.home().home() / "log" / "messages.log");
    const std::string lines(std::istreambuf_iterator<char>(log), {});
    for (const auto& id : ids) {
        EXPECT_NE(lines.find("\"event\":\"sent\",\"message\":\"" + id + "\""), std::string::npos) << id << "\n" << lines;
    }
}

TEST(FleetTrust, AMessageOverTheBrokersLimitIsRefusedAndNeverHoldsUpTheOthers) {
    NatsServer server(shipped_config_with_small_payloads());
    FleetNode n1("n1", node_url(server, "n1"));
    FleetNode n2("n2", node_url(server, "n2"));
    n1.start_bridge();
    n2.start_bridge();
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    const SendingNode sender{n1.kivery(), [&](const std::string& to, const std::string& body, const std::string& from) {
                                 return n1.send(to, body, from);
                             },
                             [&]() -> KivChild& { return n1.bridge(); }};
    expect_oversize_set_aside(sender, "B@n2", *b, "A@n1", kArrival);
}

// Any node may create the fleet's message stream before the first bridge does. A stream set up to
// copy, rewrite, purge or drop messages carries none: the bridge says what is wrong with it and
// keeps the message in its outbox.
TEST(FleetTrust, AStreamAnotherNodeSetUpToLeakOrDropMessagesIsNotUsed) {
    struct Case {
        const char* name;
        nlohmann::json settings;  // over the settings a bridge would choose
        std::string said;
    };
    const std::vector<Case> cases = {
        {"copies to the attacker's inbox", {{"republish", {{"src", ">"}, {"dest", "_INBOX_n2.leak.>"}}}},
         "it republishes every message to _INBOX_n2.leak.>"},
        {"a publisher may purge it", {{"allow_rollup_hdrs", true}}, "a publisher may purge it (rollups are allowed)"},
        {"keeps one message", {{"max_msgs", 1}}, "it drops messages beyond a limit of its own"},
        {"keeps messages a minute", {{"max_age", 60'000'000'000LL}}, "it keeps messages 1m, less than this bridge's --hold of 7d"},
        {"in memory only", {{"storage", "memory"}}, "it does not keep its messages on disk"},
        {"only the attacker's subjects", {{"subjects", {"vyr.msg.n2.>"}}}, "it does not take exactly the subjects vyr.msg.>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NatsServer server{shipped_server_config()};
        NatsPeer mallory(node_url(server, "n2"), "n2");
        nlohmann::json stream = {{"name", "VYR_MSG"}, {"subjects", {"vyr.msg.>"}}, {"retention", "workqueue"},
                                 {"storage", "file"}, {"num_replicas", 1}, {"max_age", 7LL * 24 * 3600 * 1'000'000'000LL}};
        stream.update(c.settings);
        const auto made = mallory.request("$JS.API.STREAM.CREATE.VYR_MSG", stream.dump());
        ASSERT_TRUE(made && made->find("\"error\"") == std::string::npos) << made.value_or("no answer");

        FleetNode n1{"n1", node_url(server, "n1")};
        KivChild& bridge = n1.start_bridge();
        EXPECT_TRUE(bridge.wait_for_err("the broker's stream VYR_MSG is not one a bridge made: " + c.said, kArrival))
            << bridge.err();
        ASSERT_EQ(n1.send("B@n2", "for n2 only", "A").status, 0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto info = mallory.request("$JS.API.STREAM.INFO.VYR_MSG", "");
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(nlohmann::json::parse(*info)["state"]["messages"], 0) << *info;
    }
}

// A rollup on a key purges the subjects it names: "all" on a node's own key would purge every other
// node's entries with it.
TEST(FleetTrust, ANodeCannotWipeTheRosterThroughItsOwnKey) {
    ShippedFleet fleet;
    auto& [server, n1, n2] = fleet;
    NatsPeer mallory(node_url(server, "n2"), "n2");
    ASSERT_TRUE(wait_until([&] { return roster_holds(mallory, "n1._home"); }, kArrival, 200));
    EXPECT_FALSE(mallory.publish("$KV.vyr-roster.n2." + fleet::id_token("X"), R"({"node":"n2","id":"X"})",
                                 {{"Nats-Rollup", "all"}}));
    EXPECT_TRUE(roster_holds(mallory, "n1._home"));
}

// The roster's stream too may be made by any node first. One set up to copy, rewrite or drop
// entries is not used; one that only allows rollups, as earlier bridges made it, is used and said.
TEST(FleetTrust, ARosterAnotherNodeSetUpToLeakOrDropEntriesIsNotUsed) {
    struct Case {
        const char* name;
        nlohmann::json settings;  // over the settings a bridge would choose
        std::string said;
        bool used;
    };
    const std::string refused = "the broker's stream KV_vyr-roster is not one a bridge made: ";
    const std::vector<Case> cases = {
        {"copies to the attacker's inbox", {{"republish", {{"src", ">"}, {"dest", "_INBOX_n2.leak.>"}}}},
         refused + "it republishes every message to _INBOX_n2.leak.>", false},
        {"in memory only", {{"storage", "memory"}}, refused + "it does not keep its messages on disk", false},
        {"only the attacker's keys", {{"subjects", {"$KV.vyr-roster.n2.>"}}},
         refused + "it does not take exactly the subjects $KV.vyr-roster.>", false},
        {"keeps old entries", {{"max_msgs_per_subject", 5}}, refused + "it does not keep exactly one entry per key", false},
        {"keeps entries ten seconds", {{"max_age", 10'000'000'000LL}},
         refused + "it keeps entries 10s, less than the roster's 1m", false},
        {"keeps three entries", {{"max_msgs", 3}}, refused + "it drops messages beyond a limit of its own", false},
        {"refuses a key's next entry", {{"discard_new_per_subject", true}},
         refused + "it refuses a key's new entry while it holds the old one", false},
        {"allows rollups, as earlier bridges made it", {{"allow_rollup_hdrs", true}},
         "the roster's stream KV_vyr-roster lets a publisher purge it (rollups are allowed), so any node may wipe "
         "every node's entries: stop the bridges, remove it (nats stream rm KV_vyr-roster) and start them again",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NatsServer server{shipped_server_config()};
        NatsPeer mallory(node_url(server, "n2"), "n2");
        nlohmann::json stream = {{"name", "KV_vyr-roster"}, {"subjects", {"$KV.vyr-roster.>"}}, {"retention", "limits"},
                                 {"storage", "file"},       {"num_replicas", 1},                {"max_msgs_per_subject", 1},
                                 {"max_age", 60'000'000'000LL}, {"deny_delete", true},         {"allow_direct", true},
                                 {"discard", "new"}};
        stream.update(c.settings);
        const auto made = mallory.request("$JS.API.STREAM.CREATE.KV_vyr-roster", stream.dump());
        ASSERT_TRUE(made && made->find("\"error\"") == std::string::npos) << made.value_or("no answer");

        FleetNode n1{"n1", node_url(server, "n1")};
        KivChild& bridge = n1.start_bridge();
        EXPECT_TRUE(bridge.wait_for_err(c.said, kArrival)) << bridge.err();
        if (c.used) {
            EXPECT_TRUE(wait_until([&] { return roster_holds(mallory, "n1._home"); }, kArrival, 200)) << bridge.err();
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_FALSE(roster_holds(mallory, "n1._home")) << bridge.err();
        }
    }
}

// A node's roster watch is a push consumer with a name the server draws. A node that learns or
// guesses the name of another node's watch cannot delete it, and that watch still follows the
// roster after the server comes back from a crash.
TEST(FleetTrust, ANodeCannotDeleteAnotherNodesRosterWatch) {
    const int monitor_port = free_loopback_port();
    ShippedFleet fleet(with_monitor_port(shipped_server_config(), monitor_port));
    auto& [server, n1, n2] = fleet;
    const auto watch = push_consumer_delivering_to(monitor_port, "KV_vyr-roster", "_INBOX_n1.");
    ASSERT_TRUE(watch.has_value());
    NatsPeer mallory(node_url(server, "n2"), "n2");
    const auto reply = mallory.request("$JS.API.CONSUMER.DELETE.KV_vyr-roster." + *watch, "");
    EXPECT_TRUE(!reply || reply->find("\"success\":true") == std::string::npos) << *reply;
    EXPECT_EQ(push_consumer_delivering_to(monitor_port, "KV_vyr-roster", "_INBOX_n1."), watch);

    auto e = n2.start_poll("E");
    EXPECT_TRUE(wait_for_roster(n1, "E", "n2", kArrival, true)) << n1.bridge().err();
    server.kill();
    server.restart();
    auto f = n2.start_poll("F");
    EXPECT_TRUE(wait_for_roster(n1, "F", "n2", 3 * kArrival, true)) << n1.bridge().err();
}

}  // namespace
}  // namespace vyr::test
