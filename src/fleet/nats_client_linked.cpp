// The client's table filled from the client compiled into this program: nothing to load, nothing
// that can be missing.
#include "fleet/nats_client.h"

namespace vyr::fleet {

std::expected<NatsClient, std::string> bind_nats_client() {
    NatsClient client;
#define VYR_NATS_LINK(name) client.name = &::name;
    VYR_NATS_FUNCTIONS(VYR_NATS_LINK)
#undef VYR_NATS_LINK
    return client;
}

}  // namespace vyr::fleet
