/*
 * Holds one process-wide handler, empty at start, for named points to call.
 */
#include "common/test_point.h"

#include <atomic>

namespace vyr::common {
namespace {

std::atomic<TestPointHandler> installed{nullptr};

}  // namespace

void set_test_point_handler(TestPointHandler handler) { installed.store(handler); }

void test_point(std::string_view name) {
    // A single load serves both test and call, so a concurrent change cannot null it between.
    if (const auto handler = installed.load(std::memory_order_relaxed)) handler(name);
}

}  // namespace vyr::common
