#pragma once
// Which agent each session of the coding host is. A session claims its agent id when it starts
// (its SessionStart hook, or its monitor when the host told it the session's id) and keeps it
// when it resumes or compacts; the claims live in kivery/.sessions, one file per host session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/kivery.h"

namespace vyr::kiv::cli {

/// One host session's claim on an agent id.
struct SessionClaim {
    std::string session_id;
    std::string agent;
    std::string project;         // the session's working folder, as the host gave it
    std::uint32_t host_pid = 0;  // the host process that ran the claiming hook; 0 when unknown
    std::int64_t claimed_at = 0;
    bool ended = false;  // the session ended through its hook: the id is free for others
};

/// The id a folder name gives: its letters, digits, '-', '_' and '.', every other run of
/// characters one '-', no leading '-' or '.', at most 64 bytes; "agent" when nothing is left.
std::string agent_id_from_name(std::string_view name);

/// The agent of host session `session_id`, chosen and recorded under the claims' lock: the id it
/// claimed before, unless another live session or a running loop of another session holds it now;
/// else `base`, `base-2`, `base-3`, ... the first that no other live session claims and no loop of
/// another session runs. A claim counts as live while its host process lives and it has not ended.
std::string claim_agent(const std::string& session_id, const common::Path& project, const std::string& base,
                        std::uint32_t host_pid);

/// The claim of a host session, or none.
std::optional<SessionClaim> claim_of_session(const std::string& session_id);

/// The newest claim not ended that was made under the host process `host_pid`, or none.
std::optional<SessionClaim> newest_claim_of_host(std::uint32_t host_pid);

/// Marks the session's claim ended; false when it has none.
bool end_claim(const std::string& session_id);

}  // namespace vyr::kiv::cli
