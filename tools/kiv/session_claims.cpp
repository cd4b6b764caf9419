#include "session_claims.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/agent_id.h"
#include "common/json_text.h"
#include "common/new_agent_id.h"
#include "kiv/agents.h"
#include "kiv/new_alarm.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vyr::kiv::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kLongestDerivedId = 64;
// Two sessions starting at once both wait here; a claim takes a few file reads.
constexpr std::chrono::milliseconds kClaimLockWait{10'000};

common::Path claims_folder() { return common::kivery_dir() / ".sessions"; }

// The host's session ids are UUIDs; anything else is spelled out byte by byte, so that no id can
// name another file or folder.
common::Path claim_path(std::string_view session_id) {
    std::string name;
    for (const unsigned char c : session_id) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            name += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 15];
        }
    }
    return claims_folder() / platform::path_from_utf8(name + ".json");
}

std::optional<SessionClaim> parse_claim(std::string_view text) {
    const auto json = common::parse_json_text(text);
    if (!json || !json->is_object()) return std::nullopt;
    try {
        SessionClaim claim;
        claim.session_id = json->at("session_id").get<std::string>();
        claim.agent = json->at("agent").get<std::string>();
        claim.project = json->value("project", "");
        claim.host_pid = json->value("host_pid", std::uint32_t{0});
        claim.claimed_at = json->value("claimed_at", std::int64_t{0});
        claim.ended = json->value("ended", false);
        return claim;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::optional<SessionClaim> read_claim(const common::Path& path) {
    const auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    return parse_claim(*text);
}

// Written aside and renamed over the old claim, so that a reader never sees half of one.
void write_claim(const SessionClaim& claim) {
    const Json json{{"session_id", claim.session_id}, {"agent", claim.agent},       {"project", claim.project},
                    {"host_pid", claim.host_pid},     {"claimed_at", claim.claimed_at}, {"ended", claim.ended}};
    const auto path = claim_path(claim.session_id);
    auto aside = path;
    aside += ".tmp";
    if (const auto written = platform::write_file(aside, json.dump() + "\n"); !written) {
        throw std::runtime_error("cannot write " + platform::path_to_utf8(aside) + ": " + written.error().message);
    }
    if (const auto renamed = platform::rename_replacing(aside, path); !renamed) {
        throw std::runtime_error("cannot write " + platform::path_to_utf8(path) + ": " + renamed.error().message);
    }
}

std::vector<std::pair<common::Path, SessionClaim>> every_claim_with_path() {
    std::vector<std::pair<common::Path, SessionClaim>> claims;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(claims_folder(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        if (auto claim = read_claim(it->path())) claims.emplace_back(it->path(), std::move(*claim));
    }
    return claims;
}

std::vector<SessionClaim> every_claim() {
    std::vector<SessionClaim> claims;
    for (auto& [path, claim] : every_claim_with_path()) claims.push_back(std::move(claim));
    return claims;
}

// Ids compared without letter case: where file names ignore it, Api and api are one agent, and a
// project named API beside one named api must not share it anywhere.
std::string folded(std::string_view id) {
    std::string out(id);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool claim_is_live(const SessionClaim& claim) {
    return !claim.ended && claim.host_pid != 0 && platform::process_alive(claim.host_pid);
}

// One file per session ever started would pile up: a claim that nobody holds and that no session
// resumed for a month goes (a session resumed later is named by the rule again).
constexpr std::int64_t kForgottenClaimSeconds = 30LL * 24 * 3600;

void drop_forgotten_claims() {
    const auto now = now_secs();
    for (const auto& [path, claim] : every_claim_with_path()) {
        if (now - claim.claimed_at > kForgottenClaimSeconds && !claim_is_live(claim)) (void)platform::remove_file(path);
    }
}

// The ids that sessions other than `session_id` hold now: live claims, and loops that run for
// another session (or for none: an agent someone started by hand).
std::set<std::string> ids_held_by_others(const std::string& session_id) {
    std::set<std::string> held;
    for (const auto& claim : every_claim()) {
        if (claim.session_id != session_id && claim_is_live(claim)) held.insert(folded(claim.agent));
    }
    for (const auto& agent : list_agents()) {
        if (agent.state == AgentState::gone) continue;
        if (agent.session_id && *agent.session_id == session_id) continue;
        held.insert(folded(agent.id));
    }
    return held;
}

platform::FileLock take_claims_lock() {
    const auto folder = claims_folder();
    if (const auto ec = common::create_folders(folder)) {
        throw std::runtime_error("cannot create " + platform::path_to_utf8(folder) + ": " + ec.message());
    }
    auto lock = platform::lock_file(folder / ".lock", kClaimLockWait);
    if (!lock) throw std::runtime_error("cannot lock the session claims: " + lock.error().message);
    return std::move(*lock);
}

std::string numbered(const std::string& base, int n) {
    if (n == 1) return base;
    std::string suffix = "-" + std::to_string(n);
    std::string stem = base.substr(0, common::kNewAgentIdMaxBytes - suffix.size());
    return stem + suffix;
}

}  // namespace

std::string agent_id_from_name(std::string_view name) {
    std::string id;
    bool gap = false;
    for (const unsigned char c : name) {
        // Bytes of other scripts are kept whole: a name in Cyrillic stays readable.
        const bool kept = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c >= 0x80;
        if (!kept) {
            gap = true;
            continue;
        }
        if (gap && !id.empty()) id += '-';
        gap = false;
        id += static_cast<char>(c);
    }
    const auto first = id.find_first_not_of("-.");
    id = first == std::string::npos ? std::string() : id.substr(first);
    if (id.size() > kLongestDerivedId) {
        id.resize(kLongestDerivedId);
        // Never cut a character of another script in two.
        while (!id.empty() && (static_cast<unsigned char>(id.back()) & 0xC0) == 0x80) id.pop_back();
        if (!id.empty() && static_cast<unsigned char>(id.back()) >= 0xC0) id.pop_back();
    }
    while (!id.empty() && (id.back() == '.' || id.back() == ' ')) id.pop_back();
    if (id.empty() || common::agent_id_problem(id) || common::new_agent_id_problem(id)) return "agent";
    return id;
}

std::string claim_agent(const std::string& session_id, const common::Path& project, const std::string& base,
                        std::uint32_t host_pid) {
    const auto lock = take_claims_lock();
    drop_forgotten_claims();
    const auto held = ids_held_by_others(session_id);
    auto claim = read_claim(claim_path(session_id));
    std::string agent;
    if (claim && !held.contains(folded(claim->agent))) {
        agent = claim->agent;
    } else {
        for (int n = 1;; ++n) {
            agent = numbered(base, n);
            if (!held.contains(folded(agent))) break;
        }
    }
    write_claim(SessionClaim{session_id, agent, platform::path_to_utf8(project), host_pid, now_secs(), false});
    return agent;
}

std::optional<SessionClaim> claim_of_session(const std::string& session_id) {
    return read_claim(claim_path(session_id));
}

std::optional<SessionClaim> newest_claim_of_host(std::uint32_t host_pid) {
    std::optional<SessionClaim> newest;
    for (auto& claim : every_claim()) {
        if (claim.ended || claim.host_pid != host_pid) continue;
        if (!newest || claim.claimed_at >= newest->claimed_at) newest = std::move(claim);
    }
    return newest;
}

bool end_claim(const std::string& session_id) {
    const auto lock = take_claims_lock();
    auto claim = read_claim(claim_path(session_id));
    if (!claim) return false;
    claim->ended = true;
    write_claim(*claim);
    return true;
}

}  // namespace vyr::kiv::cli
