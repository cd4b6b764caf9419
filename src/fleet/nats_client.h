#pragma once
// The NATS client's functions, called by the bridge through a table filled from the client linked
// into the program (nats_client_linked.cpp); a failure to bind is said once, where the bridge starts.
#include <nats/nats.h>

#include <expected>
#include <string>

// Every client function the bridge calls. The table's members bear the functions' own names, so a
// call reads as in the client's documentation: nats().natsMsg_Ack(msg, nullptr).
#define VYR_NATS_FUNCTIONS(X) \
    X(jsCtx_Destroy) \
    X(jsMsgMetaData_Destroy) \
    X(jsOptions_Init) \
    X(jsPubAck_Destroy) \
    X(jsPubOptions_Init) \
    X(jsStreamConfig_Init) \
    X(jsStreamInfo_Destroy) \
    X(jsConsumerInfo_Destroy) \
    X(jsSubOptions_Init) \
    X(js_AddStream) \
    X(js_DeleteConsumer) \
    X(js_DeleteMsg) \
    X(js_GetStreamInfo) \
    X(js_GetConsumerInfo) \
    X(js_KeyValue) \
    X(js_PublishAsyncComplete) \
    X(js_PublishMsg) \
    X(js_PublishMsgAsync) \
    X(js_PullSubscribe) \
    X(js_Subscribe) \
    X(kvEntry_Created) \
    X(kvEntry_Destroy) \
    X(kvEntry_ValueLen) \
    X(kvEntry_Value) \
    X(kvStore_Create) \
    X(kvStore_Delete) \
    X(kvStore_Get) \
    X(kvStore_Destroy) \
    X(kvStore_Put) \
    X(natsConnection_Close) \
    X(natsConnection_Connect) \
    X(natsConnection_Destroy) \
    X(natsConnection_GetConnectedUrl) \
    X(natsConnection_GetLastError) \
    X(natsConnection_GetMaxPayload) \
    X(natsConnection_JetStream) \
    X(natsConnection_Request) \
    X(natsConnection_Status) \
    X(natsMsgHeader_Get) \
    X(natsMsgHeader_Set) \
    X(natsMsgList_Destroy) \
    X(natsMsg_Ack) \
    X(natsMsg_Create) \
    X(natsMsg_Destroy) \
    X(natsMsg_GetData) \
    X(natsMsg_GetDataLength) \
    X(natsMsg_GetMetaData) \
    X(natsMsg_GetSubject) \
    X(natsMsg_NakWithDelay) \
    X(natsOptions_Create) \
    X(natsOptions_Destroy) \
    X(natsOptions_SetCustomInboxPrefix) \
    X(natsOptions_SetCustomReconnectDelay) \
    X(natsOptions_SetDisconnectedCB) \
    X(natsOptions_SetMaxPingsOut) \
    X(natsOptions_SetMaxReconnect) \
    X(natsOptions_SetName) \
    X(natsOptions_SetPingInterval) \
    X(natsOptions_SetReconnectedCB) \
    X(natsOptions_SetRetryOnFailedConnect) \
    X(natsOptions_SetSecure) \
    X(natsOptions_SetServers) \
    X(natsOptions_SetTimeout) \
    X(natsOptions_SetSendAsap) \
    X(natsOptions_SetUserCredentialsFromFiles) \
    X(natsStatus_GetText) \
    X(natsSubscription_Destroy) \
    X(natsSubscription_Fetch) \
    X(natsSubscription_GetPending) \
    X(nats_CloseAndWait) \
    X(nats_GetLastError)

namespace vyr::fleet {

struct NatsClient {
#define VYR_NATS_MEMBER(name) decltype(&::name) name = nullptr;
    VYR_NATS_FUNCTIONS(VYR_NATS_MEMBER)
#undef VYR_NATS_MEMBER
};

/// Loads the client once per process; the error says which library or function is missing.
std::expected<void, std::string> load_nats_client();

/// The loaded client; only after load_nats_client() has succeeded.
const NatsClient& nats();

/// True when the loaded client can speak TLS (a client built without OpenSSL cannot).
bool nats_client_has_tls();

/// Fills the table: from the library loaded at run time, or from the functions linked in.
std::expected<NatsClient, std::string> bind_nats_client();

}  // namespace vyr::fleet
