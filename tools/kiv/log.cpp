// kiv log: every message and pulse of the home, oldest first, from the message log; -f follows it.
#include <cerrno>
#include <chrono>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "cli.h"
#include "common/census.h"
#include "common/clock.h"
#include "common/home_lookup.h"
#include "common/human_time.h"
#include "common/message_log.h"
#include "common/queue_reason.h"
#include "platform/files.h"

namespace vyr::kiv::cli {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// A recipient's line may be written before its sender's (the sender writes after it has seen the
// acknowledgement): a follower holds an untied line this long for its sender's line to arrive.
constexpr std::chrono::milliseconds kTieWait{1000};
constexpr std::chrono::milliseconds kFollowInterval{200};
// A sender's line whose recipient never wrote one (it was killed at that moment, or its log was
// off) can never be tied; a follower forgets it after this long so that it does not grow forever.
constexpr std::chrono::seconds kUntiedSentLife{60};
constexpr std::size_t kShownBodyChars = 72;

struct LogOptions {
    std::vector<std::string> agents;  // sent by or to
    std::vector<std::string> to;      // received by
    std::vector<std::string> from;    // sent by
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> tail_text;
    bool follow = false;
    bool json = false;
};

/// The filters as numbers and ids, checked once.
struct Filter {
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
    std::vector<std::string> agents, to, from;
};

struct Held {
    common::LogRecord record;
    Clock::time_point arrived;
};

// The digest covers the sender as the recipient saw it, which a body that starts like a reply
// address changes: the key is the recipient and the digest alone.
using TieKey = std::pair<std::string, std::string>;  // agent, digest

// Gives the recipient's lines the id of the message they are about: a live or busy-queued line
// takes the oldest untied sent line with the same recipient and digest (of sender and body),
// whichever of the two was written first; a taken line takes the id of whatever put its row into
// that spool.
struct SentId {
    std::string id;
    Clock::time_point arrived;
};

struct Ties {
    std::map<TieKey, std::deque<SentId>> sent;
    std::map<TieKey, std::deque<Held*>> waiting;
    std::map<std::pair<std::string, std::int64_t>, std::string> rows;  // until the row is taken

    void note_row(const common::LogRecord& r) {
        if (r.row && !r.id.empty()) rows[{r.agent, *r.row}] = r.id;
    }

    void add(Held& held) {
        auto& r = held.record;
        const TieKey key{r.agent, r.digest};
        if (r.event == "sent") {
            if (r.outcome == "delivered") {
                const auto untied = waiting.find(key);
                if (untied == waiting.end()) {
                    sent[key].push_back({r.id, held.arrived});
                } else {
                    untied->second.front()->record.id = r.id;
                    note_row(untied->second.front()->record);
                    untied->second.pop_front();
                    if (untied->second.empty()) waiting.erase(untied);
                }
            }
            note_row(r);
        } else if ((r.event == "live" || r.event == "queued") && r.id.empty()) {
            const auto ids = sent.find(key);
            if (ids == sent.end()) {
                waiting[key].push_back(&held);
            } else {
                r.id = ids->second.front().id;
                ids->second.pop_front();
                if (ids->second.empty()) sent.erase(ids);
                note_row(r);
            }
        } else if (r.event == "taken" && r.row && r.id.empty()) {
            // A row is taken once: its id is not needed after this line.
            if (const auto it = rows.find({r.agent, *r.row}); it != rows.end()) {
                r.id = it->second;
                rows.erase(it);
            }
        } else {
            note_row(r);
        }
    }

    void forget_untied_sent(Clock::time_point now) {
        for (auto it = sent.begin(); it != sent.end();) {
            auto& ids = it->second;
            while (!ids.empty() && now - ids.front().arrived > kUntiedSentLife) ids.pop_front();
            it = ids.empty() ? sent.erase(it) : std::next(it);
        }
    }

    // The line leaves the window: it is no longer there to be tied.
    void forget(Held& held) {
        const auto& r = held.record;
        auto it = waiting.find({r.agent, r.digest});
        if (it == waiting.end()) return;
        std::erase(it->second, &held);
        if (it->second.empty()) waiting.erase(it);
    }
};

// A clock time of today, "21:44" or "21:44:30", in the machine's zone: the last such time that
// has come, so --since 23:00 just after midnight means yesterday's.
std::optional<std::int64_t> clock_time_today(std::string_view text, std::int64_t now) {
    const bool shaped = (text.size() == 5 || text.size() == 8) && text[2] == ':' && (text.size() == 5 || text[5] == ':');
    if (!shaped) return std::nullopt;
    const std::string today = common::local_iso_time(now).substr(0, 10);
    const auto at = common::parse_point_in_time(today + "T" + std::string(text));
    if (!at || *at <= now) return at;
    const auto midnight = common::parse_point_in_time(today + "T00:00");
    if (!midnight) return std::nullopt;
    return common::parse_point_in_time(common::local_iso_time(*midnight - 1).substr(0, 10) + "T" + std::string(text));
}

// The start of today or of yesterday in the machine's zone (a day may have 23 or 25 hours).
std::optional<std::int64_t> start_of_day(std::string_view word, std::int64_t now) {
    const auto midnight = common::parse_point_in_time(common::local_iso_time(now).substr(0, 10) + "T00:00");
    if (!midnight || word == "today") return midnight;
    return common::parse_point_in_time(common::local_iso_time(*midnight - 1).substr(0, 10) + "T00:00");
}

// --since and --until: a duration ago, today or yesterday, a clock time of today, or a time.
std::optional<std::int64_t> log_instant(std::string_view option, const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::int64_t now = common::unix_seconds_now();
    // As docker's --since: a bare number is a Unix second; a duration has its unit.
    const bool bare_number = text->find_first_not_of("0123456789") == std::string::npos;
    if (const auto ago = common::parse_duration(*text); ago && *ago >= 0 && !bare_number) return now - *ago;
    if (*text == "today" || *text == "yesterday") {
        if (const auto day = start_of_day(*text, now)) return day;
    }
    if (const auto clock = clock_time_today(*text, now)) return clock;
    if (const auto at = common::parse_point_in_time(*text)) return *at;
    throw UsageProblem{"kiv: " + std::string(option) + " must be a duration ago such as 90s, 10m or 2h, today, "
                       "yesterday, a clock time such as 21:44 or 21:44:30, or a time such as 2026-01-31T09:00 or a "
                       "Unix second, not \"" + one_line(*text) + "\""};
}

bool names_one_of(const std::string& id, const std::vector<std::string>& ids) {
    return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool wanted(const common::LogRecord& r, const Filter& f) {
    if (f.since && r.at < *f.since) return false;
    if (f.until && r.at > *f.until) return false;
    if (!names_one_of(r.agent, f.to) || !names_one_of(r.from, f.from)) return false;
    if (f.agents.empty()) return true;
    return names_one_of(r.from, f.agents) || names_one_of(r.agent, f.agents);
}

std::string shown_sender(const std::string& from) { return from.empty() ? "(no sender)" : from; }

std::string with_row(const common::LogRecord& r, std::string text) {
    if (r.row) text += " (row " + std::to_string(*r.row) + ")";
    return text;
}

std::string what_happened(const common::LogRecord& r) {
    if (r.event == "live") return "delivered live";
    if (r.event == "taken") return with_row(r, "taken from the spool");
    if (r.event == "queued") return with_row(r, "queued by " + r.agent + ": busy");
    if (r.event == "fired") {
        return with_row(r, "pulse fired" + (r.due ? ", due " + common::local_iso_time(*r.due) : std::string()));
    }
    if (r.event != "sent") return r.event;
    if (r.outcome == "delivered") return "sent: delivered";
    if (r.outcome == "lost") return "sent: lost: " + r.why;
    std::string why;
    switch (common::queue_reason_from_name(r.why).value_or(common::QueueReason::unreachable)) {
        case common::QueueReason::busy: why = "busy"; break;
        case common::QueueReason::stopped: why = "not running"; break;
        case common::QueueReason::never_ran: why = "never ran here"; break;
        case common::QueueReason::too_large: why = "too large to hand over"; break;
        case common::QueueReason::unreachable: why = "not listening"; break;
    }
    if (r.outcome == "refused") return "sent: not queued (--no-queue): " + why;
    return with_row(r, "sent: queued: " + why);
}

std::string shown_body(const common::LogRecord& r) {
    std::string text = one_line(r.body);
    bool cut = r.bytes > r.body.size();
    if (text.size() > kShownBodyChars) {
        std::size_t end = kShownBodyChars;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
        cut = true;
    }
    return "\"" + text + (cut ? "…" : "") + "\"";
}

std::string text_line(const common::LogRecord& r) {
    const std::string id = r.id.empty() ? std::string("-") : r.id;
    return common::local_iso_time(r.at) + "  " + id + std::string(id.size() < 12 ? 12 - id.size() : 0, ' ') + "  " +
           shown_sender(r.from) + " → " + r.agent + "  " + what_happened(r) + "  " + shown_body(r) + "\n";
}

Json json_of(const common::LogRecord& r) {
    Json json;
    put_time(json, "logged", r.at);
    json["event"] = r.event;
    json["message"] = r.id.empty() ? Json() : Json(r.id);
    json["from"] = r.from;
    json["agent"] = r.agent;
    json["outcome"] = r.outcome.empty() ? Json() : Json(r.outcome);
    json["why"] = r.why.empty() ? Json() : Json(r.why);
    json["row"] = r.row ? Json(*r.row) : Json();
    put_time(json, "due", r.due);
    json["bytes"] = r.bytes;
    json["body"] = r.body;
    json["body_cut"] = r.bytes > r.body.size();
    return json;
}

std::string shown_line(const common::LogRecord& r, bool json) {
    return json ? json_of(r).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n" : text_line(r);
}

// The lines read so far, in file order, each printed once it is tied or has waited long enough.
// While `backlog` is set, wanted lines go there instead, keeping only the last `keep` of them.
struct Window {
    std::deque<Held> held;
    Ties ties;
    std::string partial;  // a line whose end has not been read yet
    std::set<std::string> ids_named;  // every sender and recipient read
    std::optional<std::deque<std::string>> backlog;
    std::optional<std::size_t> keep;

    void take_text(std::string_view text) {
        partial.append(text);
        std::size_t start = 0;
        for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
            if (auto record = common::parse_log_record(std::string_view(partial).substr(start, end - start))) {
                ids_named.insert(record->from);
                ids_named.insert(record->agent);
                held.push_back({std::move(*record), Clock::now()});
                ties.add(held.back());
            }
        }
        partial.erase(0, start);
    }

    bool emit(std::string line) {
        if (!backlog) return write_out(line);
        backlog->push_back(std::move(line));
        if (keep && backlog->size() > *keep) backlog->pop_front();
        return true;
    }

    // Prints from the front while the front line may go; all of them when `all`.
    bool flush(const Filter& f, bool json, bool all) {
        const auto now = Clock::now();
        while (!held.empty()) {
            Held& front = held.front();
            const auto& r = front.record;
            const bool untied = r.id.empty() && (r.event == "live" || r.event == "queued");
            if (!all && untied && now - front.arrived < kTieWait) break;
            if (wanted(r, f) && !emit(shown_line(r, json))) return false;
            ties.forget(front);
            held.pop_front();
        }
        ties.forget_untied_sent(now);
        return true;
    }

    // The backlog out, and every later line straight to the output.
    bool print_backlog() {
        std::string text;
        for (const auto& line : *backlog) text += line;
        backlog.reset();
        return write_out(text);
    }
};

// Where a follower is: the file it reads, how far, and which file that was.
struct Position {
    std::uint64_t offset = 0;
    std::optional<platform::FileId> file;
};

// Reads what was appended since the last look; after a rotation, the rest of the old file (now
// the previous generation) first, then the new file from its start. A rotation may leave no new
// file until the next record comes: the follower stays with the old one meanwhile. Each read
// names the file it read from: a rotation between a look at the name and the read (slow under
// Wine) once paired the new file's length with the old file and showed records twice.
void read_new_lines(const common::Path& home, Position& at, Window& window) {
    const auto now = platform::read_tail(common::message_log_path(home), at.file, at.offset);
    const bool moved_on = at.file && (!now || now->file != *at.file);
    if (moved_on) {
        const auto rest = platform::read_tail(common::previous_log_path(home), at.file, at.offset);
        if (rest && rest->file == *at.file && rest->from == at.offset) {
            at.offset += rest->bytes.size();
            window.take_text(rest->bytes);
        }
    }
    if (!now) return;
    // A new file, or the same one cut short in place: a line begun in what was read before ends
    // nowhere.
    if (moved_on || now->from != at.offset) window.partial.clear();
    at.file = now->file;
    at.offset = now->from + now->bytes.size();
    window.take_text(now->bytes);
}

// A log that is there but cannot be read (a folder by its name, no permission) is worth one line
// and a failure, not an empty listing.
bool readable_or_absent(const common::Path& path) {
    if (!common::entry_exists(path)) return true;
    if (auto text = platform::read_file(path); !text) {
        std::cerr << "kiv: cannot read the message log " << platform::path_to_utf8(path) << ": " << text.error().message
                  << "\n";
        return false;
    }
    return true;
}

// A reader that went away (kiv log | head -1) is no failure: the rest was simply not wanted.
// Windows reports the pipe its reader closed as EINVAL.
int failed_write_status() { return errno == EPIPE || errno == EINVAL ? 0 : 1; }

std::vector<std::string> checked_ids(const std::vector<std::string>& given) {
    std::vector<std::string> ids;
    for (const auto& id : given) ids.push_back(agent_id_argument(id));
    return ids;
}

// An id neither the home nor its log knows is most likely a typo; a forgotten agent's lines stay.
bool all_known(const Filter& f, const Window& window) {
    bool known = true;
    for (const auto* ids : {&f.agents, &f.to, &f.from}) {
        for (const auto& id : *ids) {
            if (common::agent_stored_here(id) || window.ids_named.contains(id)) continue;
            std::cerr << "kiv: no agent " << one_line(id) << " in this home or its log (kiv agents lists them)\n";
            known = false;
        }
    }
    return known;
}

Filter filter_of(const LogOptions& o) {
    Filter f{log_instant("--since", o.since), log_instant("--until", o.until), checked_ids(o.agents), checked_ids(o.to),
             checked_ids(o.from)};
    if (f.since && f.until && *f.until < *f.since) throw UsageProblem{"kiv: --until is before --since"};
    return f;
}

int show_log(const LogOptions& o) {
    const Filter f = filter_of(o);
    Window window;
    // Without -f every line; with it, only new ones unless -n asks for some before them.
    if (o.tail_text) window.keep = static_cast<std::size_t>(require_number("--tail", *o.tail_text, 0, 1000000000));
    else if (o.follow) window.keep = 0;
    window.backlog.emplace();
    if (common::log_max_setting() == 0) {
        std::cerr << "kiv: the message log is off (VYR_LOG_MAX=0); nothing new is recorded\n";
    }
    const auto root = common::existing_home_root();
    Position at;
    if (root) {
        for (const auto& path : {common::previous_log_path(*root), common::message_log_path(*root)}) {
            if (!readable_or_absent(path)) return 1;
        }
        if (auto older = platform::read_file(common::previous_log_path(*root))) window.take_text(*older);
        window.partial.clear();
        read_new_lines(*root, at, window);
    }
    if (!all_known(f, window)) return 1;
    // What the log held at the start is history: it is shown at once, tied as far as it can be.
    if (!window.flush(f, o.json, true) || !window.print_backlog()) return failed_write_status();
    if (!o.follow) return 0;
    for (;;) {
        if (!window.flush(f, o.json, false)) return failed_write_status();
        std::this_thread::sleep_for(kFollowInterval);
        const auto home = root ? root : common::existing_home_root();
        if (home) read_new_lines(*home, at, window);
    }
}

}  // namespace

RowMessageIds message_ids_of_rows(std::string_view agent) {
    RowMessageIds ids;
    const auto root = common::existing_home_root();
    if (!root) return ids;
    Window window;
    if (auto older = platform::read_file(common::previous_log_path(*root))) window.take_text(*older);
    window.partial.clear();
    if (auto newer = platform::read_file(common::message_log_path(*root))) window.take_text(*newer);
    for (const auto& [key, id] : window.ties.rows) {
        if (key.first == agent) ids[key.second] = id;
    }
    return ids;
}

void add_log_command(CLI::App& app, Action& action) {
    auto o = std::make_shared<LogOptions>();
    auto* command = app.add_subcommand(
        "log",
        "show every message and pulse of this home, oldest first: when, which message (the id kiv send "
        "printed), sender → recipient, and what happened (delivered live, queued and why, taken from the spool, "
        "pulse fired). The log keeps about VYR_LOG_MAX bytes (default 10M, 0 turns it off) and one older file");
    command->add_option("--agent", o->agents,
                        "only lines about messages this agent sent or received (may be given more than once)")
        ->allow_extra_args(false)
        ->type_name("ID");
    command->add_option("--to", o->to, "only messages to this agent, and its pulses (may be given more than once)")
        ->allow_extra_args(false)
        ->type_name("ID");
    command->add_option("--from", o->from, "only messages from this agent, and its pulses (may be given more than once)")
        ->allow_extra_args(false)
        ->type_name("ID");
    command->add_option("--since", o->since,
                        "only lines from this long ago (90s, 10m, 2h, 1d), today, yesterday, a clock time today "
                        "(21:44, 21:44:30) or a time (2026-01-31T09:00, a Unix second)")
        ->type_name("WHEN");
    command->add_option("--until", o->until, "only lines up to this time; the same forms as --since")
        ->type_name("WHEN");
    command->add_option("-n,--tail", o->tail_text,
                        "only the last N lines that match; with -f, the N lines before the new ones")
        ->type_name("N");
    command->add_flag("-f,--follow", o->follow,
                      "print new lines as they are written, until interrupted; starts at the end of the log");
    command->add_flag("--json", o->json,
                      "one JSON object per line: logged_at, logged_time, event (sent, live, queued, taken, fired), "
                      "message (its id), from, agent, outcome, why, row, due_at, due_time, bytes, body, body_cut");
    set_examples(*command,
                 "  kiv log -n 20\n"
                 "  kiv log --to gamma --since 1h          what gamma received in the last hour\n"
                 "  kiv log --from alpha --since yesterday --until 09:00\n"
                 "  kiv log --agent beta --since 21:44\n"
                 "  kiv log -f -n 5\n"
                 "  kiv log --json | jq -r 'select(.message == \"m0123456789a\") | .event'\n");
    command->callback([&action, o] { action = [o] { return show_log(*o); }; });
}

}  // namespace vyr::kiv::cli
