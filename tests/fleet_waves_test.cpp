// The relay's waves: no two rows of one (sender, recipient) pair ever in flight together, each
// pair's rows in outbox order, every row published once.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "fleet/outbox_waves.h"

namespace vyr::fleet {
namespace {

OutboundRow row(std::int64_t seq, std::string from, std::string to, std::string node) {
    OutboundRow r;
    r.seq = seq;
    r.from_id = std::move(from);
    r.to_id = std::move(to);
    r.to_node = std::move(node);
    return r;
}

TEST(FleetWaves, NoPairTwiceInAWaveAndEachPairInOrder) {
    struct Case {
        const char* name;
        std::vector<OutboundRow> rows;
        std::size_t waves;
    };
    const std::vector<Case> cases{
        {"one pair", {row(1, "A", "B", "n2"), row(2, "A", "B", "n2"), row(3, "A", "B", "n2")}, 3},
        {"pairs interleaved",
         {row(1, "A", "B", "n2"), row(2, "C", "B", "n2"), row(3, "A", "B", "n2"), row(4, "A", "D", "n2"),
          row(5, "C", "B", "n2")},
         2},
        // The same ids on another node, or held for no node, are the same pair: a message held
        // before its id was placed, and the next one sent to where it is now, keep their order.
        {"same ids, other nodes", {row(1, "A", "B", ""), row(2, "A", "B", "n2"), row(3, "A", "B", "n3")}, 3},
        // A NUL cannot join two ids into one pair key.
        {"ids that run together", {row(1, "A", "Bx", "n2"), row(2, "AB", "x", "n2")}, 1},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto waves = publish_waves(c.rows);
        EXPECT_EQ(waves.size(), c.waves);
        std::map<std::string, std::int64_t> last_seq;
        std::multiset<std::size_t> published;
        for (const auto& wave : waves) {
            std::set<std::string> pairs;
            for (const std::size_t i : wave) {
                const auto& r = c.rows.at(i);
                const std::string pair = r.from_id + '\0' + r.to_id;
                EXPECT_TRUE(pairs.insert(pair).second) << "two rows of one pair in a wave, seq " << r.seq;
                EXPECT_GT(r.seq, last_seq[pair]) << "a pair out of order at seq " << r.seq;
                last_seq[pair] = r.seq;
                published.insert(i);
            }
        }
        EXPECT_EQ(published.size(), c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(published.count(i), 1u);
    }
}

}  // namespace
}  // namespace vyr::fleet
