#include "fleet/nats_client.h"

namespace vyr::fleet {
namespace {

// Bound on first use; the initialisation of a local static is safe against concurrent callers.
const std::expected<NatsClient, std::string>& bound_client() {
    static const std::expected<NatsClient, std::string> client = bind_nats_client();
    return client;
}

}  // namespace

std::expected<void, std::string> load_nats_client() {
    if (const auto& client = bound_client(); !client) return std::unexpected(client.error());
    return {};
}

const NatsClient& nats() { return *bound_client(); }

// Asked of the client itself: one built without TLS refuses to make a connection secure.
bool nats_client_has_tls() {
    natsOptions* options = nullptr;
    if (nats().natsOptions_Create(&options) != NATS_OK) return false;
    const bool secure = nats().natsOptions_SetSecure(options, true) == NATS_OK;
    nats().natsOptions_Destroy(options);
    return secure;
}

}  // namespace vyr::fleet
