#pragma once
// The waiting agent's loopback listener: a socket on 127.0.0.1 whose address is published in the
// registry, polled by the poll loop on its own thread one bounded slice at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/kivery.h"
#include "platform/sockets.h"

namespace vyr::common {

/// Listen backlog of the agent's socket.
inline constexpr int kListenBacklog = 128;

/// How long an accepted connection may take to deliver its whole frame.
inline constexpr std::chrono::milliseconds kFrameReadLimit{2000};

/// An agent's bound and registered listener, owned by its poll loop alone. Destroying one that was
/// never released releases it as release_busy does; a moved-from one does nothing.
struct AgentListener {
    AgentListener() = default;
    AgentListener(AgentListener&& other) noexcept;
    /// The listener held before is ended first, as its destruction would.
    AgentListener& operator=(AgentListener&& other) noexcept;
    AgentListener(const AgentListener&) = delete;
    AgentListener& operator=(const AgentListener&) = delete;
    ~AgentListener();

    std::string id;
    Path kivery;     // kivery_dir as resolved at bind time
    Path info_path;  // the agent's info.json as resolved at bind time
    std::uint32_t poll_interval_ms = 0;
    platform::Socket socket;
    bool released = true;  // only a bound listener has a registration to give up
};

/// Binds 127.0.0.1:0 and registers the address. Errors: "Failed to bind TCP listener: ...",
/// "Failed to get local address: ...", "Failed to register address: ...".
std::expected<AgentListener, std::string> bind_listener(std::string_view id, std::chrono::milliseconds poll_interval);

/// Waits at most one slice (the poll interval, and never past the deadline) for one connection and
/// returns its wire text; none when nothing usable arrived.
std::optional<std::string> wait_for_message(AgentListener& listener, std::chrono::steady_clock::time_point deadline);

using platform::poll_readable;

/// Accepts one connection and reads its frame within kFrameReadLimit; none for any failure.
std::optional<std::string> accept_message(const AgentListener& listener);

/// Unregisters, keeps the frames of connections already waiting, closes the socket and marks the
/// agent busy in its info record.
void release_busy(AgentListener& listener);

/// As release_busy, without touching the info record.
void release_quiet(AgentListener& listener);

}  // namespace vyr::common
