/*
 * Runs nats-server as a child process, alone or as a cluster on loopback. The constructors only
 * record a config text or a seat, then share one path: pick a port, build the arguments, start the
 * child and wait for its ready line. The port and the store folder outlive the child, which is
 * what lets a killed server come back as the same one. The cluster builds its servers one by one
 * and finds a stream's leader by the names it gave them.
 */
#include "support/nats_server.h"

#include <nats/nats.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/sockets.h"

namespace vyr::test {
namespace {

constexpr const char* kServerProgram = "/usr/sbin/nats-server";
constexpr int kReadyTimeoutMs = 20000;

}  // namespace

// Binds a listener to a port the system picks, reads the number and closes the listener. The close
// comes before the check of the number, so the socket is released on both paths.
int free_loopback_port() {
    auto listener = platform::listen_loopback(1);
    if (!listener) throw std::runtime_error("cannot bind a loopback port: " + listener.error().message);
    const auto port = platform::local_port(*listener);
    platform::close_socket(*listener);
    if (!port) throw std::runtime_error("cannot read a loopback port");
    return *port;
}

NatsServer::NatsServer() { start_on_a_free_port(); }

NatsServer::NatsServer(const std::string& config_text, std::string host)
    : config_text_(config_text), host_(std::move(host)) {
    start_on_a_free_port();
}

NatsServer::NatsServer(ClusterSeat seat) : seat_(std::move(seat)) { start_on_a_free_port(); }

void NatsServer::start_on_a_free_port() {
    // Another program may take the free port between the look and the server's bind; a server
    // that could not bind is started again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_loopback_port();
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            // The fifth failure goes to the caller. Earlier ones are dropped, whatever their
            // cause, and the next round picks a new port.
            if (attempt == 4) throw;
        }
    }
}

NatsServer::~NatsServer() {
    // Null after `kill()`, when there is nothing left to stop.
    if (process_) {
        process_->interrupt();
        process_->wait_exit(10000);
    }
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

// Uses the stored port, so it can be called again after `kill()`. Without a config text the
// settings go on the command line; with one, that line is replaced by `-c` and the file.
void NatsServer::start() {
    KivOptions options;
    options.program = kServerProgram;
    std::vector<std::string> args{"-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd", (store_.path() / "js").string()};
    if (seat_) {
        std::string routes;
        for (const int peer : seat_->peer_route_ports) {
            routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(peer);
        }
        args.insert(args.end(), {"--server_name", seat_->name, "--cluster_name", seat_->cluster, "--cluster",
                                 "nats://127.0.0.1:" + std::to_string(seat_->route_port), "--routes", routes});
    }
    if (!config_text_.empty()) {
        std::string text = std::regex_replace(config_text_, std::regex("listen: [^\n]*"),
                                              "listen: " + host_ + ":" + std::to_string(port_));
        // The match stops at a space, a closing brace or a line end, so `{store_dir: /x}` on one
        // line keeps its brace.
        text = std::regex_replace(text, std::regex("store_dir: [^ }\n]*"), "store_dir: \"" + (store_.path() / "js").string() + "\"");
        const auto file = store_.path() / "server.conf";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the server reads it.
        std::ofstream(file) << text;
        args = {"-c", file.string()};
    }
    process_ = std::make_unique<KivChild>(args, options);
    if (!process_->wait_for_err("Server is ready", kReadyTimeoutMs)) {
        // Copied first, since the log is read from the child that the next line drops.
        const std::string log = process_->err();
        process_.reset();
        throw std::runtime_error("nats-server did not become ready:\n" + log);
    }
}

void NatsServer::kill() {
    if (!process_) return;
    process_->kill();
    // The process must be gone before a restart binds the same port and opens the same store.
    process_->wait_exit(10000);
    process_.reset();
}

void NatsServer::restart() {
    // Does nothing when the server is already stopped, so this also starts one that was killed
    // earlier.
    kill();
    start();
}

NatsCluster::NatsCluster(int size) {
    std::vector<int> route_ports;
    // Every route port is chosen before the first server starts, because each seat lists the ports
    // of all its peers.
    for (int i = 0; i < size; ++i) route_ports.push_back(free_loopback_port());
    for (int i = 0; i < size; ++i) {
        // Names run from "s1" in index order; `stream_leader` turns them back into indexes.
        ClusterSeat seat{"s" + std::to_string(i + 1), "vyr-test", route_ports[i], {}};
        for (int j = 0; j < size; ++j) {
            if (j != i) seat.peer_route_ports.push_back(route_ports[j]);
        }
        servers_.push_back(std::make_unique<NatsServer>(std::move(seat)));
    }
}

std::string NatsCluster::urls() const {
    std::string urls;
    for (const auto& server : servers_) urls += (urls.empty() ? "" : ",") + server->url();
    return urls;
}

std::optional<std::size_t> NatsCluster::stream_leader(const std::string& stream, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each server is asked in turn, so one that is down does not hide the answer of another.
        for (std::size_t i = 0; i < servers_.size(); ++i) {
            natsConnection* nc = nullptr;
            jsCtx* js = nullptr;
            jsStreamInfo* info = nullptr;
            std::string leader;
            if (natsConnection_ConnectTo(&nc, servers_[i]->url().c_str()) == NATS_OK &&
                natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
                js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK && info->Cluster != nullptr &&
                info->Cluster->Leader != nullptr) {
                leader = info->Cluster->Leader;
            }
            jsStreamInfo_Destroy(info);
            jsCtx_Destroy(js);
            natsConnection_Destroy(nc);
            for (std::size_t j = 0; j < servers_.size() && !leader.empty(); ++j) {
                // A leader "s2" gives index 1.
                if (leader == "s" + std::to_string(j + 1)) return j;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
}

}  // namespace vyr::test
