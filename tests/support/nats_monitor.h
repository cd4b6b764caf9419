#pragma once
// The server's monitoring port, read as anyone who can reach it reads it: what it tells about the
// fleet's streams is what a node could learn or guess without asking the JetStream API.
#include <optional>
#include <string>

namespace vyr::test {

/// The configuration text with a monitoring port on 127.0.0.1.
std::string with_monitor_port(const std::string& config_text, int port);

/// The name of the stream's push consumer that delivers to a subject starting with the prefix
/// (a node's inbox), as the server's /jsz page lists it; none when it lists none.
std::optional<std::string> push_consumer_delivering_to(int monitor_port, const std::string& stream,
                                                       const std::string& prefix);

}  // namespace vyr::test
