// What kiv --version prints. The commit and platform come from the build's configuration.
#include "cli.h"

#ifndef VYR_COMMIT
#define VYR_COMMIT "unknown"
#endif
#ifndef VYR_PLATFORM
#define VYR_PLATFORM "unknown"
#endif

namespace vyr::kiv::cli {

std::string version_text() {
    // "vyr v1.10.15" stays first: hosts and scripts match the version on those words.
    return std::string("vyr v1.10.15 (commit ") + VYR_COMMIT + ", " + VYR_PLATFORM + ")";
}

}  // namespace vyr::kiv::cli
