/*
 * Takes one copy of the system's TCP table and answers all connections from it. peer_owner_pid
 * finds the row whose ends are ours swapped, token_user_of reads the user of the owning process,
 * and compare_with_ours matches that user's SID with our own. Results start as unknown, and one
 * connection's failure leaves the other answers alone. IPv6 connections stay unknown, because only
 * the IPv4 table is read.
 */
#include "platform/peer_user.h"

#include "platform/tcp_table.h"

#include <memory>
#include <optional>
#include <vector>

namespace vyr::platform {
namespace {

constexpr std::size_t kFirstTableBytes = 256 * 1024;

struct Ends {
    sockaddr_in local{};
    sockaddr_in peer{};
};

std::optional<Ends> ends_of(const Socket& connection) {
    const SOCKET handle = static_cast<SOCKET>(connection.native);
    sockaddr_storage local{}, peer{};
    int len = sizeof local;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    len = sizeof peer;
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) return std::nullopt;
    return Ends{reinterpret_cast<const sockaddr_in&>(local), reinterpret_cast<const sockaddr_in&>(peer)};
}

// The owner pid of the row whose local end is the peer and whose remote end is us; 0 when the
// table does not list it. Wine lists every owner as 0.
DWORD peer_owner_pid(const MIB_TCPTABLE_OWNER_PID& table, const Ends& ends) {
    for (DWORD i = 0; i < table.dwNumEntries; ++i) {
        const auto& row = table.table[i];
        // The table holds a port in network byte order in the low 16 bits of a DWORD, so the cast
        // drops the upper half and the result compares directly with sin_port.
        if (row.dwLocalAddr == ends.peer.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == ends.peer.sin_port &&
            row.dwRemoteAddr == ends.local.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == ends.local.sin_port) {
            return row.dwOwningPid;
        }
    }
    return 0;
}

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The TOKEN_USER of the process's token; empty when it cannot be read.
std::vector<char> token_user_of(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    const UniqueHandle owned(token);
    DWORD size = 0;
    // This call has no buffer and is expected to fail; it only reports the size needed, which
    // varies with the length of the SID.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<char> info(size);
    if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) return {};
    return info;
}

PeerUser compare_with_ours(DWORD pid, const std::vector<char>& ours) {
    // Pid 0 means no matching row or an owner the system does not tell, so there is no process to
    // open.
    if (pid == 0 || ours.empty()) return PeerUser::unknown;
    // Windows may refuse to open another user's process; that gives unknown, not other.
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return PeerUser::unknown;
    const auto theirs = token_user_of(process.get());
    if (theirs.empty()) return PeerUser::unknown;
    // Both SID pointers lead into the token buffers, so theirs and ours must stay alive until
    // EqualSid returns.
    const PSID their_sid = reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid;
    const PSID our_sid = reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid;
    return EqualSid(their_sid, our_sid) ? PeerUser::same : PeerUser::other;
}

}  // namespace

std::vector<PeerUser> peer_users(std::span<const Socket* const> connections) {
    std::vector<PeerUser> users(connections.size(), PeerUser::unknown);
    if (connections.empty() || native::owners_hidden) return users;
    const auto table = native::tcp_table(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, kFirstTableBytes);
    if (!table) return users;
    const auto& rows = *reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    native::note_hidden_owners(rows);
    // Read once for the whole batch; if it comes back empty, compare_with_ours answers unknown for
    // each connection.
    const auto ours = token_user_of(GetCurrentProcess());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (const auto ends = ends_of(*connections[i])) users[i] = compare_with_ours(peer_owner_pid(rows, *ends), ours);
    }
    return users;
}

}  // namespace vyr::platform
