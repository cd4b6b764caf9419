// A symbolic link planted at the name of a file the tool writes in its home never lets a write
// reach the link's target: the real kiv names the link in a warning, replaces it by a plain file
// and leaves the target as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "common/kivery.h"
#include "common/message_log.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrecious = "precious, not to be touched\n";

// Plants a link at `link` to a file outside the home; none when this system makes no links (a
// Windows account without the right, or a Wine that does not offer them).
std::optional<std::string> plant_link(const fs::path& link, const fs::path& target) {
    fs::create_directories(link.parent_path());
    spit(target, std::string(kPrecious));
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) return "this system makes no symbolic links: " + ec.message();
    return std::nullopt;
}

TEST(HomeFiles, ALinkAtAFileTheToolWritesIsReplacedAndItsTargetLeftAlone) {
    struct Case {
        const char* name;  // under the home
        bool by_the_loop;  // written by a starting poll loop, else by a send to a stopped agent
    };
    const Case cases[] = {
        {"kivery/x/.idle-ready", true},    {"kivery/x/status", true},  {"kivery/x/info.json", true},
        {"kivery/x/.has-messages", false}, {"log/messages.log", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentHome home;
        TempDir outside;
        const fs::path link = home.home() / fs::path(c.name);
        const fs::path target = outside.path() / "target.txt";
        if (const auto reason = plant_link(link, target)) GTEST_SKIP() << *reason;
        std::string err;
        if (c.by_the_loop) {
            // The link makes .idle-ready look present from the start: wait for the first turn instead.
            auto agent = home.start_poll("x", {}, {{"VYR_TRACE", "1"}});
            ASSERT_TRUE(wait_until_turning(*agent, 20000)) << agent->err();
            err = agent->err();
        } else {
            const auto sent = run_kiv({"send", "x", "hello", "--from", "s", "--new-agent"}, home.options());
            EXPECT_EQ(sent.status, 0) << sent.err;
            err = sent.err;
        }
        EXPECT_EQ(slurp(target), kPrecious);
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_TRUE(fs::is_regular_file(link));
        const std::string shown = platform::path_to_utf8(link);
        EXPECT_EQ(count_of(err, shown + " is a symbolic link: not followed"), 1u) << err;
    }
}

}  // namespace
}  // namespace vyr::test
