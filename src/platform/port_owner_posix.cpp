#include "platform/port_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/proc_text.h"
#include "platform/sock_diag.h"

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

// Inodes of the listening sockets of one family that a connection to the target reaches, from the
// kernel's socket diagnostics with the state filtered in the kernel: a few entries, however many
// connections the machine holds (the /proc tables list every one, time-wait included, so reading
// them costs a sender milliseconds on a busy machine). None when the interface does not answer.
std::optional<std::vector<unsigned long>> listening_inodes_by_diag(int family, const SocketAddress& target) {
    const int fd = native::send_diag_request(native::tcp_diag_request(family, 1u << TCP_LISTEN, true));
    if (fd < 0) return std::nullopt;
    std::vector<unsigned long> inodes;
    alignas(nlmsghdr) char reply[16384];
    for (;;) {
        ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, static_cast<unsigned>(n));
             header = NLMSG_NEXT(header, n)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                ::close(fd);
                return inodes;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                ::close(fd);
                return std::nullopt;  // an error answer, or one we do not understand
            }
            inet_diag_msg entry;
            std::memcpy(&entry, NLMSG_DATA(header), sizeof entry);
            SocketAddress bound;
            bound.v6 = family == AF_INET6;
            std::memcpy(bound.bytes, entry.id.idiag_src, bound.v6 ? 16 : 4);
            bound.port = ntohs(entry.id.idiag_sport);
            if (listener_reaches(bound, target)) inodes.push_back(entry.idiag_inode);
        }
    }
    ::close(fd);
    return std::nullopt;  // the dump ended without its closing message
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

// Listening sockets last found among a process's descriptors. A socket's inode number names that
// one socket while it is open (the numbers come from a counter that takes billions of new files to
// wrap), and only a process it was handed to (a child, a descriptor passed on) can hold it besides
// its maker: a socket that listens again at the address, found held by the process a moment ago,
// is still held by it or by a process it chose. Listing the descriptors was the costliest part of
// the look (a link read per descriptor), and a bridge looks before every message it hands over.
class HeldListeners {
public:
    bool vouches(std::uint32_t pid, const std::vector<unsigned long>& wanted) {
        std::lock_guard lock(mutex_);
        const auto found = seen_.find(pid);
        if (found == seen_.end() || std::chrono::steady_clock::now() - found->second.at > kTrusted) return false;
        return std::ranges::all_of(wanted, [&](unsigned long inode) { return found->second.inodes.contains(inode); });
    }

    void remember(std::uint32_t pid, const std::vector<unsigned long>& held) {
        std::lock_guard lock(mutex_);
        if (seen_.size() >= kMostProcesses) seen_.clear();
        seen_[pid] = {std::set<unsigned long>(held.begin(), held.end()), std::chrono::steady_clock::now()};
    }

private:
    static constexpr auto kTrusted = std::chrono::seconds(10);
    static constexpr std::size_t kMostProcesses = 1024;
    struct Seen {
        std::set<unsigned long> inodes;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex_;
    std::map<std::uint32_t, Seen> seen_;
};

HeldListeners held_listeners;

}  // namespace

PortListener port_listener(std::uint32_t pid, const SocketAddress& address) {
    std::vector<unsigned long> wanted;
    bool any_table = false;
    const struct {
        int family;
        const char* table;
        bool v6;
    } sources[] = {{AF_INET, "/proc/net/tcp", false}, {AF_INET6, "/proc/net/tcp6", true}};
    for (const auto& source : sources) {
        auto found = listening_inodes_by_diag(source.family, address);
        if (!found) found = listening_inodes(source.table, source.v6, address);
        if (!found) continue;
        any_table = true;
        wanted.insert(wanted.end(), found->begin(), found->end());
    }
    if (!any_table) return PortListener::unknown;
    if (wanted.empty()) return PortListener::nobody;
    if (held_listeners.vouches(pid, wanted)) return PortListener::pid_owns;
    bool gone = false;
    const auto held = socket_inodes_of(pid, gone);
    // A process that no longer exists holds nothing; one whose descriptors we may not list is
    // another user's, which the system does not let us confirm either way.
    if (!held) return gone ? PortListener::other_owns : PortListener::unknown;
    for (const unsigned long inode : wanted) {
        if (!held->contains(inode)) return PortListener::other_owns;
    }
    held_listeners.remember(pid, wanted);
    return PortListener::pid_owns;
}

}  // namespace vyr::platform
