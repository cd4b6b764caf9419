/*
 * Finds out from the Windows TCP listener tables whether a process owns the listeners that a
 * connection to an address would reach. Each row is turned into a SocketAddress, filtered by
 * listener_reaches and folded by weigh into one running verdict. That verdict carries over from
 * the IPv4 table to the IPv6 one, which is read only while no matching listener has been found.
 */
#include "platform/port_owner.h"

#include "platform/tcp_table.h"

#include <cstring>
#include <vector>

namespace vyr::platform {
namespace {

constexpr std::size_t kFirstTableBytes = 64 * 1024;

SocketAddress v4_address(DWORD network_order_address, DWORD port) {
    SocketAddress address;
    std::memcpy(address.bytes, &network_order_address, 4);
    // The port sits in network order in the low 16 bits, hence the cast before the swap: on a
    // little-endian machine 8080 (0x1F90) arrives as 0x901F.
    address.port = ntohs(static_cast<u_short>(port));
    return address;
}

SocketAddress v6_address(const UCHAR* bytes, DWORD port) {
    SocketAddress address;
    address.v6 = true;
    std::memcpy(address.bytes, bytes, 16);
    address.port = ntohs(static_cast<u_short>(port));
    return address;
}

// Folds one listening row into the verdict; an owner of 0 means the system keeps it to itself.
void weigh(PortListener& verdict, DWORD owner, std::uint32_t pid) {
    // A foreign owner is final, whatever rows follow. A hidden owner turns nobody or pid_owns into
    // unknown, and a later row of pid's own does not lift that, so pid_owns means that every
    // matching row belonged to pid.
    if (verdict == PortListener::other_owns) return;
    if (owner == 0) verdict = PortListener::unknown;
    else if (owner != pid) verdict = PortListener::other_owns;
    else if (verdict == PortListener::nobody) verdict = PortListener::pid_owns;
}

}  // namespace

PortListener port_listener(std::uint32_t pid, const SocketAddress& address) {
    if (native::owners_hidden) return PortListener::unknown;
    PortListener verdict = PortListener::nobody;
    bool any_table = false;
    if (!address.v6) {
        if (const auto v4 = native::tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER, kFirstTableBytes)) {
            any_table = true;
            const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
            native::note_hidden_owners(*table);
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                const auto& row = table->table[i];
                if (listener_reaches(v4_address(row.dwLocalAddr, row.dwLocalPort), address)) weigh(verdict, row.dwOwningPid, pid);
            }
        }
    }
    // An IPv4 port already held needs no second table: nothing else can listen on exactly it.
    if (verdict == PortListener::nobody) {
        if (const auto v6 = native::tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER, kFirstTableBytes)) {
            any_table = true;
            const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
            native::note_hidden_owners(*table);
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                const auto& row = table->table[i];
                if (listener_reaches(v6_address(row.ucLocalAddr, row.dwLocalPort), address)) weigh(verdict, row.dwOwningPid, pid);
            }
        }
    }
    // Without a single readable table, an untouched verdict of nobody would claim a free port on
    // no evidence.
    return any_table ? verdict : PortListener::unknown;
}

}  // namespace vyr::platform
