/*
 * Adds a monitoring port to a server configuration and looks up a push consumer through such a
 * port. The lookup fetches one page over a fresh loopback connection, parses it and walks
 * accounts, streams and consumers. A failed exchange, a page that is no JSON object and an absent
 * consumer all give the same empty result.
 */
#include "support/nats_monitor.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

#include "platform/sockets.h"

namespace vyr::test {
namespace {

// The body of an HTTP/1.0 GET on loopback: the server closes the connection after its answer.
std::optional<std::string> http_get(int port, const std::string& path) {
    const auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(port));
    if (!address) return std::nullopt;
    auto socket = platform::connect_with_timeout(*address, std::chrono::seconds(5));
    if (!socket) return std::nullopt;
    // One deadline spans all writes and reads, so slow progress does not extend it; connecting has
    // its own limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    while (!request.empty()) {
        const auto wrote = platform::write_some(*socket, request, deadline);
        // A write may take only part of the request; zero bytes counts as failure, or the loop
        // could spin.
        if (!wrote || *wrote == 0) return std::nullopt;
        request.erase(0, *wrote);
    }
    std::string answer;
    std::array<char, 8192> buffer{};
    for (;;) {
        const auto read = platform::read_some(*socket, buffer, deadline);
        if (!read) return std::nullopt;
        if (*read == 0) break;
        answer.append(buffer.data(), *read);
    }
    const auto body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return std::nullopt;
    return answer.substr(body + 4);
}

}  // namespace

std::string with_monitor_port(const std::string& config_text, int port) {
    return config_text + "\nhttp: 127.0.0.1:" + std::to_string(port) + "\n";
}

std::optional<std::string> push_consumer_delivering_to(int monitor_port, const std::string& stream,
                                                       const std::string& prefix) {
    const auto page = http_get(monitor_port, "/jsz?accounts=true&streams=true&consumers=true&config=true");
    if (!page) return std::nullopt;
    // With exceptions off, bad text parses to a discarded value, which the object check below
    // turns away.
    const auto jsz = nlohmann::json::parse(*page, nullptr, false);
    if (!jsz.is_object()) return std::nullopt;
    for (const auto& account : jsz.value("account_details", nlohmann::json::array())) {
        for (const auto& details : account.value("stream_detail", nlohmann::json::array())) {
            if (details.value("name", "") != stream) continue;
            for (const auto& consumer : details.value("consumer_detail", nlohmann::json::array())) {
                // A consumer without a deliver subject yields "", which no non-empty prefix
                // matches.
                const std::string deliver = consumer.value("config", nlohmann::json::object()).value("deliver_subject", "");
                if (deliver.starts_with(prefix)) return consumer.value("name", "");
            }
        }
    }
    return std::nullopt;
}

}  // namespace vyr::test
