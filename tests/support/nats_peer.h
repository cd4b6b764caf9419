#pragma once
// A raw NATS client for the fleet's trust suites: it connects with a node's credentials and does
// what a hostile program holding them could do (publish any subject with any headers, call the
// JetStream API, write roster keys), so a test can check that the server and the bridges refuse.
#include <nats/nats.h>

#include <map>
#include <optional>
#include <string>

namespace vyr::test {

class NatsPeer {
public:
    /// Connects to the URL (user:password@ included); its replies come on _INBOX_<inbox_node>.
    NatsPeer(const std::string& url, const std::string& inbox_node);
    ~NatsPeer();
    NatsPeer(const NatsPeer&) = delete;
    NatsPeer& operator=(const NatsPeer&) = delete;

    /// Publishes the message through JetStream and waits for the stream's acknowledgement: true
    /// when the stream took it (a subject the server forbids gets no acknowledgement).
    bool publish(const std::string& subject, const std::string& body, const std::map<std::string, std::string>& headers);

    /// A request to the subject with the body; the reply's text, none when none came.
    std::optional<std::string> request(const std::string& subject, const std::string& body, int timeout_ms = 2000);

    /// True when the server let the connection subscribe to the subject (checked by a round trip).
    bool may_subscribe(const std::string& subject);

    /// The server's last asynchronous error on this connection ("Permissions Violation ..."), if any.
    std::string last_error();

private:
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
};

}  // namespace vyr::test
