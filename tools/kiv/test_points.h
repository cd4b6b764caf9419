#pragma once
// The test build of kiv only: KIV_TEST_KILL_AT=<point>[:<n>] ends the process, as a kill would,
// the n-th time (1 when not given) its work passes the named point. KIV_TEST_PAUSE_AT=<point>
// together with KIV_TEST_PAUSE_DIR=<folder> holds the process at the point's first pass: it
// creates <folder>/reached and goes on once <folder>/go exists, so a test can act in between.

namespace vyr::kiv::cli {

void install_test_points();

}  // namespace vyr::kiv::cli
