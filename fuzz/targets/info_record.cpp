// info.json, which any process of the user may write: a record is read only when the rules allow
// it, it holds exactly what the text says, and writing it back (as the busy marking does) gives
// compact text that reads back as the same record.
//
// Input: the file's text.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "check.h"
#include "common/types.h"

namespace {

using vyr::common::InfoJson;
using vyr::common::PidValue;
using Json = nlohmann::json;

// The keys of the outermost object, counted by a SAX reader of our own; true when one repeats.
struct TopLevelKeys : nlohmann::json_sax<Json> {
    int depth = 0;
    std::multiset<std::string> keys;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool key(string_t& k) override {
        if (depth == 1) keys.insert(k);
        return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

bool has_repeated_key(std::string_view text) {
    TopLevelKeys sax;
    if (!Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, false)) return false;
    for (const auto& key : sax.keys) {
        if (sax.keys.count(key) > 1) return true;
    }
    return false;
}

bool is_u32(const Json& v) {
    return v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

// What the record must hold, field by field, when the text is readable at all.
void check_fields(const InfoJson& record, const Json& object) {
    VYR_REQUIRE(record.kiv_id == object.at("kiv_id").get<std::string>());
    VYR_REQUIRE(record.started == object.at("started").get<std::string>());
    VYR_REQUIRE(record.mode == object.at("mode").get<std::string>());
    VYR_REQUIRE(record.session_id == object.at("session_id").get<std::string>());
    VYR_REQUIRE(vyr::common::perch_state_name(record.state) == object.at("state").get<std::string>());
    const Json& pid = object.at("pid");
    if (is_u32(pid)) {
        VYR_REQUIRE(record.pid == PidValue{pid.get<std::uint32_t>()});
    } else {
        VYR_REQUIRE(pid.is_string() && record.pid == PidValue{pid.get<std::string>()});
    }
    auto optional_text = [&](const char* key, const std::optional<std::string>& field) {
        if (!object.contains(key) || object[key].is_null()) return VYR_REQUIRE(!field);
        VYR_REQUIRE(object[key].is_string() && field == object[key].get<std::string>());
    };
    optional_text("parent_id", record.parent_id);
    optional_text("agent_id", record.agent_id);
    optional_text("cwd", record.cwd);
    if (!object.contains("parent_pid") || object["parent_pid"].is_null()) {
        VYR_REQUIRE(!record.parent_pid);
    } else {
        VYR_REQUIRE(is_u32(object["parent_pid"]) && record.parent_pid == object["parent_pid"].get<std::uint32_t>());
    }
    if (!object.contains("project_history")) {
        VYR_REQUIRE(record.project_history.empty());
    } else {
        VYR_REQUIRE(object["project_history"].is_array());
        VYR_REQUIRE(record.project_history == object["project_history"].get<std::vector<std::string>>());
    }
}

// Which texts must be refused: anything the rules do not allow, checked without the record type.
bool must_refuse(std::string_view text, const Json& object) {
    if (!vyr::fuzz::reference_valid_utf8(text) || text.substr(0, 3) == "\xEF\xBB\xBF") return true;
    if (object.is_discarded() || !object.is_object() || has_repeated_key(text)) return true;
    for (const char* key : {"kiv_id", "started", "mode", "session_id", "state"}) {
        if (!object.contains(key) || !object[key].is_string()) return true;
    }
    if (!vyr::common::perch_state_from_name(object["state"].get<std::string>())) return true;
    if (!object.contains("pid") || !(is_u32(object["pid"]) || object["pid"].is_string())) return true;
    for (const char* key : {"parent_id", "agent_id", "cwd"}) {
        if (object.contains(key) && !object[key].is_null() && !object[key].is_string()) return true;
    }
    if (object.contains("parent_pid") && !object["parent_pid"].is_null() && !is_u32(object["parent_pid"])) return true;
    if (object.contains("project_history")) {
        const Json& history = object["project_history"];
        if (!history.is_array()) return true;
        for (const auto& name : history) {
            if (!name.is_string()) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = vyr::common::parse_info_record(text);
    const Json object = vyr::fuzz::reference_json<Json>(text);
    VYR_REQUIRE(record.has_value() == !must_refuse(text, object) ||
                (!record && vyr::fuzz::may_refuse_as_too_deep(text)));
    if (!record) return 0;
    check_fields(*record, object);

    // Written back (what the busy marking does): compact, known keys only, and read back the same.
    InfoJson busy = *record;
    busy.pid = PidValue{std::string("BUSY")};
    for (const InfoJson& written : {*record, busy}) {
        const std::string compact = vyr::common::serialize_info_record(written);
        VYR_REQUIRE(compact == nlohmann::ordered_json::parse(compact).dump());
        VYR_REQUIRE(compact.find('\n') == std::string::npos);
        const auto again = vyr::common::parse_info_record(compact);
        VYR_REQUIRE(again && *again == written);
        VYR_REQUIRE(vyr::common::serialize_info_record(*again) == compact);
    }
    return 0;
}
