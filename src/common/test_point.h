#pragma once
// Named places in the agent's work where a crash would cost the most: between showing a message
// and marking it, between firing a pulse and rewriting the pulse file, and so on. The shipped
// programs install nothing here, so a test point costs one load of a null pointer; the test build
// of kiv installs a handler that ends the process at a chosen point, as a kill at that instant would.
#include <string_view>

namespace vyr::common {

/// What a test build does when the work passes a named point.
using TestPointHandler = void (*)(std::string_view name);

/// Installs the handler for the rest of the process (a program's main does this once, or never).
void set_test_point_handler(TestPointHandler handler);

/// Passes the named point: calls the handler when one is installed.
void test_point(std::string_view name);

}  // namespace vyr::common
