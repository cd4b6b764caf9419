// kiv bridge: joins this home to a fleet of homes on other machines through NATS JetStream.
// A build without the NATS client (a Windows build whose set-up could not fetch it) answers that it
// has no fleet support.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "cli.h"
#include "common/home_files.h"
#include "common/human_time.h"
#include "common/kivery.h"
#include "common/text.h"

#ifdef VYR_FLEET_BROKER
#include <map>
#include <set>

#include "common/clock.h"
#include "common/agent_id.h"
#include "common/database_look.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/trace.h"
#include "fleet/bridge_lock.h"
#include "fleet/bridge_wake.h"
#include "fleet/home_look.h"
#include "fleet/broker.h"
#include "fleet/fleet_names.h"
#include "fleet/fleet_store.h"
#include "fleet/inbound_check.h"
#include "fleet/move_spooled.h"
#include "fleet/nats_client.h"
#include "fleet/problem_log.h"
#include "fleet/receive_inbound.h"
#include "fleet/relay_outbox.h"
#include "kiv/agents.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/host_name.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/port_owner.h"
#include "platform/sockets.h"
#endif

namespace vyr::kiv::cli {
namespace {

struct BridgeOptions {
    bool stop = false;
    bool insecure = false;
    std::string hold = "7d";
};

#ifdef VYR_FLEET_BROKER

using namespace std::chrono_literals;

common::Path stop_marker(const common::Path& kivery) { return kivery / ".bridge-stop"; }

std::mutex g_err_mutex;
void say(const std::string& line) {
    std::lock_guard lock(g_err_mutex);
    std::cerr << "kiv bridge: " << line << "\n" << std::flush;
}

int stop_bridge() {
    const common::Path kivery = common::kivery_dir();
    if (!fleet::bridge_running(kivery)) {
        std::cerr << "kiv: no bridge runs for this home\n";
        return 1;
    }
    if (auto written = common::write_home_file(stop_marker(kivery), ""); !written) {
        std::cerr << "kiv: cannot ask the bridge to stop: " << written.error().message << "\n";
        return 1;
    }
    fleet::knock_on_bridge(kivery);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!fleet::bridge_running(kivery)) {
            std::cerr << "kiv: the bridge stopped\n";
            return 0;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::cerr << "kiv: the bridge did not stop within 15 s\n";
    return 1;
}

std::vector<std::string> split_urls(const std::string& text) {
    std::vector<std::string> urls;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        std::string url = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!url.empty() && url.front() == ' ') url.erase(url.begin());
        while (!url.empty() && url.back() == ' ') url.pop_back();
        if (!url.empty()) urls.push_back(url);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return urls;
}

struct UrlParts {
    bool has_user = false;
    std::string host;
};

UrlParts url_parts(std::string_view url) {
    UrlParts parts;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find('/'));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        parts.has_user = true;
        url.remove_prefix(at + 1);
    }
    if (url.starts_with('[')) {
        parts.host = std::string(url.substr(1, url.find(']') - 1));
    } else {
        parts.host = std::string(url.substr(0, url.find(':')));
    }
    return parts;
}

// Only an address that is loopback by its numbers (127.0.0.0/8, ::1), or the name localhost:
// a name such as 127.0.0.1.example.com is any machine's.
bool is_loopback_host(const std::string& host) {
    if (common::equal_ignoring_ascii_case(host, "localhost")) return true;
    const bool v6 = host.find(':') != std::string::npos;
    const auto address = platform::parse_socket_address(v6 ? "[" + host + "]:0" : host + ":0");
    return address && platform::is_loopback(*address);
}

// A broker off this machine sees every message of the fleet: without credentials anyone who
// reaches it could read them and post as any agent.
std::optional<std::string> unprotected_url(const std::vector<std::string>& urls, bool has_creds_file) {
    for (const auto& url : urls) {
        const UrlParts parts = url_parts(url);
        if (!is_loopback_host(parts.host) && !parts.has_user && !has_creds_file) return url;
    }
    return std::nullopt;
}

// A client built without TLS (the Windows build's: no OpenSSL for it) would try a tls:// broker
// again and again and never connect; such a URL is refused before connecting, with the reason.
std::optional<std::string> tls_url_without_tls(const std::vector<std::string>& urls) {
    const auto tls = std::ranges::find_if(urls, [](const std::string& url) {
        return common::to_lowercase(url.substr(0, 6)) == "tls://";
    });
    if (tls == urls.end() || !fleet::load_nats_client() || fleet::nats_client_has_tls()) return std::nullopt;
    return *tls;
}

std::expected<fleet::BrokerSettings, std::string> bridge_settings(const BridgeOptions& o) {
    fleet::BrokerSettings settings;
    const auto fleet_urls = platform::env_text("VYR_FLEET");
    if (!fleet_urls || split_urls(*fleet_urls).empty()) {
        return std::unexpected("VYR_FLEET names no NATS server (for example VYR_FLEET=nats://127.0.0.1:4222)");
    }
    settings.urls = split_urls(*fleet_urls);
    settings.creds_file = platform::env_text("VYR_FLEET_CREDS").value_or("");
    // The client reads the file only as it connects, and says no more than that it could not.
    if (!settings.creds_file.empty()) {
        if (auto read = platform::read_file(platform::path_from_utf8(settings.creds_file)); !read) {
            return std::unexpected("cannot read the credentials file " + settings.creds_file + " (VYR_FLEET_CREDS): " +
                                   read.error().message);
        }
    }
    // Without VYR_NODE the home's own default is taken once the home's fleet file can be read.
    settings.node = platform::env_text("VYR_NODE").value_or("");
    if (auto problem = settings.node.empty() ? std::nullopt : fleet::node_name_problem(settings.node)) {
        return std::unexpected("the node name \"" + settings.node + "\" (VYR_NODE) cannot be used: " + *problem);
    }
    const auto hold = common::parse_duration(o.hold);
    if (!hold || *hold <= 0) return std::unexpected("--hold wants a duration such as 7d or 12h, not \"" + o.hold + "\"");
    settings.hold = std::chrono::seconds(*hold);
    if (const auto replicas = platform::env_text("VYR_FLEET_REPLICAS")) {
        settings.replicas = std::max(1, std::atoi(replicas->c_str()));
    }
    if (auto url = tls_url_without_tls(settings.urls)) {
        return std::unexpected(*url + " needs TLS, which this build of kiv lacks (its NATS client is built without "
                               "OpenSSL); use a nats:// broker on this machine, or reach one through a tunnel");
    }
    if (!o.insecure) {
        if (auto url = unprotected_url(settings.urls, !settings.creds_file.empty())) {
            return std::unexpected(*url + " is not on this machine and no credentials are given (VYR_FLEET_CREDS or user:password@ in the URL); pass --insecure to connect anyway");
        }
    }
    return settings;
}

// The node name of a home without VYR_NODE: the one its bridge ran under before, else the host name
// with the start of the home's token, so two homes on one host (or two cloned containers) differ.
std::expected<std::string, std::string> default_node(const common::Path& kivery) {
    if (auto stored = fleet::stored_node(kivery); stored && !stored->empty()) return *stored;
    auto token = fleet::home_token(kivery);
    if (!token) return std::unexpected("cannot read " + platform::path_to_utf8(fleet::fleet_file(kivery)) + ": " + token.error().message);
    std::string host = platform::host_name().value_or("");
    for (char& c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '-';
    }
    host = host.substr(0, 48);
    if (host.empty() || !std::isalnum(static_cast<unsigned char>(host.front()))) host = "node" + host;
    return host + "-" + token->substr(0, 4);
}

// How often the bridge looks at its home's files (an agent that starts or stops here shows in the
// fleet roster within this) and at the outbox without a nudge (a sender whose nudge was lost waits
// at most this long), and how soon it tries a failed publish again.
constexpr auto kHeartbeat = 3s;
constexpr auto kRelayRetry = 500ms;
constexpr auto kNever = std::chrono::steady_clock::time_point::max();
// Every entry is written again this often, well within the roster's time to live; the copy here
// takes the other nodes' refreshed times at most this often (an entry that came, went or changed
// is copied at once).
constexpr auto kRosterRefresh = fleet::kRosterTtl / 3;
constexpr auto kRosterTimesCopied = 30s;
// The longest a look at the fleet file vouches for what the last read of an empty outbox found,
// and a look at the home's files for what the last listing found (with a look at each listening
// agent's process at every roster refresh); then the bridge reads or lists anyway.
constexpr auto kOutboxLookTrusted = 60s;
constexpr auto kHomeLookTrusted = 300s;
// The receiver's long poll: the server answers at once when a message comes, so a longer wait
// costs no latency, only fewer requests while nothing comes. A stop closes the connection, which
// ends a wait under way.
constexpr auto kLongPoll = 5s;

// The bridge's working state between turns of its loop. The receiver runs on a thread of its own,
// so a message for this node is handed over while the relay waits for a nudge, and the other way round.
struct Bridge;
void report_problem(Bridge& b, const std::string& problem);

struct Bridge {
    fleet::BrokerSettings settings;
    common::Path kivery;
    common::SqliteDb db;
    fleet::Broker broker;
    fleet::BridgeWake wake;
    bool prepared = false;
    fleet::ProblemLog log{say, {}};
    std::vector<AgentSummary> listed;                    // the home's agents as last listed
    std::optional<fleet::HomeLook> listed_look;          // the home's files just before that listing
    std::optional<common::DatabaseLook> empty_outbox;    // the fleet file just before a read that found no row
    std::map<std::string, fleet::RosterEntry> rostered;  // this node's entries as last written
    std::vector<fleet::RosterEntry> fleet_roster;        // every node's, as last read
    std::chrono::steady_clock::time_point next_refresh{};
    std::chrono::steady_clock::time_point next_heartbeat{};
    std::chrono::steady_clock::time_point next_roster_copy{};
    std::chrono::steady_clock::time_point next_relay{};
    std::int64_t relayed_through = 0;                    // the last outbox row a relay read
    fleet::NodeClaim claim;                              // this bridge's claim on its node name
    std::string predecessor;                             // the claim of this home's previous bridge
    bool claimed = false;
    std::optional<fleet::NodeClaim> rival;               // another home's live bridge holds the name
    std::shared_ptr<std::atomic<bool>> held_wanted = std::make_shared<std::atomic<bool>>(false);  // the receiver looks at VYR_HELD
};

void report_problem(Bridge& b, const std::string& problem) { b.log.report(problem); }

std::string home_named(const fleet::NodeClaim& claim) {
    return claim.home + " on host " + claim.host + ", pid " + std::to_string(claim.pid);
}

// Claims the node name, or notes the other home's bridge that holds it; false while that cannot
// be told (the broker is between leaders, say).
bool claim_node_name(Bridge& b) {
    auto rival = fleet::claim_node(b.broker, b.claim, b.predecessor);
    if (!rival) {
        report_problem(b, rival.error());
        return false;
    }
    if (*rival) {
        b.rival = *rival;
        return true;
    }
    if (!b.claimed) {
        b.claimed = true;
        b.predecessor = b.claim.instance;
        (void)fleet::set_meta(b.db, "bridge_instance", b.claim.instance);
    }
    return true;
}


// An agent that is not running here and listens on exactly one other node: what waits for it in
// its spool here goes after it.
void follow_moved_agents(Bridge& b, const std::vector<AgentSummary>& listed) {
    for (const auto& agent : listed) {
        if (agent.state != AgentState::gone || agent.queued.value_or(0) <= 0) continue;
        std::vector<std::string> listening_on;
        for (const auto& entry : b.fleet_roster) {
            if (entry.id == agent.id && entry.listening && entry.node != b.settings.node) listening_on.push_back(entry.node);
        }
        if (listening_on.size() != 1) continue;
        auto moved = fleet::move_spooled(b.db, b.kivery, agent.id, listening_on.front());
        if (!moved) {
            report_problem(b, "cannot pass on the messages waiting for " + agent.id + ": " + moved.error().message);
            continue;
        }
        if (*moved > 0) {
            b.next_relay = {};
            if (common::trace_enabled()) {
                say("passed on " + std::to_string(*moved) + " waiting messages to " + agent.id + "@" + listening_on.front());
            }
        }
    }
}

// True when an agent that listened at the last listing has stopped listening without a word since
// (killed, say): the one change of the home that moves none of its files.
bool listening_agent_ended(const Bridge& b) {
    return std::ranges::any_of(b.listed, [](const AgentSummary& agent) {
        return agent.state == AgentState::listening && !still_listening(agent);
    });
}

// Lists the home's agents again when its files moved since the last listing, or, on a roster
// refresh, when an agent listed as listening no longer listens; true when it did. A listing opens the
// registry and every spool, so an idle home is listed only when the look stops vouching for it.
bool list_home_if_moved(Bridge& b, bool refresh) {
    std::vector<std::string> ids;
    for (const auto& agent : b.listed) ids.push_back(agent.id);
    fleet::HomeLook look = fleet::look_at_home(b.kivery, ids);
    const bool unchanged = b.listed_look && fleet::home_unchanged(*b.listed_look, look, kHomeLookTrusted);
    if (unchanged && !(refresh && listening_agent_ended(b))) return false;
    b.listed = list_agents();
    b.listed_look = std::move(look);
    return true;
}

// Writes this node's entries that changed (or all of them, on a refresh) and forgets those gone;
// false when the roster could not be written.
bool write_roster(Bridge& b, bool refresh) {
    std::vector<fleet::RosterEntry> changed;
    std::map<std::string, fleet::RosterEntry> now_listed;
    for (const auto& agent : b.listed) {
        fleet::RosterEntry entry;
        entry.node = b.settings.node;
        entry.id = agent.id;
        entry.listening = agent.state == AgentState::listening;
        entry.pid = agent.pid.value_or(0);
        entry.started = agent.started.value_or("");
        entry.started_at = agent.started_at.value_or(0);
        const auto before = b.rostered.find(agent.id);
        const bool same = before != b.rostered.end() && before->second.listening == entry.listening &&
                          before->second.pid == entry.pid && before->second.started == entry.started;
        if (!same || refresh) {
            entry.last_seen = common::unix_seconds_now();
            changed.push_back(entry);
        } else {
            entry.last_seen = before->second.last_seen;
        }
        now_listed.emplace(agent.id, std::move(entry));
    }
    std::vector<std::string> gone;
    for (const auto& [id, entry] : b.rostered) {
        if (!now_listed.contains(id)) gone.push_back(id);
    }
    if (auto put = fleet::put_roster(b.broker, changed, gone); !put) {
        report_problem(b, put.error());
        return false;
    }
    b.rostered = std::move(now_listed);
    return true;
}

// True when two readings of the roster differ at most in when the entries were last seen.
bool same_but_times(const std::vector<fleet::RosterEntry>& a, const std::vector<fleet::RosterEntry>& b) {
    return std::ranges::equal(a, b, [](const fleet::RosterEntry& x, const fleet::RosterEntry& y) {
        return x.node == y.node && x.id == y.id && x.listening == y.listening && x.pid == y.pid && x.started == y.started;
    });
}

// Writes this node's entries that changed, and all of them once in a while so that they outlive
// the roster's time to live; then copies the fleet roster here (see kRosterTimesCopied), and
// passes on what waits here for agents that listen elsewhere now. True when the home was listed
// again or the roster refreshed: the times worth asking for held messages.
bool heartbeat(Bridge& b) {
    const auto now = std::chrono::steady_clock::now();
    const bool refresh = now >= b.next_refresh;
    const bool listed = list_home_if_moved(b, refresh);
    if (listed || refresh) {
        if (!write_roster(b, refresh)) {
            // Listed and written in full at the next heartbeat.
            b.listed_look.reset();
            return true;
        }
        if (refresh) {
            b.next_refresh = now + kRosterRefresh;
            (void)claim_node_name(b);
        }
    }
    bool roster_changed = false;
    auto all = fleet::fleet_roster_changes(b.broker);
    if (!all) {
        report_problem(b, all.error());
    } else if (*all) {
        roster_changed = !same_but_times(b.fleet_roster, **all);
        if (roster_changed || now >= b.next_roster_copy) {
            const std::int64_t forget_before = common::unix_seconds_now() - b.settings.hold.count();
            if (fleet::replace_roster(b.db, **all, forget_before)) b.next_roster_copy = now + kRosterTimesCopied;
        }
        b.fleet_roster = std::move(**all);
    }
    if (listed || roster_changed) follow_moved_agents(b, b.listed);
    return listed || refresh;
}

// Relays the outbox, unless the last read found it empty and the fleet file has not moved since
// (a nudge clears that look, so a sender's row is read at once).
void relay_if_outbox_moved(Bridge& b, std::chrono::steady_clock::time_point now) {
    const auto files = common::database_files(fleet::fleet_file(b.kivery));
    common::DatabaseLook look = common::look_at_database(files);
    if (b.empty_outbox && common::look_still_holds(*b.empty_outbox, look, kOutboxLookTrusted)) {
        b.next_relay = kNever;
        return;
    }
    const fleet::RelayTurn turn = fleet::relay_outbox(b.broker, b.db, b.log);
    b.relayed_through = std::max(b.relayed_through, turn.last_seq);
    b.empty_outbox.reset();
    if (turn.paused) {
        b.next_relay = now + kRelayRetry;
    } else if (turn.read == static_cast<std::size_t>(fleet::kRelayRead)) {
        b.next_relay = {};  // a full read: more rows wait, the next turn reads again at once
    } else {
        b.next_relay = kNever;
        if (turn.read == 0) b.empty_outbox = std::move(look);
    }
}

bool stop_asked(const common::Path& kivery, const std::atomic<bool>& interrupted) {
    if (interrupted.load()) return true;
    if (!common::entry_exists(stop_marker(kivery))) return false;
    (void)platform::remove_file(stop_marker(kivery));
    return true;
}

void run_turn(Bridge& b) {
    if (!b.prepared) {
        if (!fleet::broker_connected(b.broker)) {
            std::this_thread::sleep_for(100ms);
            return;
        }
        if (auto prepared = fleet::prepare_fleet(b.broker, [&b](const std::string& warning) { report_problem(b, warning); });
            !prepared) {
            report_problem(b, prepared.error());
            std::this_thread::sleep_for(500ms);
            return;
        }
        if (!claim_node_name(b) || b.rival) {
            std::this_thread::sleep_for(500ms);
            return;
        }
        b.prepared = true;
        b.log.clear();
        // `kiv send` refuses a message the broker would never take before it queues it.
        if (const auto limit = fleet::broker_max_payload(b.broker); limit > 0) {
            (void)fleet::set_meta(b.db, "max_payload", std::to_string(limit));
        }
    }
    if (!fleet::broker_connected(b.broker)) {
        std::this_thread::sleep_for(100ms);
        return;
    }
    auto now = std::chrono::steady_clock::now();
    const bool heartbeat_due = now >= b.next_heartbeat;
    if (now >= b.next_relay || heartbeat_due) relay_if_outbox_moved(b, now);
    if (heartbeat_due) {
        // A held message is for an id that no node held when it was sent: worth asking for when
        // this home's agents changed, and at each refresh in case another node's roster was late.
        if (heartbeat(b)) b.held_wanted->store(true);
        b.next_heartbeat = std::chrono::steady_clock::now() + kHeartbeat;
    }
    now = std::chrono::steady_clock::now();
    const auto until = std::min(b.next_relay, b.next_heartbeat);
    if (until <= now) return;
    // Senders nudge only a bridge that shows it waits; one that committed before it showed so
    // left its row for the read this makes.
    if (b.next_relay == kNever && !fleet::ready_to_wait(b.wake, b.db, b.relayed_through)) {
        b.next_relay = {};
        b.empty_outbox.reset();
        return;
    }
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // A sender's nudge, `kiv bridge --stop` and an interrupt all knock on the wake port.
    if (fleet::wait_for_nudge(b.wake, static_cast<int>(wait_ms))) {
        b.next_relay = {};
        b.empty_outbox.reset();
    }
}

// The receiver's loop, until the bridge stops.
void receive_until_stopped(fleet::Broker& broker, common::SqliteDb db, std::string node, const std::atomic<bool>& stopping,
                           std::shared_ptr<std::atomic<bool>> held_wanted) {
    fleet::Receiver receiver{broker, std::move(db), fleet::ProblemLog{say, {}}, fleet::broker_reconnects(broker), false, node};
    while (!stopping.load()) {
        if (!fleet::broker_connected(broker)) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        if (held_wanted->exchange(false)) fleet::take_held(receiver, 20ms);
        fleet::receive_inbound(receiver, kLongPoll);
    }
}

int run_bridge(const BridgeOptions& o) {
    auto settings = bridge_settings(o);
    if (!settings) {
        std::cerr << "kiv: " << settings.error() << "\n";
        return 1;
    }
    const common::Path kivery = common::kivery_dir();
    auto lock = fleet::take_bridge_lock(kivery);
    if (!lock) {
        std::cerr << "kiv: a bridge already runs for this home (" << platform::path_to_utf8(kivery)
                  << "); stop it with kiv bridge --stop\n";
        return 1;
    }
    (void)platform::remove_file(stop_marker(kivery));
    if (settings->node.empty()) {
        auto node = default_node(kivery);
        if (!node) {
            std::cerr << "kiv: " << node.error() << "\n";
            return 1;
        }
        settings->node = *node;
        if (auto problem = fleet::node_name_problem(settings->node)) {
            std::cerr << "kiv: the node name \"" << settings->node << "\" made from the host name cannot be used: "
                      << *problem << "; set VYR_NODE\n";
            return 1;
        }
    }
    if (auto stored = fleet::store_node(kivery, settings->node); !stored) {
        std::cerr << "kiv: cannot write " << platform::path_to_utf8(fleet::fleet_file(kivery)) << ": "
                  << stored.error().message << "\n";
        return 1;
    }
    auto db = fleet::open_bridge_store(kivery);
    auto receiver_db = fleet::open_bridge_store(kivery);
    if (!db || !receiver_db) {
        std::cerr << "kiv: cannot open the fleet store: " << (db ? receiver_db.error() : db.error()).message << "\n";
        return 1;
    }
    auto wake = fleet::open_bridge_wake(kivery);
    if (!wake) {
        std::cerr << "kiv: cannot listen for senders' nudges: " << wake.error().message << "\n";
        return 1;
    }
    (void)fleet::forget_handed_before(*db, common::unix_seconds_now() - settings->hold.count() - 24 * 3600);
    auto interrupted = std::make_unique<std::atomic<bool>>(false);
    const std::atomic<bool>& stop_flag = *interrupted;
    // The hook keeps the flag for the rest of the process.
    if (platform::install_interrupt_flag(*interrupted)) (void)interrupted.release();

    const std::string node = settings->node;
    auto broker = fleet::open_broker(*settings, [node](fleet::BrokerState state, const std::string& url) {
        switch (state) {
            case fleet::BrokerState::connected: say("connected to " + url + " as node " + node); break;
            case fleet::BrokerState::lost: say("lost the broker; reconnecting"); break;
            case fleet::BrokerState::reconnected: say("reconnected to " + url); break;
            case fleet::BrokerState::unreachable: say("cannot reach the broker at " + url + "; trying again in the background"); break;
            case fleet::BrokerState::refused:
                say("the broker at " + url + " refused this node's login (the user and password in VYR_FLEET, or "
                    "VYR_FLEET_CREDS); trying again in the background");
                break;
            case fleet::BrokerState::closed: break;
        }
    });
    if (!broker) {
        std::cerr << "kiv: " << broker.error() << "\n";
        return 1;
    }
    Bridge b{*settings, kivery, std::move(*db), std::move(*broker), std::move(*wake)};
    b.claim = fleet::NodeClaim{fleet::new_token(), platform::path_to_utf8(kivery.parent_path()),
                               platform::host_name().value_or("?"), static_cast<std::int64_t>(platform::current_pid())};
    b.predecessor = fleet::meta_value(b.db, "bridge_instance").value_or("");
    std::atomic<bool> stopping{false};
    std::thread receiver;
    while (!stop_asked(kivery, stop_flag) && !b.rival) {
        run_turn(b);
        if (b.prepared && !receiver.joinable()) {
            receiver = std::thread(receive_until_stopped, std::ref(b.broker), std::move(*receiver_db), settings->node,
                                   std::cref(stopping), b.held_wanted);
        }
    }
    stopping = true;
    // Freed while the connection is still up: the next bridge under this name may start at once.
    if (b.claimed && !b.rival) fleet::release_node(b.broker, b.claim);
    fleet::end_broker_waits(b.broker);
    if (receiver.joinable()) receiver.join();
    fleet::close_bridge_wake(b.wake);
    fleet::close_broker(b.broker);
    if (b.rival) {
        std::cerr << "kiv: the node name " << b.settings.node << " is held by the running bridge of another home ("
                  << home_named(*b.rival) << "); this home is " << b.claim.home
                  << ": give each home its own VYR_NODE\n";
        return 1;
    }
    say("stopped");
    return 0;
}

#endif

int bridge(const BridgeOptions& o) {
#ifdef VYR_FLEET_BROKER
    if (o.stop) return stop_bridge();
    return run_bridge(o);
#else
    (void)o;
    std::cerr << "kiv: this build has no fleet support (it was built without the NATS client)\n";
    return 1;
#endif
}

}  // namespace

void add_bridge_command(CLI::App& app, Action& action) {
    auto o = std::make_shared<BridgeOptions>();
    auto* command = app.add_subcommand("bridge", "join this home to a fleet of homes through NATS JetStream (VYR_FLEET)");
    command->add_flag("--stop", o->stop, "ask this home's running bridge to stop, and wait for it");
    command->add_flag("--insecure", o->insecure, "allow a broker off this machine without credentials");
    command->add_option("--hold", o->hold, "how long the fleet keeps a message for an id that no node holds (default 7d)");
    set_examples(*command,
                 "  VYR_FLEET=nats://127.0.0.1:4222 VYR_NODE=laptop kiv bridge &\n"
                 "  kiv send beta@desktop \"the build is green\" --from alpha\n"
                 "  kiv bridge --stop\n"
                 "An agent whose own id holds '@' is reached on another node as <id>@<node>: the last '@' names the node.\n");
    command->callback([&action, o] { action = [o] { return bridge(*o); }; });
}

}  // namespace vyr::kiv::cli
