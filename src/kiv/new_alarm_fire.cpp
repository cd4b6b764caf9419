#include <exception>

#include "common/clock.h"
#include "common/spool.h"
#include "common/trace.h"
#include "kiv/delivery_log.h"
#include "kiv/new_alarm.h"
#include "kiv/poll/render.h"

namespace vyr::kiv {

bool fire_pulse(const PulseEntry& entry, std::string_view id) {
    const std::string fired = common::local_iso_time(now_secs());
    const std::string target = common::local_iso_time(entry.epoch);
    if (common::trace_enabled()) {
        write_error_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" + target + " message=" + entry.message);
    }
    const std::string body = "TIMED PULSE (target=" + target + "; fired=" + fired + "): " + entry.message;
    // Outside the guard on purpose: a home that cannot hold a kivery folder stops the loop.
    const Path kivery = common::kivery_dir();
    try {
        // The row keeps the entry's serial: a drain after a crash between this commit and the
        // rewrite of the pulse file knows the entry fired, and a twin of it added later did not.
        const auto spooled = common::queue_message(id, id, body, kivery, entry.serial);
        if (!spooled) {
            write_error_line("[FIRE-ERROR] spool write failed for " + std::string(id) + ": " + spooled.error().message);
            return false;
        }
        if (common::trace_enabled()) write_error_line("[FIRE] spooled to " + std::string(id));
        record_fired(id, entry, *spooled);
        return true;
    } catch (const std::exception&) {
        // Whether the row went in is unknown; the pulse stays in its file and is tried again,
        // where a committed row is found and keeps it from firing twice.
        write_error_line("[FIRE-PANIC] " + std::string(id) + ": Any { .. }");
        return false;
    }
}

}  // namespace vyr::kiv
