#pragma once
// The order in which the relay publishes a read of the outbox. Publishes in flight together may be
// stored out of order when one of them fails (a connection dropped under it, a stream between
// leaders) and a later one does not, so two rows from one sender to one recipient are never in
// flight together: wave k holds the k-th row of every (sender, recipient) pair, and a wave is
// published once the one before it has been acknowledged.
#include <cstddef>
#include <vector>

#include "fleet/fleet_store.h"

namespace vyr::fleet {

/// The rows' indices, wave by wave, each wave in outbox order.
std::vector<std::vector<std::size_t>> publish_waves(const std::vector<OutboundRow>& rows);

}  // namespace vyr::fleet
