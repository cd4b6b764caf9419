#pragma once
// The agent info record, kivery/<id>/info.json, and its field types.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/kivery.h"

namespace vyr::common {

/// A process id as a JSON number, or a text such as "BUSY" once the agent stopped listening.
struct PidValue {
    std::variant<std::uint32_t, std::string> value;
    friend bool operator==(const PidValue&, const PidValue&) = default;
};

/// The agent's state, written as its lowercase name.
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

struct InfoJson {
    std::string kiv_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<std::string> project_history;
    // The same start as a Unix second: `started` is wall time with a label that names no zone
    // outside the Pacific, so no reader elsewhere can place it. Written last, under a key that
    // older readers ignore; absent in records of older releases.
    std::optional<std::int64_t> started_at;
    friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

std::string_view perch_state_name(PerchState state);

/// The state named exactly (case-sensitive) by the text, or none.
std::optional<PerchState> perch_state_from_name(std::string_view name);

InfoJson new_info_record(std::string_view id, std::string_view mode, std::uint32_t pid, std::string_view session_id,
                         PerchState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

/// Compact JSON in declaration order; absent optionals and an empty history leave no key.
std::string serialize_info_record(const InfoJson& record);

/// Strict reading: none for a duplicated key, a wrong type, a missing required key, a bad pid or state.
std::optional<InfoJson> parse_info_record(std::string_view text);

/// Writes info.json of the id; failures are fatal stops.
void write_info_record(std::string_view id, const InfoJson& record);

std::optional<InfoJson> read_info_record(std::string_view id);

/// The numeric pid of info.json in the perch folder; none for a text pid or any problem.
std::optional<std::uint32_t> read_info_pid(const Path& perch);

/// Rewrites the record with pid "BUSY"; every failure is ignored.
void mark_info_busy(const Path& info_path);

/// "<unix nanoseconds>-<pid>".
std::string generate_session_id();

}  // namespace vyr::common
