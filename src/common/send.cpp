#include "common/send.h"

#include "common/kivery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/process.h"
#include "platform/sockets.h"

namespace vyr::common {
namespace {

// A row whose process is gone will never be served again; a live process may just be between waits.
void forget_if_gone(std::string_view recipient, const Path& kivery) {
    const auto pid = lookup_pid(recipient, kivery);
    if (pid && !platform::process_alive(*pid)) (void)unregister_agent(recipient, kivery);
}

bool deliver_directly(std::string_view recipient, std::string_view sender, std::string_view body, const Path& kivery) {
    const auto address_text = lookup_address(recipient, kivery);
    if (!address_text) return false;
    const auto address = platform::parse_socket_address(*address_text);
    if (!address) return false;
    auto connection = platform::connect_with_timeout(*address, kSendConnectTimeout);
    if (!connection) {
        forget_if_gone(recipient, kivery);
        return false;
    }
    ByteStream stream = socket_stream(*connection, std::chrono::steady_clock::now() + kSendWriteLimit);
    return write_frame(stream, sender, body).has_value();
}

}  // namespace

SendOutcome deliver_to_agent(std::string_view recipient, std::string_view sender, std::string_view body) {
    const Path kivery = kivery_dir();
    // Every reader refuses a frame above the limit after the write has already succeeded, so such
    // a message would be lost on the direct path; the spool carries it whole.
    const bool fits_one_frame = wire_text_size(sender, body) <= kMaxFrameBytes;
    if (fits_one_frame && deliver_directly(recipient, sender, body, kivery)) return SendOutcome::delivered;
    return spool_message(recipient, sender, body, kivery) ? SendOutcome::queued : SendOutcome::lost;
}

void send_to_agent(std::string_view recipient, std::string_view sender, std::string_view body) {
    (void)deliver_to_agent(recipient, sender, body);
}

}  // namespace vyr::common
