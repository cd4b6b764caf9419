#pragma once
// Writes that the file times do not show: a test keeps the last-write times of some files, lets
// the code under test write them, and puts the times back, as a file system with a coarse clock
// (or a hidden write) would leave them.
#include <filesystem>
#include <utility>
#include <vector>

namespace vyr::test {

class KeptFileTimes {
public:
    /// Cuts the last-write time of each file that exists to a whole second, and keeps that: some
    /// C runtimes set file times in whole seconds only, and put_back must restore exactly what a
    /// look at the files saw. Keep the times before the look that is to see them again.
    explicit KeptFileTimes(const std::vector<std::filesystem::path>& files);
    void put_back() const;

private:
    std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>> times_;
};

/// The registry's database file and its write-ahead log in the current home.
std::vector<std::filesystem::path> registry_files();

/// Waits until every file written so far lies beyond the file-time slack, so that a look at it
/// can vouch for later writes.
void wait_out_file_time_slack();

}  // namespace vyr::test
