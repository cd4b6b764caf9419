/*
 * Checks agent ids, addresses and numbers given on the command line, and formats what commands
 * print. A refused argument throws UsageProblem, so a caller that gets a value back can use it
 * without testing it again. An id passes two gates in order: the general id rule, then the tighter
 * rule for ids this home does not store. JSON output goes through the same flushed stdout write as
 * plain text, and a failed write becomes exit code 1.
 */
#include "cli.h"

#include <charconv>
#include <cstdio>

#include "common/agent_id.h"
#include "common/new_agent_id.h"
#include "common/clock.h"
#include "common/census.h"
#include "common/home_lookup.h"
#include "common/kivery.h"
#include "fleet/fleet_names.h"
#include "fleet/fleet_store.h"

namespace vyr::kiv::cli {

namespace {

[[noreturn]] void refuse_id(std::string_view id, std::string_view problem) {
    throw UsageProblem{"kiv: invalid agent id \"" + common::shown_id(id) + "\": " + std::string(problem)};
}

// Only an id this home does not store yet is held to the tighter rule, so nothing already stored
// becomes unreachable by a command.
void require_known_or_new_id(std::string_view id, std::string_view stored) {
    // Looks up the stored form, while the checks and messages below use the id as typed.
    if (common::agent_stored_here(stored)) return;
    if (auto problem = common::new_agent_id_problem(id)) {
        std::string why = "this home has no agent by that name, and " + *problem;
        // The '@' test comes first, so an id holding both '@' and ',' gets only the address hint.
        if (id.find('@') != std::string_view::npos) why += " (an address id@node needs a home that has joined a fleet)";
        else if (id.find(',') != std::string_view::npos) why += " (name one agent per command)";
        refuse_id(id, why);
    }
}

}  // namespace

void require_agent_id(std::string_view id) {
    if (auto problem = common::agent_id_problem(id)) refuse_id(id, *problem);
    require_known_or_new_id(id, common::stored_agent_id(id));
}

std::string agent_id_argument(std::string_view id) {
    if (auto problem = common::agent_id_problem(id)) refuse_id(id, *problem);
    std::string stored = common::stored_agent_id(id);
    require_known_or_new_id(id, stored);
    return stored;
}

std::string recipient_argument(std::string_view address) {
    // An address passes unchanged only when it is valid as a whole and this home has joined a
    // fleet. Otherwise beta@desktop is judged as a local id.
    if (const auto split = fleet::split_node_address(address); split && !common::agent_id_problem(address)) {
        const auto root = common::existing_home_root();
        if (root && fleet::fleet_joined(*root / "kivery")) return std::string(address);
    }
    return agent_id_argument(address);
}

std::int64_t require_number(std::string_view option, std::string_view text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so "12x" parses as 12 and only
    // the end test refuses it. Empty text and overflow are caught by ec.
    if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        throw UsageProblem{"kiv: " + std::string(option) + " must be a whole number from " + std::to_string(low) +
                           " to " + std::to_string(high) + ", not \"" + common::shown_id(text) + "\""};
    }
    return value;
}

bool write_out(std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // Flushes even after a short write; buffered text may fail only here, for example on a full
    // disk.
    return std::fflush(stdout) == 0 && written;
}

int write_json(const nlohmann::ordered_json& value) {
    // Bodies and ids written by other programs may hold bytes that are not UTF-8.
    const std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    return write_out(text) ? 0 : 1;
}

void put_time(nlohmann::ordered_json& object, std::string_view stem, std::optional<std::int64_t> unix_seconds) {
    const std::string key(stem);
    // Both keys are written even without a time, as null: stem "started" gives started_at and
    // started_time.
    object[key + "_at"] = unix_seconds ? nlohmann::ordered_json(*unix_seconds) : nlohmann::ordered_json(nullptr);
    object[key + "_time"] =
        unix_seconds ? nlohmann::ordered_json(common::local_iso_time(*unix_seconds)) : nlohmann::ordered_json(nullptr);
}

std::string one_line(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string no_such_agent_line(std::string_view id) {
    return "kiv: no agent " + one_line(id) + " in this home (kiv agents lists them)";
}

void set_examples(CLI::App& command, std::string_view examples) {
    command.footer("\nExamples:\n" + std::string(examples));
}

}  // namespace vyr::kiv::cli
