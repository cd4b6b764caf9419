#include "common/spool_gate.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/spool.h"
#include "platform/env.h"

namespace vyr::common {
namespace {

// Both the last write and (on Windows) the creation time must lie well before the look.
bool settled(const std::optional<platform::FileStamp>& stamp, std::chrono::system_clock::time_point wall) {
    if (!stamp) return true;
    const auto latest = std::chrono::nanoseconds(std::max(stamp->modified_ns, stamp->changed_ns));
    const auto look = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
    return latest < look - kFileTimeSlack;
}

}  // namespace

SpoolGate new_spool_gate() {
    SpoolGate gate;
    if (auto ms = platform::env_text("KIV_TEST_SPOOL_RECHECK_MS")) {
        try {
            gate.recheck = std::chrono::milliseconds(std::stoll(*ms));
        } catch (const std::exception&) {
        }
    }
    return gate;
}

SpoolLook look_at_spool(std::string_view id, const Path& kivery) {
    SpoolLook look{std::chrono::system_clock::now(), std::chrono::steady_clock::now(), std::nullopt, std::nullopt};
    Path database = spool_file(id, kivery);
    look.database = platform::file_stamp(database);
    database += "-wal";
    look.log = platform::file_stamp(database);
    return look;
}

bool spool_take_needed(const SpoolGate& gate, SpoolEmptiness wanted, const SpoolLook& now) {
    if (!gate.quiet) return true;
    const QuietSpool& quiet = *gate.quiet;
    if (wanted == SpoolEmptiness::all && quiet.proved != SpoolEmptiness::all) return true;
    if (now.mono - quiet.look.mono >= gate.recheck || now.mono < quiet.look.mono) return true;
    return now.database != quiet.look.database || now.log != quiet.look.log;
}

void note_empty_take(SpoolGate& gate, const SpoolLook& before, SpoolEmptiness proved) {
    if (!before.database || !settled(before.database, before.wall) || !settled(before.log, before.wall)) {
        gate.quiet.reset();
        return;
    }
    gate.quiet = QuietSpool{before, proved};
}

void note_spool_changed(SpoolGate& gate) { gate.quiet.reset(); }

}  // namespace vyr::common
