#include "fleet/outbox_waves.h"

#include <map>
#include <string>

namespace vyr::fleet {

std::vector<std::vector<std::size_t>> publish_waves(const std::vector<OutboundRow>& rows) {
    std::vector<std::vector<std::size_t>> waves;
    std::map<std::string, std::size_t> rows_of_pair;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const OutboundRow& row = rows[i];
        std::string pair = row.from_id;
        // Not the node: a message held for no node and a later one to the node that holds the id
        // since are one sender's messages to one id, and keep their order.
        pair.append(1, '\0').append(row.to_id);
        const std::size_t wave = rows_of_pair[pair]++;
        if (wave == waves.size()) waves.emplace_back();
        waves[wave].push_back(i);
    }
    return waves;
}

}  // namespace vyr::fleet
