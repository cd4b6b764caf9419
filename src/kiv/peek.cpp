#include "kiv/peek.h"

#include "common/clock.h"
#include "common/human_time.h"

namespace vyr::kiv {

std::string render_peek(const std::vector<common::SpoolRow>& rows, std::int64_t now) {
    std::string out;
    for (const auto& row : rows) {
        out += "#" + std::to_string(row.id) + " from " + (row.from_id.empty() ? "-" : row.from_id) + " at " +
               common::local_iso_time(row.created_at) + " (" + common::relative_time(row.created_at, now) + ")\n";
        out += row.body;
        out += "\n\n";
    }
    return out;
}

nlohmann::ordered_json peek_json(const std::vector<common::SpoolRow>& rows) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
        const std::string local = common::local_iso_time(row.created_at);
        list.push_back({{"id", row.id},
                        {"from", row.from_id},
                        {"body", row.body},
                        {"created_at", row.created_at},
                        {"created_time", local},
                        {"created", local}});
    }
    return list;
}

}  // namespace vyr::kiv
