/*
 * Keeps an agent's marker files through two helpers, one that writes an empty file and one that
 * removes a file and drops the result. The functions taking an id find the folder through
 * perch_dir, while clear_perch works on the folder it is given.
 */
#include "common/perch.h"

#include "common/clock.h"
#include "common/home_files.h"
#include "platform/files.h"
#include "platform/local_time.h"

namespace vyr::common {

Path idle_ready_path(std::string_view id) { return perch_dir(id) / ".idle-ready"; }

bool idle_ready_exists(std::string_view id) { return entry_exists(idle_ready_path(id)); }

void set_idle_ready(std::string_view id) { write_empty_file(idle_ready_path(id)); }

void clear_idle_ready(std::string_view id) { remove_file_quietly(idle_ready_path(id)); }

void touch_has_messages(std::string_view id) { write_empty_file(perch_dir(id) / ".has-messages"); }

bool write_empty_file(const Path& path) { return write_home_file(path, "").has_value(); }

// A folder that happens to bear a marker's name is not a marker: it stays.
void remove_file_quietly(const Path& path) { (void)platform::remove_file(path); }

bool is_message_file(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    // ".msg" has its only dot at position 0 and is refused; "a.msg.tmp" ends in "tmp" and is
    // refused too.
    if (dot == std::string_view::npos || dot == 0) return false;
    return file_name.substr(dot + 1) == "msg";
}

void remove_message_files(const Path& inbox) {
    std::error_code ec;
    std::filesystem::directory_iterator it(inbox, ec);
    // A missing or unreadable inbox ends here through the error code instead of an exception.
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const Path& entry = it->path();
        if (is_message_file(platform::path_to_utf8(entry.filename()))) remove_file_quietly(entry);
    }
}

void clear_perch(const Path& perch, std::string_view /*id*/) {
    // The markers go before the inbox, and a marker that cannot be removed does not stop the rest.
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
        remove_file_quietly(perch / marker);
    }
    remove_message_files(perch / "inbox");
}

std::string local_timestamp() { return local_timestamp_at(unix_seconds_now()); }

std::string local_timestamp_at(std::int64_t unix_seconds) {
    // The offset is the one in force at the given second, not now, so a summer time formatted in
    // winter keeps its summer offset; an unknown offset counts as 0.
    return format_local_timestamp(unix_seconds, platform::utc_offset_at(unix_seconds).value_or(0));
}

}  // namespace vyr::common
