#include "common/spool_gate.h"

#include <exception>
#include <string>

#include "common/spool.h"
#include "platform/env.h"

namespace vyr::common {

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

SpoolFiles spool_files(std::string_view id, const Path& kivery) {
    SpoolFiles files{spool_file(id, kivery), {}};
    files.log = files.database;
    files.log += "-wal";
    return files;
}

SpoolLook look_at_spool(const SpoolFiles& files) {
    return SpoolLook{std::chrono::system_clock::now(), std::chrono::steady_clock::now(),
                     platform::file_stamp(files.database), platform::file_stamp(files.log)};
}

bool spool_take_needed(const SpoolGate& gate, SpoolEmptiness wanted, const SpoolLook& now) {
    if (!gate.quiet) return true;
    const QuietSpool& quiet = *gate.quiet;
    if (wanted == SpoolEmptiness::all && quiet.proved != SpoolEmptiness::all) return true;
    if (now.mono - quiet.look.mono >= gate.recheck || now.mono < quiet.look.mono) return true;
    return now.database != quiet.look.database || now.log != quiet.look.log;
}

void note_empty_take(SpoolGate& gate, const SpoolLook& before, SpoolEmptiness proved) {
    if (!before.database || !platform::settled_before(before.database, before.wall) ||
        !platform::settled_before(before.log, before.wall)) {
        gate.quiet.reset();
        return;
    }
    gate.quiet = QuietSpool{before, proved};
}

void note_spool_changed(SpoolGate& gate) { gate.quiet.reset(); }

}  // namespace vyr::common
