// Finding the coding host among the ancestors, on built tables and on the real process table.
#include "common/host_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::common {
namespace {

struct Row {
    std::uint32_t pid;
    std::uint32_t parent;
    std::string name;
};

platform::ProcessTable table_of(const std::vector<Row>& rows) {
    platform::ProcessTable table;
    for (const auto& row : rows) table[row.pid] = platform::ProcessEntry{row.parent, row.name};
    return table;
}

// A line of n ancestors above pid 1000: 999, 998, ...; the one n generations up gets host_name.
std::vector<Row> long_chain(int generations, int host_generation, const std::string& host_name) {
    std::vector<Row> rows{{1000, 999, "kiv.exe"}};
    for (int g = 1; g <= generations; ++g) {
        const auto pid = static_cast<std::uint32_t>(1000 - g);
        rows.push_back({pid, g == generations ? 0u : pid - 1, g == host_generation ? host_name : "sh.exe"});
    }
    return rows;
}

TEST(FindHostPid, WalksTheAncestorsOfATable) {
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::optional<std::uint32_t> expected;
        std::uint32_t self = 100;
    };
    const std::vector<Case> cases = {
        {"host two steps up", {{100, 90, "kiv.exe"}, {90, 80, "bash.exe"}, {80, 70, "Claude.exe"}, {70, 0, "explorer.exe"}}, 80},
        {"no host: the immediate parent", {{100, 90, "kiv.exe"}, {90, 80, "cmd.exe"}, {80, 0, "explorer.exe"}}, 90},
        {"host is the parent", {{100, 90, "kiv.exe"}, {90, 0, "claude"}}, 90},
        {"the nearest host wins", {{100, 90, "kiv.exe"}, {90, 80, "claude-a"}, {80, 0, "claude-b"}}, 90},
        {"host ten generations up", long_chain(12, 10, "claude.exe"), 990, 1000},
        {"host eleven generations up is not found", long_chain(12, 11, "claude.exe"), 999, 1000},
        {"parent 0", {{100, 0, "kiv.exe"}}, std::nullopt},
        {"self missing from the snapshot", {{90, 80, "claude.exe"}}, std::nullopt},
        {"parent missing from the snapshot", {{100, 90, "kiv.exe"}, {80, 0, "claude.exe"}}, 90},
        {"a missing ancestor ends the walk", {{100, 90, "kiv.exe"}, {90, 80, "bash"}, {70, 0, "claude"}}, 90},
        {"two processes naming each other", {{100, 90, "kiv.exe"}, {90, 80, "a.exe"}, {80, 90, "b.exe"}}, 90},
        {"a loop back to self", {{100, 90, "kiv.exe"}, {90, 100, "a.exe"}}, 90},
        {"self named like the host is not tested", {{100, 90, "claude.exe"}, {90, 0, "cmd.exe"}}, 90},
        {"name test lowercases", {{100, 90, "kiv"}, {90, 80, "node"}, {80, 0, "CLAUDE-Code.EXE"}}, 80},
        {"name test looks inside the name", {{100, 90, "kiv"}, {90, 0, "my-claude-host"}}, 90},
        {"a near miss is no host", {{100, 90, "kiv"}, {90, 80, "sh"}, {80, 0, "cl aude"}}, 90},
        {"non-Latin capitals around the name",
         {{100, 90, "kiv"}, {90, 80, "sh"}, {80, 0, "\u0394\u0418CLAUDE\u00c9"}}, 80},
        {"an accented near miss is no host", {{100, 90, "kiv"}, {90, 80, "sh"}, {80, 0, "CL\u00c1UDE"}}, 90},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_host_pid_in(table_of(c.rows), c.self), c.expected) << c.what;
    }
}

TEST(FindHostPid, RealSnapshotHoldsThisProcessAndAgreesWithTheWalk) {
    const auto table = platform::process_snapshot();
    ASSERT_TRUE(table.has_value());
    const auto self = table->find(platform::current_pid());
    ASSERT_NE(self, table->end());
    // Linux keeps only the first 15 bytes of a name.
    EXPECT_TRUE(self->second.name.starts_with("host_process_te")) << self->second.name;
    // The ancestors of a running test do not change while it runs.
    EXPECT_EQ(find_host_pid(), find_host_pid_in(*table, platform::current_pid()));
    if (table->contains(self->second.parent)) EXPECT_TRUE(find_host_pid().has_value());
}

// The pids a walk up from `self` meets in the table, `generations` at most: it ends at parent 0,
// at a pid not in the table and at a pid met already.
std::vector<std::uint32_t> chain_in(const platform::ProcessTable& table, std::uint32_t self, int generations) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t pid = self; static_cast<int>(chain.size()) < generations && pid != 0 && table.contains(pid) &&
                                   std::ranges::find(chain, pid) == chain.end();
         pid = table.at(pid).parent) {
        chain.push_back(pid);
    }
    return chain;
}

TEST(FindHostPid, LineageIsTheSnapshotsChainOfAncestors) {
    const std::uint32_t self = platform::current_pid();
    const auto lineage = platform::process_lineage(self, 11);
    const auto table = platform::process_snapshot();
    ASSERT_TRUE(lineage.has_value());
    ASSERT_TRUE(table.has_value());
    // The ancestors of a running test do not change while it runs.
    const auto chain = chain_in(*table, self, 11);
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain_in(*lineage, self, 11), chain);
    for (const auto pid : chain) {
        EXPECT_EQ(lineage->at(pid).parent, table->at(pid).parent) << pid;
        EXPECT_EQ(lineage->at(pid).name, table->at(pid).name) << pid;
    }
    if (!test::on_windows()) {
        // Nothing beyond the chain is read (Windows reads every process at once).
        EXPECT_EQ(lineage->size(), chain.size());
        EXPECT_EQ(platform::process_lineage(self, 1)->size(), 1u);
    }
}

TEST(FindHostPid, RealSnapshotRecordsAChildUnderThisProcess) {
    test::SandboxHome home;
    // "kiv send <to> -" waits for its standard input to close, which keeps the child alive here.
    platform::Child child = test::start_kiv_process({"send", "bob", "-"}, {});

    std::optional<platform::ProcessEntry> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        if (const auto table = platform::process_snapshot()) {
            if (const auto found = table->find(child.pid()); found != table->end()) seen = found->second;
        }
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    child.close_stdin();
    child.wait_for_exit(20000);

    ASSERT_TRUE(seen.has_value()) << "the child never showed in a snapshot";
    EXPECT_EQ(seen->parent, platform::current_pid());
    EXPECT_EQ(seen->name, platform::path_to_utf8(test::kiv_path().filename()));
}

}  // namespace
}  // namespace vyr::common
