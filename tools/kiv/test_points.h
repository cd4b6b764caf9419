#pragma once
// The test build of kiv only: KIV_TEST_KILL_AT=<point>[:<n>] ends the process, as a kill would,
// the n-th time (1 when not given) its work passes the named point.

namespace vyr::kiv::cli {

void install_test_points();

}  // namespace vyr::kiv::cli
