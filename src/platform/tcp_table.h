#pragma once

// GetExtendedTcpTable read whole, for the Windows port-owner and peer-user lookups. Private to
// those implementations.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

namespace vyr::platform::native {

/// The table of the family and kind, or none when the system refuses it. The first buffer is
/// sized for a busy machine: a probe for the size would read the whole table twice, and one read
/// costs tens of milliseconds under Wine. The table may grow between reads; a few tries settle it.
inline std::optional<std::vector<char>> tcp_table(ULONG family, TCP_TABLE_CLASS kind, std::size_t first_bytes) {
    std::vector<char> buffer(first_bytes, 0);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, kind, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        buffer.assign(size + 16 * 1024, 0);
    }
    return std::nullopt;
}

/// Set once a table listed sockets and gave every one of them owner 0: that system (Wine) keeps
/// socket owners to itself, so every later lookup would answer "cannot tell" and is not made.
/// Real Windows names an owner for every row, the system's own sockets included.
inline std::atomic<bool> owners_hidden{false};

/// Notes a table (MIB_TCPTABLE_OWNER_PID or MIB_TCP6TABLE_OWNER_PID) whose rows all have owner 0.
template <typename Table>
void note_hidden_owners(const Table& table) {
    if (table.dwNumEntries == 0) return;
    for (DWORD i = 0; i < table.dwNumEntries; ++i) {
        if (table.table[i].dwOwningPid != 0) return;
    }
    owners_hidden = true;
}

}  // namespace vyr::platform::native
