#include "platform/peer_user.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>
#include <optional>
#include <vector>

namespace vyr::platform {
namespace {

// The owner pid of the connection whose local end is the peer and whose remote end is us;
// none when the table does not list it. Wine lists every owner as 0.
std::optional<DWORD> peer_owner_pid(const sockaddr_in& local, const sockaddr_in& peer) {
    std::vector<char> buffer(sizeof(DWORD), 0);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            buffer.assign(size + 1024, 0);
            continue;
        }
        if (rc != NO_ERROR) return std::nullopt;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (row.dwLocalAddr == peer.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
                row.dwRemoteAddr == local.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == local.sin_port) {
                return row.dwOwningPid;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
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
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<char> info(size);
    if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) return {};
    return info;
}

PeerUser compare_with_ours(DWORD pid) {
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return PeerUser::unknown;
    const auto theirs = token_user_of(process.get());
    const auto ours = token_user_of(GetCurrentProcess());
    if (theirs.empty() || ours.empty()) return PeerUser::unknown;
    const PSID their_sid = reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid;
    const PSID our_sid = reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid;
    return EqualSid(their_sid, our_sid) ? PeerUser::same : PeerUser::other;
}

}  // namespace

PeerUser peer_user(const Socket& connection) {
    const SOCKET handle = static_cast<SOCKET>(connection.native);
    sockaddr_storage local{}, peer{};
    int len = sizeof local;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&local), &len) != 0) return PeerUser::unknown;
    len = sizeof peer;
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return PeerUser::unknown;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) return PeerUser::unknown;
    const auto pid = peer_owner_pid(reinterpret_cast<const sockaddr_in&>(local), reinterpret_cast<const sockaddr_in&>(peer));
    if (!pid || *pid == 0) return PeerUser::unknown;
    return compare_with_ours(*pid);
}

}  // namespace vyr::platform
