// The cookies that stand for pointer-sized values in the 32-bit fields of
// the multimedia records: one table per process, keyed both ways, so that a
// value stored twice gets the same cookie and a table grows only with the
// distinct values a process stores.
#include "winmm_internal.h"

#include <mmsystem.h>

#include <map>
#include <mutex>
#include <unordered_map>

namespace winmm {
namespace {

// Cookies start high so that a small number stored by mistake in a cookie
// field is not taken for one.
constexpr DWORD kFirstCookie = 0x40000000;

struct ProcessCookies {
    std::unordered_map<ULONG_PTR, DWORD> byValue;
    std::unordered_map<DWORD, ULONG_PTR> byCookie;
    DWORD next = kFirstCookie;
};

std::mutex g_lock;
std::map<DWORD, ProcessCookies> g_processes;

} // namespace

DWORD WINAPI CookieOfValue(ULONG_PTR value) {
    if (value == 0)
        return 0;
    const DWORD processId = GetCurrentProcessId();
    std::lock_guard guard(g_lock);
    ProcessCookies& table = g_processes[processId];
    if (auto found = table.byValue.find(value); found != table.byValue.end())
        return found->second;
    DWORD cookie = table.next;
    while (cookie == 0 || table.byCookie.contains(cookie))
        ++cookie;
    table.next = cookie + 1;
    table.byValue.emplace(value, cookie);
    table.byCookie.emplace(cookie, value);
    return cookie;
}

ULONG_PTR WINAPI ValueOfCookie(DWORD cookie) {
    if (cookie == 0)
        return 0;
    const DWORD processId = GetCurrentProcessId();
    std::lock_guard guard(g_lock);
    auto process = g_processes.find(processId);
    if (process == g_processes.end())
        return 0;
    auto found = process->second.byCookie.find(cookie);
    return found == process->second.byCookie.end() ? 0 : found->second;
}

void ForgetProcessCookies(std::uint32_t processId) {
    std::lock_guard guard(g_lock);
    g_processes.erase(processId);
}

void ForgetAllCookies() {
    std::lock_guard guard(g_lock);
    g_processes.clear();
}

} // namespace winmm
