/*
 * Turns spool rows the caller has already read into text or a JSON array, keeping their order.
 * Both forms look each row up in the same id map, and neither marks a row as delivered.
 */
#include "kiv/peek.h"

#include "common/clock.h"
#include "common/human_time.h"

namespace vyr::kiv {
namespace {

// The pointer refers to the string inside the map, so it holds only while that map and entry live.
// Null means the row has no known id.
const std::string* message_id_of(const RowMessageIds& ids, std::int64_t row) {
    const auto it = ids.find(row);
    return it == ids.end() ? nullptr : &it->second;
}

}  // namespace

std::string render_peek(const std::vector<common::SpoolRow>& rows, std::int64_t now, const RowMessageIds& ids) {
    std::string out;
    for (const auto& row : rows) {
        out += "#" + std::to_string(row.id);
        if (const auto* id = message_id_of(ids, row.id)) out += " " + *id;
        // An empty sender becomes "-" only in this text; peek_json passes the empty string on
        // unchanged.
        out += " from " + (row.from_id.empty() ? std::string("-") : row.from_id) + " at " +
               common::local_iso_time(row.created_at) + " (" + common::relative_time(row.created_at, now) + ")\n";
        out += row.body;
        out += "\n\n";
    }
    return out;
}

nlohmann::ordered_json peek_json(const std::vector<common::SpoolRow>& rows, const RowMessageIds& ids) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
        const std::string local = common::local_iso_time(row.created_at);
        const auto* id = message_id_of(ids, row.id);
        list.push_back({{"id", row.id},
                        {"message", id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr)},
                        {"from", row.from_id},
                        {"body", row.body},
                        {"created_at", row.created_at},
                        {"created_time", local},
                        {"created", local}});
    }
    return list;
}

}  // namespace vyr::kiv
