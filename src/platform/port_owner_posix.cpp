#include "platform/port_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/proc_text.h"

namespace vyr::platform {
namespace {

constexpr std::string_view kListenState = "0A";

template <typename T>
bool parse_hex(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc{} && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address in host order; on every platform we build
// for that is little-endian, so the bytes of a word come out reversed.
bool parse_proc_address(std::string_view text, bool v6, SocketAddress& out) {
    const std::size_t colon = text.find(':');
    const std::size_t words = v6 ? 4 : 1;
    if (colon != words * 8) return false;
    out.v6 = v6;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (!parse_hex(text.substr(w * 8, 8), word)) return false;
        for (int b = 0; b < 4; ++b) out.bytes[w * 4 + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return parse_hex(text.substr(colon + 1), out.port);
}

// Inodes of the listening sockets in one /proc/net table that a connection to the target reaches;
// none when the table cannot be read.
std::optional<std::vector<unsigned long>> listening_inodes(const char* table, bool v6, const SocketAddress& target) {
    const auto text = native::read_proc_text(table);
    if (!text) return std::nullopt;
    std::vector<unsigned long> inodes;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        SocketAddress bound;
        if (state != kListenState || !parse_proc_address(local, v6, bound)) continue;
        if (!listener_reaches(bound, target)) continue;
        unsigned long number = 0;
        if (std::from_chars(inode.data(), inode.data() + inode.size(), number).ec == std::errc{}) inodes.push_back(number);
    }
    return inodes;
}

// The socket inodes among the process's descriptors; none when they cannot be listed.
std::optional<std::set<unsigned long>> socket_inodes_of(std::uint32_t pid, bool& gone) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) {
        gone = errno == ENOENT;
        return std::nullopt;
    }
    std::set<unsigned long> inodes;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64];
        const std::string link = dir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string_view text(target, static_cast<std::size_t>(n));
        constexpr std::string_view prefix = "socket:[";
        if (!text.starts_with(prefix) || !text.ends_with(']')) continue;
        const std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
        unsigned long number = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec == std::errc{}) inodes.insert(number);
    }
    ::closedir(fds);
    return inodes;
}

}  // namespace

PortListener port_listener(std::uint32_t pid, const SocketAddress& address) {
    std::vector<unsigned long> wanted;
    bool any_table = false;
    for (const auto& [table, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
        const auto found = listening_inodes(table, v6, address);
        if (!found) continue;
        any_table = true;
        wanted.insert(wanted.end(), found->begin(), found->end());
    }
    if (!any_table) return PortListener::unknown;
    if (wanted.empty()) return PortListener::nobody;
    bool gone = false;
    const auto held = socket_inodes_of(pid, gone);
    // A process that no longer exists holds nothing; one whose descriptors we may not list is
    // another user's, which the system does not let us confirm either way.
    if (!held) return gone ? PortListener::other_owns : PortListener::unknown;
    for (const unsigned long inode : wanted) {
        if (!held->contains(inode)) return PortListener::other_owns;
    }
    return PortListener::pid_owns;
}

}  // namespace vyr::platform
