#include "kiv/poll/poll.h"

#include "common/error.h"

namespace vyr::kiv {

// Placeholder until the loop lands; keeps the programs linkable.
void run_poll(const std::string&, const std::string&, bool, bool, bool, std::uint64_t, std::optional<std::string>,
              std::optional<std::uint64_t>, bool) {
    fatal_stop("run_poll", "not available yet");
}

}  // namespace vyr::kiv
