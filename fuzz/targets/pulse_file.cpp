// The pulse file, which any process of the user may write: no entry read from it breaks the
// reading rules, writing the entries and reading them back is stable and gives the agreed layout,
// and add_pulse keeps every element of a foreign file while it appends, or refuses text that does
// not parse and leaves it as it is.
//
// Input: the file's text.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"

namespace {

using vyr::kiv::PulseEntry;
using Json = nlohmann::json;

constexpr std::string_view kAgent = "fuzz";

// --- the rules, written out a second time ---------------------------------------------------------

// An integer written in plain decimal that fits 64 signed bits; fractions, exponents and numbers
// beyond the range come back from the parser as something else.
std::optional<std::int64_t> plain_integer(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const std::string text = value.dump();
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::vector<PulseEntry> reference_entries(std::string_view text) {
    std::vector<PulseEntry> entries;
    if (!vyr::fuzz::reference_valid_utf8(text) || text.substr(0, 3) == "\xEF\xBB\xBF") return entries;
    const Json list = vyr::fuzz::reference_json<Json>(text);
    if (list.is_discarded() || !list.is_array()) return entries;
    for (const auto& element : list) {
        if (!element.is_object() || !element.contains("epoch") || !element.contains("message")) continue;
        const auto epoch = plain_integer(element["epoch"]);
        if (!epoch || !element["message"].is_string()) continue;
        entries.push_back(PulseEntry{element["message"].get<std::string>(), *epoch});
    }
    return entries;
}

std::string reference_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += hex[u >> 4];
                    out += hex[u & 15];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string reference_render(const std::vector<PulseEntry>& entries) {
    if (entries.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += "  {\n    \"epoch\": " + std::to_string(entries[i].epoch) + ",\n    \"message\": " +
               reference_string(entries[i].message) + "\n  }";
        out += i + 1 < entries.size() ? ",\n" : "\n";
    }
    return out + "]";
}

// --- add_pulse over a foreign file ----------------------------------------------------------------

std::string read_back(const std::filesystem::path& path) {
    auto text = vyr::platform::read_file(path);
    VYR_REQUIRE(text.has_value());
    return *text;
}

void check_add_pulse(std::string_view text, std::int64_t epoch) {
    const auto path = vyr::kiv::pulse_file_path(kAgent);
    VYR_REQUIRE(vyr::platform::write_file(path, text).has_value());
    const auto appended = vyr::kiv::add_pulse(kAgent, epoch, "woken");
    const Json before = vyr::fuzz::reference_json<Json>(text);
    const bool parses = !before.is_discarded() && before.is_array() && text.substr(0, 3) != "\xEF\xBB\xBF";
    if (!appended) {
        // Text that does not parse is refused and left as it was, byte for byte.
        VYR_REQUIRE(appended.error().code == vyr::kiv::kPulseFileUnparsable);
        VYR_REQUIRE(!parses || vyr::fuzz::may_refuse_as_too_deep(text));
        VYR_REQUIRE(read_back(path) == text);
        return;
    }
    VYR_REQUIRE(parses);
    const std::string after = read_back(path);
    const Json list = Json::parse(after, nullptr, false);
    VYR_REQUIRE(!list.is_discarded() && list.is_array() && !list.empty());
    const Json& kept = before;
    VYR_REQUIRE(list.size() == kept.size() + 1);
    for (std::size_t i = 0; i < kept.size(); ++i) VYR_REQUIRE(list[i] == kept[i]);
    const Json& added = list.back();
    // A serial unless the file's highest one already is the largest there is.
    const bool numbered = appended->serial.has_value();
    VYR_REQUIRE(added.size() == (numbered ? 4u : 3u) && added["epoch"] == epoch && added["message"] == "woken" &&
                added["purpose"] == "woken" && (!numbered || added["serial"] == *appended->serial));
    const auto entries = vyr::kiv::parse_pulse_file(after);
    VYR_REQUIRE(!entries.empty() && entries.back() == *appended && entries.back().message == "woken" &&
                entries.back().epoch == epoch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A home of our own, in memory where the machine has it, so the writers' flushes cost nothing.
    std::string home = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    home += "/vyr-fuzz-pulse-" + std::to_string(getpid());
    std::filesystem::create_directories(home);
    setenv("VYR_HOME", home.c_str(), 1);
    static const std::string removed_at_exit = home;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(removed_at_exit, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = vyr::kiv::parse_pulse_file(text);
    VYR_REQUIRE(entries == reference_entries(text) ||
                (entries.empty() && vyr::fuzz::may_refuse_as_too_deep(text)));
    for (const auto& entry : entries) VYR_REQUIRE(vyr::fuzz::reference_valid_utf8(entry.message));

    const std::string rendered = vyr::kiv::render_pulse_file(entries);
    VYR_REQUIRE(rendered == reference_render(entries));
    VYR_REQUIRE(vyr::kiv::parse_pulse_file(rendered) == entries);

    check_add_pulse(text, static_cast<std::int64_t>(size) - 1000);
    return 0;
}
