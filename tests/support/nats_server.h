#pragma once
// A real nats-server with JetStream for the fleet suites: on 127.0.0.1, a free port and a
// temporary store, stopped with the value. It can be killed and started again on the same port
// with the same store, as a broker that crashed and came back.
#include <filesystem>
#include <memory>
#include <string>

#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {

class NatsServer {
public:
    NatsServer();
    /// A server run from a configuration file's text: its `listen:` line is replaced by 127.0.0.1
    /// and the free port, and its JetStream store by the temporary one.
    explicit NatsServer(const std::string& config_text);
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
    int port_ = 0;
    std::unique_ptr<KivChild> process_;
};

/// A free TCP port on 127.0.0.1 at the moment of the call.
int free_loopback_port();

}  // namespace vyr::test
