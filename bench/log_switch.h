#pragma once
// `--log-off` runs a benchmark with the message log off (VYR_LOG_MAX=0) in this process and in the
// agents it starts, so that one build measures the same work with and without the log's records.
#include <string_view>

#include "platform/env.h"
#include "support/kiv_child.h"

namespace vyr::bench {

/// The environment change for the agents; call it after the home is made, which clears the setting.
inline vyr::test::EnvChanges log_switch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--log-off") {
            vyr::platform::set_env("VYR_LOG_MAX", "0");
            return {{"VYR_LOG_MAX", "0"}};
        }
    }
    return {};
}

}  // namespace vyr::bench
