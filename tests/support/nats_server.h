#pragma once
// A real nats-server with JetStream for the fleet suites: on 127.0.0.1, a free port and a
// temporary store, stopped with the value. It can be killed and started again on the same port
// with the same store, as a broker that crashed and came back.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <optional>

#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {

/// A server's seat in a cluster: its name, the cluster's, the port its routes listen on, and the
/// route ports of the other servers.
struct ClusterSeat {
    std::string name;
    std::string cluster;
    int route_port = 0;
    std::vector<int> peer_route_ports;
};

class NatsServer {
public:
    NatsServer();
    /// One server of a cluster, JetStream on.
    explicit NatsServer(ClusterSeat seat);
    /// A server run from a configuration file's text: its `listen:` line is replaced by the host
    /// (127.0.0.1 unless given) and the free port, and its JetStream store by the temporary one.
    explicit NatsServer(const std::string& config_text, std::string host = "127.0.0.1");
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    int port() const { return port_; }
    /// The running server's process id; 0 while it is stopped.
    std::uint32_t pid() const { return process_ ? process_->pid() : 0; }
    /// nats://127.0.0.1:<port>
    std::string url() const;

    /// Ends the server at once (SIGKILL): what it had not written to its store is gone.
    void kill();
    /// Starts it again on the same port with the same store; throws when it does not become ready.
    void restart();

private:
    void start();

    void start_on_a_free_port();

    TempDir store_;
    std::string config_text_;
    std::string host_ = "127.0.0.1";
    std::optional<ClusterSeat> seat_;
    int port_ = 0;
    std::unique_ptr<KivChild> process_;
};

/// Three (or more) servers routed to each other on loopback, each with its own store, one cluster
/// name. `urls()` is the comma-separated list a bridge takes in VYR_FLEET.
class NatsCluster {
public:
    explicit NatsCluster(int size = 3);
    NatsServer& server(std::size_t i) { return *servers_.at(i); }
    std::size_t size() const { return servers_.size(); }
    std::string urls() const;
    /// The index of the server named as the stream's leader, once one is; none after the time-out.
    std::optional<std::size_t> stream_leader(const std::string& stream, int timeout_ms) const;

private:
    std::vector<std::unique_ptr<NatsServer>> servers_;
};

/// A free TCP port on 127.0.0.1 at the moment of the call.
int free_loopback_port();

}  // namespace vyr::test
