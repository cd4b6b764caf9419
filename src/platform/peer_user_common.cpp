/*
 * Answers for one connection by passing peer_users a one-element list.
 */
#include "platform/peer_user.h"

namespace vyr::platform {

PeerUser peer_user(const Socket& connection) {
    const Socket* one[] = {&connection};
    return peer_users(one).front();
}

}  // namespace vyr::platform
