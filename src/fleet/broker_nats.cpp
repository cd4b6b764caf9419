// The broker door on the nats.c client (JetStream and key-value API of nats.c 3.4).
#include "fleet/nats_client.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/human_time.h"
#include "common/json_text.h"
#include "fleet/broker.h"
#include "fleet/fleet_names.h"
#include "fleet/fleet_size.h"

namespace vyr::fleet {

struct BrokerConnection {
    BrokerSettings settings;
    StateReport report;
    natsOptions* options = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    natsSubscription* node_sub = nullptr;
    natsSubscription* held_sub = nullptr;
    kvStore* roster = nullptr;
    natsSubscription* roster_watch = nullptr;
    // Every node's roster entries as the watch last saw them, with when each was last written;
    // filled on the client's thread.
    struct SeenEntry {
        RosterEntry entry;
        std::chrono::steady_clock::time_point written;
    };
    std::mutex roster_mutex;
    std::map<std::string, SeenEntry> roster_seen;
    bool roster_changed = true;
    std::vector<const char*> url_pointers;
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<bool> closing{false};  // the bridge is ending: the connection's close is no loss
    // Acknowledgements of asynchronous publishes by message id, filled on the client's thread.
    std::mutex acks_mutex;
    std::map<std::string, std::string> ack_problems;  // empty text: acknowledged

    ~BrokerConnection() { release_client_objects(); }

    void release_client_objects() {
        if (node_sub) nats().natsSubscription_Destroy(node_sub);
        if (held_sub) nats().natsSubscription_Destroy(held_sub);
        if (roster_watch) nats().natsSubscription_Destroy(roster_watch);
        if (roster) nats().kvStore_Destroy(roster);
        if (js) nats().jsCtx_Destroy(js);
        if (nc) {
            nats().natsConnection_Close(nc);
            nats().natsConnection_Destroy(nc);
        }
        if (options) nats().natsOptions_Destroy(options);
        node_sub = held_sub = nullptr;
        roster_watch = nullptr;
        roster = nullptr;
        js = nullptr;
        nc = nullptr;
        options = nullptr;
    }
};

namespace {

constexpr const char* kMessageStream = "VYR_MSG";
constexpr const char* kHeldStream = "VYR_HELD";
constexpr const char* kRosterBucket = "vyr-roster";
// The subjects the key-value layer keeps the bucket's keys under.
const std::string kRosterSubjectPrefix = std::string("$KV.") + kRosterBucket + ".";
constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// The stream forgets a message id after this long: a relay that died between the publish and its
// bookkeeping and comes back within it publishes again without a second copy. The receiving
// node's hand-over list covers a later return.
constexpr std::int64_t kDuplicateWindow = 10 * 60 * kNanosPerSecond;
// Publishes in flight at once.
constexpr int kPublishWindow = 256;
// How long a publish waits for its acknowledgement.
constexpr std::int64_t kPublishAckWaitMs = 5000;
std::string status_text(natsStatus status) {
    std::string text = nats().natsStatus_GetText(status);
    if (const char* last = nats().nats_GetLastError(nullptr); last != nullptr && *last != '\0') text += std::string(": ") + last;
    return text;
}

// A URL without its user and password: it goes into a log line.
std::string without_password(std::string url) {
    const auto scheme = url.find("://");
    const auto start = scheme == std::string::npos ? 0 : scheme + 3;
    if (const auto at = url.rfind('@'); at != std::string::npos && at >= start) url.erase(start, at + 1 - start);
    return url;
}

std::string connected_url(natsConnection* nc) {
    char buffer[512] = {};
    if (nats().natsConnection_GetConnectedUrl(nc, buffer, sizeof buffer) != NATS_OK) return {};
    return without_password(buffer);
}

void on_connected(natsConnection* nc, void* closure) {
    static_cast<BrokerConnection*>(closure)->report(BrokerState::connected, connected_url(nc));
}
void on_disconnected(natsConnection* nc, void* closure) {
    auto* c = static_cast<BrokerConnection*>(closure);
    if (!c->closing.load()) c->report(BrokerState::lost, connected_url(nc));
}
void on_reconnected(natsConnection* nc, void* closure) {
    auto* c = static_cast<BrokerConnection*>(closure);
    ++c->reconnects;
    c->report(BrokerState::reconnected, connected_url(nc));
}

std::string header(natsMsg* msg, const char* key) {
    const char* value = nullptr;
    if (nats().natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return {};
    return value;
}

void on_publish_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto* c = static_cast<BrokerConnection*>(closure);
    std::string problem;
    if (error != nullptr) {
        problem = error->ErrText != nullptr ? error->ErrText : nats().natsStatus_GetText(error->Err);
        if (problem.empty()) problem = "no acknowledgement";
    } else if (ack == nullptr) {
        problem = "no acknowledgement";
    }
    {
        std::lock_guard lock(c->acks_mutex);
        c->ack_problems[header(msg, "Nats-Msg-Id")] = problem;
    }
    nats().natsMsg_Destroy(msg);
}

// Doubles from a quarter second up to five seconds, so a broker back after a short restart is
// found at once and one away for long costs little.
int64_t reconnect_delay(natsConnection*, int attempts, void*) {
    const int64_t delay = 250LL << std::min(attempts, 5);
    return std::min<int64_t>(delay, 5000);
}

bool names_subject(const char* text) { return text != nullptr && *text != '\0'; }

// One of the fleet's streams as a bridge makes it; one that another node made first is held to it.
struct FleetStream {
    std::string name;
    std::string subjects;
    jsRetentionPolicy retention;
    bool roster = false;  // the roster's bucket: one entry per key, each kept for the roster's time to live
};

const FleetStream kRosterStream{std::string("KV_") + kRosterBucket, kRosterSubjectPrefix + ">", js_LimitsPolicy, true};

// A stored message kept shorter than the stream's use needs.
std::optional<std::string> too_short_age(const jsStreamConfig& config, const FleetStream& stream,
                                         const BrokerSettings& settings) {
    const std::int64_t needed = (stream.roster ? kRosterTtl : settings.hold).count();
    if (config.MaxAge <= 0 || config.MaxAge >= needed * kNanosPerSecond) return std::nullopt;
    const std::string kept = common::short_duration(config.MaxAge / kNanosPerSecond);
    if (stream.roster) return "it keeps entries " + kept + ", less than the roster's " + common::short_duration(needed);
    return "it keeps messages " + kept + ", less than this bridge's --hold of " + common::short_duration(needed) +
           "; start the bridge with --hold " + kept + " or less";
}

// What makes a stream that is already there unfit for the fleet; none when it is what a bridge
// would have made. Any node may create the stream first, so its settings are another node's word:
// a copy of every message published to a subject that node reads, stored subjects rewritten to
// another node's, a rollup header that purges the stream, limits or an age that drop messages
// not yet handed over (or roster entries before their node writes them again), or storage that a
// server restart empties. A roster that allows rollups is what every earlier bridge made: it is
// used, and said (roster_rollups_warning).
std::optional<std::string> unfit_stream(const jsStreamConfig& config, const FleetStream& stream,
                                        const BrokerSettings& settings) {
    if (config.SubjectsLen != 1 || config.Subjects == nullptr || config.Subjects[0] == nullptr ||
        std::string_view(config.Subjects[0]) != stream.subjects) {
        return "it does not take exactly the subjects " + stream.subjects;
    }
    if (config.Retention != stream.retention) return "its retention policy is not the fleet's";
    if (config.Storage != js_FileStorage) return "it does not keep its messages on disk";
    if (config.RePublish != nullptr && names_subject(config.RePublish->Destination)) {
        return std::string("it republishes every message to ") + config.RePublish->Destination;
    }
    if (names_subject(config.SubjectTransform.Destination)) return "it rewrites the subjects of the messages it stores";
    if (config.Mirror != nullptr || config.SourcesLen > 0) return "it mirrors or sources another stream";
    if (config.AllowRollup && !stream.roster) return "a publisher may purge it (rollups are allowed)";
    if (config.MaxMsgs > 0 || config.MaxBytes > 0 || (!stream.roster && config.MaxMsgsPerSubject > 0)) {
        return "it drops messages beyond a limit of its own";
    }
    if (stream.roster && config.MaxMsgsPerSubject != 1) return "it does not keep exactly one entry per key";
    if (stream.roster && config.DiscardNewPerSubject) return "it refuses a key's new entry while it holds the old one";
    return too_short_age(config, stream, settings);
}

std::string roster_rollups_warning(const FleetStream& stream) {
    return "the roster's stream " + stream.name + " lets a publisher purge it (rollups are allowed), so any node may "
           "wipe every node's entries: stop the bridges, remove it (nats stream rm " + stream.name + ") and start them "
           "again; the first makes it without rollups, and every node writes its entries again";
}

// The stream as a bridge makes it. The roster's is made as nats.c's key-value layer makes a bucket
// (kv.c: one entry per key, no deletes of stored messages, direct reads, new writes refused over a
// limit rather than old ones dropped; the client's own duplicates window) but without rollups,
// which would let any node's write on its own key purge every other node's entries.
void fill_stream_config(jsStreamConfig& config, const FleetStream& stream, const BrokerSettings& settings,
                        const char** subject_list) {
    nats().jsStreamConfig_Init(&config);
    config.Name = stream.name.c_str();
    subject_list[0] = stream.subjects.c_str();
    config.Subjects = subject_list;
    config.SubjectsLen = 1;
    config.Retention = stream.retention;
    config.Storage = js_FileStorage;
    config.Replicas = settings.replicas;
    if (stream.roster) {
        config.MaxMsgsPerSubject = 1;
        config.MaxAge = kRosterTtl.count() * kNanosPerSecond;
        config.DenyDelete = true;
        config.AllowDirect = true;
        // kv.c does so on servers from 2.7.2; the fleet's consumers already need 2.9.
        config.Discard = js_DiscardNew;
        return;
    }
    config.MaxAge = settings.hold.count() * kNanosPerSecond;
    config.Duplicates = std::min<int64_t>(kDuplicateWindow, config.MaxAge);
}

std::expected<void, std::string> ensure_stream(jsCtx* js, const FleetStream& stream, const BrokerSettings& settings,
                                               const std::function<void(const std::string&)>& warn) {
    const char* name = stream.name.c_str();
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = nats().js_GetStreamInfo(&info, js, name, nullptr, &code);
    if (status == NATS_OK) {
        const auto unfit = info->Config ? unfit_stream(*info->Config, stream, settings)
                                        : std::optional<std::string>("the server did not say how it is set up");
        const bool rollups = info->Config && info->Config->AllowRollup;
        nats().jsStreamInfo_Destroy(info);
        if (unfit) {
            return std::unexpected("the broker's stream " + stream.name + " is not one a bridge made: " + *unfit +
                                   "; no message goes through it until an administrator removes it (nats stream rm " +
                                   stream.name + ")");
        }
        if (stream.roster && rollups) warn(roster_rollups_warning(stream));
        return {};
    }
    if (status == NATS_NO_RESPONDERS) {
        return std::unexpected("the server has no JetStream, which the fleet needs: start nats-server with -js, or with "
                               "jetstream { } in its configuration");
    }
    if (status != NATS_NOT_FOUND) return std::unexpected("cannot read stream " + stream.name + ": " + status_text(status));
    jsStreamConfig config;
    const char* subject_list[1] = {};
    fill_stream_config(config, stream, settings, subject_list);
    status = nats().js_AddStream(&info, js, &config, nullptr, &code);
    if (status == NATS_OK) {
        nats().jsStreamInfo_Destroy(info);
        return {};
    }
    // Another node created it between the look and the add: its settings are looked at as well.
    if (code == JSStreamNameExistErr) return ensure_stream(js, stream, settings, warn);
    return std::unexpected("cannot create stream " + stream.name + ": " + status_text(status));
}

std::expected<natsSubscription*, std::string> pull_subscription(BrokerConnection& c, const char* stream,
                                                                const std::string& filter, const std::string& durable,
                                                                int64_t max_ack_pending);

std::expected<void, std::string> open_held(BrokerConnection& c) {
    if (c.held_sub) nats().natsSubscription_Destroy(c.held_sub);
    c.held_sub = nullptr;
    auto sub = pull_subscription(c, kHeldStream, "vyr.held.>", "vyr-held-" + c.settings.node, 1000);
    if (!sub) return std::unexpected(sub.error());
    c.held_sub = *sub;
    return {};
}

// Makes the durable consumer (or finds it made with the same settings) on the API subject that
// names both the consumer and its filter: a server with one user per node lets a node use only the
// subjects naming its own consumers with their own filters, and refuses a body whose filter differs
// from the subject's. The client's own way (DURABLE.CREATE) names no filter, so a node allowed it
// could point its consumer at another node's messages.
std::expected<void, std::string> create_consumer(BrokerConnection& c, const char* stream, const std::string& filter,
                                                 const std::string& durable, int64_t max_ack_pending) {
    const nlohmann::json request{{"stream_name", stream},
                                 {"config",
                                  {{"durable_name", durable},
                                   {"filter_subject", filter},
                                   {"deliver_policy", "all"},
                                   {"ack_policy", "explicit"},
                                   {"ack_wait", 30 * kNanosPerSecond},
                                   {"max_deliver", -1},
                                   {"max_ack_pending", max_ack_pending},
                                   {"replay_policy", "instant"},
                                   {"num_replicas", c.settings.replicas}}}};
    const std::string subject = std::string("$JS.API.CONSUMER.CREATE.") + stream + "." + durable + "." + filter;
    const std::string body = request.dump();
    natsMsg* reply = nullptr;
    const natsStatus s = nats().natsConnection_Request(&reply, c.nc, subject.c_str(), body.data(),
                                                       static_cast<int>(body.size()), 5000);
    if (s != NATS_OK) return std::unexpected("cannot make consumer " + durable + ": " + status_text(s));
    const std::string text(nats().natsMsg_GetData(reply), static_cast<std::size_t>(nats().natsMsg_GetDataLength(reply)));
    nats().natsMsg_Destroy(reply);
    const auto answer = common::parse_json_text(text);
    if (!answer || !answer->is_object()) {
        return std::unexpected("cannot make consumer " + durable + ": the server's answer is no JSON");
    }
    if (answer->contains("error")) {
        return std::unexpected("cannot make consumer " + durable + ": " + (*answer)["error"].value("description", text));
    }
    return {};
}

std::expected<natsSubscription*, std::string> pull_subscription(BrokerConnection& c, const char* stream,
                                                                const std::string& filter, const std::string& durable,
                                                                int64_t max_ack_pending) {
    if (auto made = create_consumer(c, stream, filter, durable, max_ack_pending); !made) return std::unexpected(made.error());
    jsSubOptions options;
    nats().jsSubOptions_Init(&options);
    options.Stream = stream;
    options.Consumer = durable.c_str();  // bound to the consumer just made: the client makes none
    natsSubscription* sub = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = nats().js_PullSubscribe(&sub, c.js, filter.c_str(), durable.c_str(), nullptr, &options, &code);
    if (status != NATS_OK) return std::unexpected("cannot open consumer " + durable + ": " + status_text(status));
    return sub;
}

InboundMessage inbound_from(natsMsg* msg, bool held) {
    InboundMessage in;
    in.msg_id = header(msg, "Nats-Msg-Id");
    in.subject = nats().natsMsg_GetSubject(msg);
    in.from_header = header(msg, "Vyr-From");
    in.from_node_header = header(msg, "Vyr-From-Node");
    in.held_before = header(msg, "Vyr-Held-Before");
    in.held = held;
    in.body.assign(nats().natsMsg_GetData(msg), static_cast<std::size_t>(nats().natsMsg_GetDataLength(msg)));
    jsMsgMetaData* meta = nullptr;
    if (nats().natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
        in.stream_seq = meta->Sequence.Stream;
        nats().jsMsgMetaData_Destroy(meta);
    }
    in.handle = std::shared_ptr<void>(msg, [](void* m) { nats().natsMsg_Destroy(static_cast<natsMsg*>(m)); });
    return in;
}

std::string roster_key(std::string_view node, std::string_view id) { return std::string(node) + "." + id_token(id); }

// An entry counts only under its own key: <node>.<id token> with the entry's own node and id. The
// server lets a node write only keys under its own name, so an entry about another node's agent,
// or one that says another node holds it, is no entry.
std::optional<RosterEntry> roster_entry_from(std::string_view key, std::string_view value) {
    const auto dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // A node's claim on its name says the node is there, agents or not: an entry without an id.
    if (key.substr(dot + 1) == "_home") {
        if (node_name_problem(key.substr(0, dot))) return std::nullopt;
        RosterEntry node;
        node.node = std::string(key.substr(0, dot));
        node.last_seen = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        return node;
    }
    const auto id = id_from_token(key.substr(dot + 1));
    if (!id) return std::nullopt;
    // A value with a NUL byte in it is no entry: nlohmann's parser stops at the byte and would
    // read what came before it as the whole value.
    const auto json = common::parse_json_text(value);
    if (!json || !json->is_object()) return std::nullopt;
    RosterEntry entry;
    entry.node = json->value("node", "");
    entry.id = json->value("id", "");
    entry.listening = json->value("listening", false);
    entry.pid = json->value("pid", std::int64_t{0});
    entry.started = json->value("started", "");
    entry.last_seen = json->value("last_seen", std::int64_t{0});
    entry.started_at = json->value("started_at", std::int64_t{0});
    if (entry.node.empty() || entry.id.empty()) return std::nullopt;
    if (entry.node != key.substr(0, dot) || entry.id != *id) return std::nullopt;
    return entry;
}

// A roster entry written or deleted, as the bucket's stream delivers it: the key follows the
// bucket's subject prefix, and a delete or purge says so in a header.
void on_roster_update(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* c = static_cast<BrokerConnection*>(closure);
    const std::string_view subject = nats().natsMsg_GetSubject(msg);
    const std::string key(subject.substr(std::min(subject.size(), kRosterSubjectPrefix.size())));
    const bool removed = !header(msg, "KV-Operation").empty();
    const std::string value(nats().natsMsg_GetData(msg), static_cast<std::size_t>(nats().natsMsg_GetDataLength(msg)));
    nats().natsMsg_Destroy(msg);
    std::lock_guard lock(c->roster_mutex);
    if (!removed) {
        if (auto entry = roster_entry_from(key, value)) {
            c->roster_seen[key] = BrokerConnection::SeenEntry{std::move(*entry), std::chrono::steady_clock::now()};
            c->roster_changed = true;
        } else if (c->roster_seen.erase(key) > 0) {
            c->roster_changed = true;
        }
    } else if (c->roster_seen.erase(key) > 0) {
        c->roster_changed = true;
    }
}

// Watches every key of the roster bucket, its current entries first, on the client's thread: a
// heartbeat of the bridge then only looks at what came, without waiting for the client.
std::expected<void, std::string> watch_roster(BrokerConnection& c) {
    jsSubOptions options;
    nats().jsSubOptions_Init(&options);
    options.Stream = kRosterStream.name.c_str();
    options.Ordered = true;
    options.Config.DeliverPolicy = js_DeliverLastPerSubject;
    // The server's sign of life for an idle watch: a lost watch is noticed within two of these,
    // soon enough beside the roster's refresh every 20 s.
    options.Config.Heartbeat = 15 * kNanosPerSecond;
    const natsStatus s = nats().js_Subscribe(&c.roster_watch, c.js, kRosterStream.subjects.c_str(), on_roster_update, &c, nullptr, &options, nullptr);
    if (s != NATS_OK) {
        c.roster_watch = nullptr;
        return std::unexpected("cannot watch the roster: " + status_text(s));
    }
    return {};
}

std::string roster_value(const RosterEntry& entry) {
    return nlohmann::json{{"node", entry.node},         {"id", entry.id},       {"listening", entry.listening},
                          {"pid", entry.pid},           {"started", entry.started}, {"last_seen", entry.last_seen},
                          {"started_at", entry.started_at}}
        .dump();
}

}  // namespace

std::expected<Broker, std::string> open_broker(const BrokerSettings& settings, StateReport report) {
    if (auto loaded = load_nats_client(); !loaded) return std::unexpected(loaded.error());
    auto c = std::make_shared<BrokerConnection>();
    c->settings = settings;
    c->report = std::move(report);
    if (nats().natsOptions_Create(&c->options) != NATS_OK) return std::unexpected("cannot create client options");
    for (const auto& url : c->settings.urls) c->url_pointers.push_back(url.c_str());
    natsStatus s = nats().natsOptions_SetServers(c->options, c->url_pointers.data(), static_cast<int>(c->url_pointers.size()));
    if (s == NATS_OK) s = nats().natsOptions_SetName(c->options, ("kiv bridge " + settings.node).c_str());
    // Replies (fetched messages among them) come on an inbox of this node's own, which a server with
    // one user per node lets no other node subscribe to.
    if (s == NATS_OK) s = nats().natsOptions_SetCustomInboxPrefix(c->options, ("_INBOX_" + settings.node).c_str());
    if (s == NATS_OK) s = nats().natsOptions_SetMaxReconnect(c->options, -1);
    if (s == NATS_OK) s = nats().natsOptions_SetCustomReconnectDelay(c->options, reconnect_delay, nullptr);
    if (s == NATS_OK) s = nats().natsOptions_SetRetryOnFailedConnect(c->options, true, on_connected, c.get());
    if (s == NATS_OK) s = nats().natsOptions_SetDisconnectedCB(c->options, on_disconnected, c.get());
    if (s == NATS_OK) s = nats().natsOptions_SetReconnectedCB(c->options, on_reconnected, c.get());
    if (s == NATS_OK) s = nats().natsOptions_SetTimeout(c->options, 2000);
    // The client otherwise holds each write for a millisecond to gather more behind it: every
    // publish, pull request and acknowledgement of a message would wait that long.
    if (s == NATS_OK) s = nats().natsOptions_SetSendAsap(c->options, true);
    // A broker that went away closes the connection, which shows at once; the pings find a link
    // that went silent, within 40-60 s (the client's default takes 4-6 minutes), for a wake-up of
    // an idle bridge every 20 s.
    if (s == NATS_OK) s = nats().natsOptions_SetPingInterval(c->options, 20000);
    if (s == NATS_OK) s = nats().natsOptions_SetMaxPingsOut(c->options, 2);
    if (s == NATS_OK && !settings.creds_file.empty()) {
        s = nats().natsOptions_SetUserCredentialsFromFiles(c->options, settings.creds_file.c_str(), nullptr);
    }
    if (s != NATS_OK) return std::unexpected("invalid broker settings: " + status_text(s));
    s = nats().natsConnection_Connect(&c->nc, c->options);
    if (s == NATS_OK) {
        c->report(BrokerState::connected, connected_url(c->nc));
    } else if (s == NATS_NOT_YET_CONNECTED) {
        std::string urls;
        for (const auto& url : c->settings.urls) urls += (urls.empty() ? "" : ", ") + without_password(url);
        // The client keeps trying whatever the cause; a broker that answered and refused the login
        // is worth naming, since trying again will not mend it.
        const char* why = nullptr;
        nats().natsConnection_GetLastError(c->nc, &why);
        const bool refused = why != nullptr && std::string_view(why).find("Authorization") != std::string_view::npos;
        c->report(refused ? BrokerState::refused : BrokerState::unreachable, urls);
    } else {
        return std::unexpected("cannot connect: " + status_text(s));
    }
    jsOptions js_options;
    nats().jsOptions_Init(&js_options);
    js_options.Wait = 5000;
    js_options.PublishAsync.AckHandler = on_publish_ack;
    js_options.PublishAsync.AckHandlerClosure = c.get();
    js_options.PublishAsync.MaxPending = kPublishWindow;
    if (nats().natsConnection_JetStream(&c->js, c->nc, &js_options) != NATS_OK) return std::unexpected("no JetStream context");
    return Broker{std::move(c)};
}

bool broker_connected(const Broker& broker) {
    return nats().natsConnection_Status(broker.connection->nc) == NATS_CONN_STATUS_CONNECTED;
}

std::expected<void, std::string> prepare_fleet(Broker& broker, const std::function<void(const std::string&)>& warn) {
    BrokerConnection& c = *broker.connection;
    const FleetStream messages{kMessageStream, "vyr.msg.>", js_WorkQueuePolicy};
    const FleetStream held{kHeldStream, "vyr.held.>", js_LimitsPolicy};
    if (auto made = ensure_stream(c.js, messages, c.settings, warn); !made) return made;
    if (auto made = ensure_stream(c.js, held, c.settings, warn); !made) return made;
    if (!c.roster) {
        if (auto made = ensure_stream(c.js, kRosterStream, c.settings, warn); !made) return made;
        const natsStatus s = nats().js_KeyValue(&c.roster, c.js, kRosterBucket);
        if (s != NATS_OK) {
            c.roster = nullptr;
            return std::unexpected("cannot open the roster bucket: " + status_text(s));
        }
    }
    // A bridge starting afresh rewinds: what its predecessor was handed and did not acknowledge
    // comes first, in order.
    if (!c.node_sub) {
        if (auto rewound = rewind_inbound(broker); !rewound) return rewound;
    }
    if (!c.held_sub) return open_held(c);
    return {};
}

std::expected<void, std::string> rewind_inbound(Broker& broker) {
    BrokerConnection& c = *broker.connection;
    const std::string durable = "vyr-node-" + c.settings.node;
    if (c.node_sub) {
        nats().natsSubscription_Destroy(c.node_sub);
        c.node_sub = nullptr;
    }
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = nats().js_DeleteConsumer(c.js, kMessageStream, durable.c_str(), nullptr, &code);
    if (s != NATS_OK && s != NATS_NOT_FOUND && code != JSConsumerNotFoundErr) {
        return std::unexpected("cannot rewind consumer " + durable + ": " + status_text(s));
    }
    auto sub = pull_subscription(c, kMessageStream, "vyr.msg." + c.settings.node + ".>", durable, kInboundWindow);
    if (!sub) return std::unexpected(sub.error());
    c.node_sub = *sub;
    return {};
}

std::uint64_t broker_reconnects(const Broker& broker) { return broker.connection->reconnects.load(); }

std::int64_t broker_max_payload(const Broker& broker) {
    if (!broker_connected(broker)) return 0;
    return std::max<std::int64_t>(0, nats().natsConnection_GetMaxPayload(broker.connection->nc));
}

namespace {

// A message with the headers that name the original sender and its node. A message without a
// sender carries no Vyr-From at all: a header with an empty value ends the client's reading of the
// headers behind it, the message id among them.
natsMsg* outbound_message(const std::string& subject, const OutboundRow& row, const std::string& from_node,
                          std::string& why) {
    natsMsg* msg = nullptr;
    natsStatus s = nats().natsMsg_Create(&msg, subject.c_str(), nullptr, row.body.data(), static_cast<int>(row.body.size()));
    if (s == NATS_OK && !row.from_id.empty()) s = nats().natsMsgHeader_Set(msg, "Vyr-From", id_token(row.from_id).c_str());
    if (s == NATS_OK) s = nats().natsMsgHeader_Set(msg, "Vyr-From-Node", from_node.c_str());
    if (s == NATS_OK && !row.held_before.empty()) s = nats().natsMsgHeader_Set(msg, "Vyr-Held-Before", row.held_before.c_str());
    if (s != NATS_OK) {
        nats().natsMsg_Destroy(msg);
        why = "cannot build the message: " + status_text(s);
        return nullptr;
    }
    return msg;
}

}  // namespace

PublishResults publish_outbound(Broker& broker, const std::vector<OutboundRow>& rows) {
    BrokerConnection& c = *broker.connection;
    PublishResults results;
    results.acked.assign(rows.size(), false);
    results.refused.assign(rows.size(), std::string());
    {
        std::lock_guard lock(c.acks_mutex);
        c.ack_problems.clear();
    }
    std::size_t published = 0;
    for (; published < rows.size(); ++published) {
        const OutboundRow& row = rows[published];
        const bool held = row.to_node.empty();
        const std::string& me = c.settings.node;
        const std::string subject = held ? held_subject(me, row.to_id) : message_subject(row.to_node, me, row.to_id);
        if (const auto limit = broker_max_payload(broker); limit > 0 && fleet_payload_size(row.body, row.from_id, me) > limit) {
            results.refused[published] = too_large_text(fleet_payload_size(row.body, row.from_id, me), limit);
            continue;
        }
        natsMsg* msg = outbound_message(subject, row, me, results.problem);
        if (msg == nullptr) break;
        jsPubOptions options;
        nats().jsPubOptions_Init(&options);
        options.MsgId = row.msg_id.c_str();
        options.ExpectStream = held ? kHeldStream : kMessageStream;
        options.MaxWait = kPublishAckWaitMs;
        const natsStatus s = nats().js_PublishMsgAsync(c.js, &msg, &options);
        nats().natsMsg_Destroy(msg);  // still ours only when the call refused it
        if (s == NATS_MAX_PAYLOAD) {
            results.refused[published] = "the broker refused its size: " + status_text(s);
            continue;
        }
        if (s != NATS_OK) {
            results.problem = "publish not sent: " + status_text(s);
            break;
        }
    }
    jsPubOptions wait;
    nats().jsPubOptions_Init(&wait);
    wait.MaxWait = kPublishAckWaitMs + 1000;
    (void)nats().js_PublishAsyncComplete(c.js, &wait);
    std::lock_guard lock(c.acks_mutex);
    for (std::size_t i = 0; i < published; ++i) {
        if (!results.refused[i].empty()) continue;
        const auto found = c.ack_problems.find(rows[i].msg_id);
        if (found != c.ack_problems.end() && found->second.empty()) {
            results.acked[i] = true;
        } else if (results.problem.empty()) {
            results.problem = "publish not acknowledged: " +
                              (found == c.ack_problems.end() ? std::string("no answer in time") : found->second);
        }
    }
    return results;
}

namespace {

constexpr std::chrono::milliseconds kConsumerLookAfter{1000};

// False only when the server says the node's consumer does not exist.
bool node_consumer_exists(BrokerConnection& c) {
    const std::string durable = "vyr-node-" + c.settings.node;
    jsConsumerInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = nats().js_GetConsumerInfo(&info, c.js, kMessageStream, durable.c_str(), nullptr, &code);
    if (info) nats().jsConsumerInfo_Destroy(info);
    return !(s == NATS_NOT_FOUND || code == JSConsumerNotFoundErr);
}

}  // namespace

namespace {

int queued_messages(natsSubscription* sub) {
    int messages = 0;
    int bytes = 0;
    if (nats().natsSubscription_GetPending(sub, &messages, &bytes) != NATS_OK) return 0;
    return messages;
}

// One queued message, taken without asking the server for more.
natsMsg* take_queued(natsSubscription* sub) {
    natsMsgList list{nullptr, 0};
    jsErrCode code = static_cast<jsErrCode>(0);
    natsMsg* msg = nullptr;
    if (nats().natsSubscription_Fetch(&list, sub, 1, 1, &code) == NATS_OK && list.Count == 1) {
        msg = list.Msgs[0];
        list.Msgs[0] = nullptr;
    }
    nats().natsMsgList_Destroy(&list);
    return msg;
}

}  // namespace

std::expected<std::vector<InboundMessage>, std::string> fetch_inbound(Broker& broker, int batch,
                                                                      std::chrono::milliseconds wait, bool held) {
    BrokerConnection& c = *broker.connection;
    natsSubscription* sub = held ? c.held_sub : c.node_sub;
    std::vector<InboundMessage> messages;
    if (!sub) return messages;
    // A fetch that gave up before the server's answer came leaves that answer to arrive into the
    // subscription's queue. Debian's client (nats.c 3.4), given a batch while such messages are
    // queued, takes them first, asks the server for the rest of the batch, and then waits until
    // all it holds equals that rest: with more than half a batch queued that never happens, and
    // every message still coming is written past the end of the batch's array (heap corruption,
    // which aborted a receiving bridge on a loaded machine). A batch of one stops at one message,
    // whatever was queued: queued messages are taken that way, and a batch is fetched only into
    // an empty queue.
    while (std::cmp_less(messages.size(), batch) && queued_messages(sub) > 0) {
        natsMsg* msg = take_queued(sub);
        if (msg == nullptr) break;
        messages.push_back(inbound_from(msg, held));
    }
    if (!messages.empty()) return messages;
    natsMsgList list{nullptr, 0};
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = nats().natsSubscription_Fetch(&list, sub, batch, wait.count(), &code);
    if (s == NATS_CONNECTION_CLOSED && c.closing.load()) return messages;
    if (s == NATS_TIMEOUT) {
        // A consumer deleted between two pulls (by anyone holding this node's credentials) gets a
        // pull that no one answers, which looks like a quiet stream: a long wait that came back
        // empty looks whether it is still there.
        if (!held && wait >= kConsumerLookAfter && !node_consumer_exists(c)) {
            return std::unexpected("the consumer vyr-node-" + c.settings.node + " is gone");
        }
        return messages;
    }
    if (s != NATS_OK) {
        const std::string problem = "fetch failed: " + status_text(s);
        // The consumer may be gone (deleted, or lost with the server's store): the held one is made
        // again here, the node's by the receiver's rewind.
        if (held && broker_connected(broker)) {
            if (auto reopened = open_held(c); !reopened) return std::unexpected(problem + "; " + reopened.error());
        }
        return std::unexpected(problem);
    }
    for (int i = 0; i < list.Count; ++i) {
        messages.push_back(inbound_from(list.Msgs[i], held));
        list.Msgs[i] = nullptr;  // owned by the message's handle now
    }
    nats().natsMsgList_Destroy(&list);
    return messages;
}

void acknowledge(InboundMessage& message) {
    if (message.handle) nats().natsMsg_Ack(static_cast<natsMsg*>(message.handle.get()), nullptr);
}

void defer(InboundMessage& message, std::chrono::milliseconds delay) {
    if (message.handle) nats().natsMsg_NakWithDelay(static_cast<natsMsg*>(message.handle.get()), delay.count(), nullptr);
}

std::expected<void, std::string> remove_held(Broker& broker, const InboundMessage& message) {
    jsErrCode code = static_cast<jsErrCode>(0);
    // A second removal after a crash here finds it gone.
    const natsStatus s = nats().js_DeleteMsg(broker.connection->js, kHeldStream, message.stream_seq, nullptr, &code);
    if (s != NATS_OK && s != NATS_NOT_FOUND && code != JSSequenceNotFoundErr && code != JSNoMessageFoundErr && code != JSStreamMsgDeleteFailed) {
        return std::unexpected("cannot remove the held message: " + status_text(s));
    }
    return {};
}

std::expected<bool, std::string> holds_held(Broker& broker, std::string_view from_node, std::string_view to_id) {
    const std::string subject = held_subject(from_node, to_id);
    jsOptions options;
    nats().jsOptions_Init(&options);
    options.Stream.Info.SubjectsFilter = subject.c_str();
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = nats().js_GetStreamInfo(&info, broker.connection->js, kHeldStream, &options, &code);
    if (s != NATS_OK) return std::unexpected("cannot look at the held messages: " + status_text(s));
    bool any = false;
    if (const jsStreamStateSubjects* subjects = info->State.Subjects) {
        for (int i = 0; i < subjects->Count; ++i) any = any || subjects->List[i].Msgs > 0;
    }
    nats().jsStreamInfo_Destroy(info);
    return any;
}

std::expected<void, std::string> put_roster(Broker& broker, const std::vector<RosterEntry>& mine,
                                            const std::vector<std::string>& gone_ids) {
    BrokerConnection& c = *broker.connection;
    if (!c.roster) return std::unexpected("the roster bucket is not open");
    for (const auto& entry : mine) {
        const std::string value = roster_value(entry);
        uint64_t revision = 0;
        const natsStatus s = nats().kvStore_Put(&revision, c.roster, roster_key(entry.node, entry.id).c_str(), value.data(),
                                         static_cast<int>(value.size()));
        if (s != NATS_OK) return std::unexpected("cannot write the roster: " + status_text(s));
    }
    for (const auto& id : gone_ids) {
        const natsStatus s = nats().kvStore_Delete(c.roster, roster_key(c.settings.node, id).c_str());
        if (s != NATS_OK) return std::unexpected("cannot write the roster: " + status_text(s));
    }
    return {};
}

namespace {

std::string claim_key(const BrokerConnection& c) { return c.settings.node + "._home"; }

std::optional<NodeClaim> claim_from(std::string_view value) {
    const auto json = common::parse_json_text(value);
    if (!json || !json->is_object()) return std::nullopt;
    return NodeClaim{json->value("instance", ""), json->value("home", ""), json->value("host", ""),
                     json->value("pid", std::int64_t{0})};
}

// The claim the bucket holds for this node name now; none when there is none.
std::expected<std::optional<NodeClaim>, std::string> current_claim(BrokerConnection& c) {
    kvEntry* entry = nullptr;
    const natsStatus s = nats().kvStore_Get(&entry, c.roster, claim_key(c).c_str());
    if (s == NATS_NOT_FOUND) return std::nullopt;
    if (s != NATS_OK) return std::unexpected("cannot read the claim on the node name: " + status_text(s));
    const std::string value(static_cast<const char*>(nats().kvEntry_Value(entry)),
                            static_cast<std::size_t>(nats().kvEntry_ValueLen(entry)));
    nats().kvEntry_Destroy(entry);
    return claim_from(value);
}

}  // namespace

std::expected<std::optional<NodeClaim>, std::string> claim_node(Broker& broker, const NodeClaim& mine,
                                                                const std::string& predecessor) {
    BrokerConnection& c = *broker.connection;
    if (!c.roster) return std::unexpected("the roster bucket is not open");
    const std::string value =
        nlohmann::json{{"instance", mine.instance}, {"home", mine.home}, {"host", mine.host}, {"pid", mine.pid}}.dump();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto held = current_claim(c);
        if (!held) return std::unexpected(held.error());
        if (*held && (*held)->instance != mine.instance && (*held)->instance != predecessor) return *held;
        uint64_t revision = 0;
        natsStatus s = NATS_OK;
        if (*held) {
            s = nats().kvStore_Put(&revision, c.roster, claim_key(c).c_str(), value.data(), static_cast<int>(value.size()));
        } else {
            // Made only if still absent: of two bridges starting at once, one makes it and the
            // other reads the winner's claim on its second round.
            s = nats().kvStore_Create(&revision, c.roster, claim_key(c).c_str(), value.data(), static_cast<int>(value.size()));
        }
        if (s == NATS_OK) return std::nullopt;
        if (*held) return std::unexpected("cannot write the claim on the node name: " + status_text(s));
    }
    return std::unexpected(std::string("cannot write the claim on the node name"));
}

void release_node(Broker& broker, const NodeClaim& mine) {
    BrokerConnection& c = *broker.connection;
    (void)mine;  // written again by this bridge at each refresh: still its own while it runs
    if (!c.roster || !broker_connected(broker)) return;
    (void)nats().kvStore_Delete(c.roster, claim_key(c).c_str());
}

std::expected<std::optional<std::vector<RosterEntry>>, std::string> fleet_roster_changes(Broker& broker) {
    BrokerConnection& c = *broker.connection;
    if (!c.roster) return std::unexpected("the roster bucket is not open");
    if (!c.roster_watch) {
        if (auto watching = watch_roster(c); !watching) return std::unexpected(watching.error());
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(c.roster_mutex);
    // The bucket forgets an entry past its time to live without telling its watchers.
    const auto expired = std::erase_if(c.roster_seen, [&](const auto& seen) { return now - seen.second.written > kRosterTtl; });
    if (expired > 0) c.roster_changed = true;
    if (!c.roster_changed) return std::nullopt;
    c.roster_changed = false;
    std::vector<RosterEntry> entries;
    for (const auto& [key, seen] : c.roster_seen) entries.push_back(seen.entry);
    return entries;
}

void end_broker_waits(Broker& broker) {
    broker.connection->closing = true;
    if (broker.connection->nc) nats().natsConnection_Close(broker.connection->nc);
}

void close_broker(Broker& broker) {
    broker.connection->closing = true;
    // The client reports the closed connection from a thread of its own, with this connection's
    // state as the callback's argument: that thread must be gone before the state is freed.
    broker.connection->release_client_objects();
    (void)nats().nats_CloseAndWait(5000);
    broker.connection.reset();
}

}  // namespace vyr::fleet
