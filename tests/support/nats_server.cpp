#include "support/nats_server.h"

#include <fstream>
#include <regex>
#include <stdexcept>

#include "platform/sockets.h"

namespace vyr::test {
namespace {

constexpr const char* kServerProgram = "/usr/sbin/nats-server";
constexpr int kReadyTimeoutMs = 20000;

}  // namespace

int free_loopback_port() {
    auto listener = platform::listen_loopback(1);
    if (!listener) throw std::runtime_error("cannot bind a loopback port: " + listener.error().message);
    const auto port = platform::local_port(*listener);
    platform::close_socket(*listener);
    if (!port) throw std::runtime_error("cannot read a loopback port");
    return *port;
}

NatsServer::NatsServer() { start_on_a_free_port(); }

NatsServer::NatsServer(const std::string& config_text) : config_text_(config_text) { start_on_a_free_port(); }

void NatsServer::start_on_a_free_port() {
    // Another program may take the free port between the look and the server's bind; a server
    // that could not bind is started again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_loopback_port();
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 4) throw;
        }
    }
}

NatsServer::~NatsServer() {
    if (process_) {
        process_->interrupt();
        process_->wait_exit(10000);
    }
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void NatsServer::start() {
    KivOptions options;
    options.program = kServerProgram;
    std::vector<std::string> args{"-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd", (store_.path() / "js").string()};
    if (!config_text_.empty()) {
        std::string text = std::regex_replace(config_text_, std::regex("listen: [^\n]*"),
                                              "listen: 127.0.0.1:" + std::to_string(port_));
        text = std::regex_replace(text, std::regex("store_dir: [^ }\n]*"), "store_dir: \"" + (store_.path() / "js").string() + "\"");
        const auto file = store_.path() / "server.conf";
        std::ofstream(file) << text;
        args = {"-c", file.string()};
    }
    process_ = std::make_unique<KivChild>(args, options);
    if (!process_->wait_for_err("Server is ready", kReadyTimeoutMs)) {
        const std::string log = process_->err();
        process_.reset();
        throw std::runtime_error("nats-server did not become ready:\n" + log);
    }
}

void NatsServer::kill() {
    if (!process_) return;
    process_->kill();
    process_->wait_exit(10000);
    process_.reset();
}

void NatsServer::restart() {
    kill();
    start();
}

}  // namespace vyr::test
