// The client's table filled from the shared library, loaded when the bridge first connects.
#include "fleet/nats_client.h"

#include "platform/shared_library.h"

namespace vyr::fleet {
namespace {

#define VYR_STRINGIFY_VALUE(x) #x
#define VYR_STRINGIFY(x) VYR_STRINGIFY_VALUE(x)
// The library the headers belong to, by its run-time name (Debian's libnats3.4: libnats.so.3.4).
constexpr const char* kNatsLibrary = "libnats.so." VYR_STRINGIFY(NATS_VERSION_MAJOR) "." VYR_STRINGIFY(NATS_VERSION_MINOR);

}  // namespace

std::expected<NatsClient, std::string> bind_nats_client() {
    auto library = platform::load_shared_library(kNatsLibrary);
    if (!library)
        return std::unexpected("cannot load the NATS client library (" + library.error().message +
                               "); the fleet needs it: apt-get install libnats3.4");
    NatsClient client;
    std::string missing;
#define VYR_NATS_BIND(name)                                                                          \
    client.name = reinterpret_cast<decltype(client.name)>(platform::library_symbol(*library, #name)); \
    if (!client.name && missing.empty()) missing = #name;
    VYR_NATS_FUNCTIONS(VYR_NATS_BIND)
#undef VYR_NATS_BIND
    if (!missing.empty())
        return std::unexpected(std::string("the NATS client library ") + kNatsLibrary + " has no " + missing);
    return client;
}

}  // namespace vyr::fleet
