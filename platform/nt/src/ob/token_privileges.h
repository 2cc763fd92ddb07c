// The privileges of a token: which an account holds, which are enabled.
// A privilege is named by its LUID's low part (the well-known values of the
// system: 2 .. 35).
#pragma once

#include <nt/ob.h>

namespace ob {

constexpr ULONG kFirstPrivilege = 2;
constexpr ULONG kLastPrivilege = 35;
constexpr ULONG kShutdownPrivilege = 19;
constexpr ULONG kChangeNotifyPrivilege = 23;
constexpr ULONG kUndockPrivilege = 25;

constexpr ULONG64 PrivilegeBit(ULONG privilege) {
    return ULONG64{1} << privilege;
}
constexpr ULONG64 kAllPrivileges = ((ULONG64{1} << (kLastPrivilege + 1)) - 1) & ~((ULONG64{1} << kFirstPrivilege) - 1);

// Enables or disables a privilege the token's account holds; false (nothing
// changed) for one it does not hold or an unknown one. *wasEnabled receives
// the state before.
bool SetTokenPrivilege(PACCESS_TOKEN token, ULONG privilege, bool enable, bool* wasEnabled);
bool TokenPrivilegeEnabled(PACCESS_TOKEN token, ULONG privilege);

} // namespace ob
