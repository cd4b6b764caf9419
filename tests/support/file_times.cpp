/*
 * Lets a test hide a write from code that compares file times: construct KeptFileTimes, let the
 * write happen, then call put_back().
 */
#include "support/file_times.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/database_look.h"
#include "common/kivery.h"
#include "common/registry.h"
#include "platform/file_identity.h"

namespace vyr::test {

KeptFileTimes::KeptFileTimes(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        std::error_code ec;
        const auto time = std::chrono::floor<std::chrono::seconds>(std::filesystem::last_write_time(file, ec));
        // A file whose time cannot be read is left out, so put_back() never touches it.
        if (ec) continue;
        // The cut time is also written to the file: 12.7 s becomes 12 s both there and in times_.
        std::filesystem::last_write_time(file, time);
        times_.emplace_back(file, time);
    }
}

void KeptFileTimes::put_back() const {
    for (const auto& [file, time] : times_) std::filesystem::last_write_time(file, time);
}

std::vector<std::filesystem::path> registry_files() {
    const auto files = common::database_files(common::registry_file(common::kivery_dir()));
    return {files.database, files.log};
}

void wait_out_file_time_slack() { std::this_thread::sleep_for(platform::kFileTimeSlack + std::chrono::milliseconds(200)); }

}  // namespace vyr::test
