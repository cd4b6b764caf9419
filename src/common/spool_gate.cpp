/*
 * Lets a poll loop skip needless takes: it looks at the files, asks whether a take is needed, and
 * after an empty one records the look made before it.
 */
#include "common/spool_gate.h"

#include <exception>
#include <string>

#include "platform/idle_turn.h"
#include "common/spool.h"
#include "platform/env.h"

namespace vyr::common {

SpoolGate new_spool_gate() {
    SpoolGate gate;
    if (auto ms = platform::env_text("KIV_TEST_SPOOL_RECHECK_MS")) {
        // Text that std::stoll cannot parse or fit throws before the assignment, so the default
        // stays; "250x" still gives 250.
        try {
            gate.recheck = std::chrono::milliseconds(std::stoll(*ms));
        } catch (const std::exception&) {
        }
    }
    return gate;
}

SpoolFiles spool_files(std::string_view id, const Path& kivery) { return database_files(spool_file(id, kivery)); }

VYR_IDLE_TURN SpoolLook look_at_spool(const SpoolFiles& files) { return look_at_database(files); }

VYR_IDLE_TURN bool spool_take_needed(const SpoolGate& gate, SpoolEmptiness wanted, const SpoolLook& now) {
    if (!gate.quiet) return true;
    const QuietSpool& quiet = *gate.quiet;
    // A proof of `all` also covers `ready`, but a `ready` proof leaves deferred messages possible.
    if (wanted == SpoolEmptiness::all && quiet.proved != SpoolEmptiness::all) return true;
    return !look_still_holds(quiet.look, now, gate.recheck);
}

void note_empty_take(SpoolGate& gate, const SpoolLook& before, SpoolEmptiness proved) {
    // An unsettled look also discards any older proof.
    if (!look_is_settled(before)) {
        gate.quiet.reset();
        return;
    }
    gate.quiet = QuietSpool{before, proved};
}

void note_spool_changed(SpoolGate& gate) { gate.quiet.reset(); }

}  // namespace vyr::common
