/*
 * Connects one NATS client and reports each attempt as a plain result: publishing and subscribing
 * give a bool, a request gives an optional text. All calls share the connection and the JetStream
 * context that the constructor sets up, and the destructor releases both. Only a failed connect
 * throws.
 */
#include "support/nats_peer.h"

#include <stdexcept>

namespace vyr::test {

NatsPeer::NatsPeer(const std::string& url, const std::string& inbox_node) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url.c_str());
    // Replies come on subjects under this prefix, so a node "a" listens below `_INBOX_a`. It must
    // be set before connecting.
    natsOptions_SetCustomInboxPrefix(options, ("_INBOX_" + inbox_node).c_str());
    const natsStatus s = natsConnection_Connect(&nc_, options);
    natsOptions_Destroy(options);
    if (s != NATS_OK) throw std::runtime_error("cannot connect to " + url + ": " + natsStatus_GetText(s));
    jsOptions js_options;
    jsOptions_Init(&js_options);
    // Milliseconds: a publish that gets no acknowledgement gives up after two seconds and returns
    // false.
    js_options.Wait = 2000;
    natsConnection_JetStream(&js_, nc_, &js_options);
}

NatsPeer::~NatsPeer() {
    // The context works over the connection, so it goes first.
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
}

bool NatsPeer::publish(const std::string& subject, const std::string& body,
                       const std::map<std::string, std::string>& headers) {
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    for (const auto& [key, value] : headers) natsMsgHeader_Set(msg, key.c_str(), value.c_str());
    jsPubAck* ack = nullptr;
    const natsStatus s = js_PublishMsg(&ack, js_, msg, nullptr, nullptr);
    // After a failed publish the acknowledgement is still null, which the destroy call accepts.
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
    return s == NATS_OK;
}

std::optional<std::string> NatsPeer::request(const std::string& subject, const std::string& body, int timeout_ms) {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, nc_, subject.c_str(), body.data(), static_cast<int>(body.size()), timeout_ms) != NATS_OK) {
        return std::nullopt;
    }
    // The length is passed because a payload may hold zero bytes. The copy is made before the
    // reply that owns the data is destroyed.
    std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return text;
}

bool NatsPeer::may_subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, nc_, subject.c_str()) != NATS_OK) return false;
    // The server answers a subscription it forbids with an error after the fact: a flush is the
    // round trip after which that error has come.
    natsConnection_FlushTimeout(nc_, 2000);
    natsSubscription_Destroy(sub);
    return last_error().find("Permissions Violation") == std::string::npos;
}

std::string NatsPeer::last_error() {
    const char* text = nullptr;
    natsConnection_GetLastError(nc_, &text);
    return text != nullptr ? text : "";
}

}  // namespace vyr::test
