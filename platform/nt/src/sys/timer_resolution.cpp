// Timer resolutions asked for by user processes: each request goes to the
// kernel's timer resolution and is remembered for its process, so that a
// process gives back only what it asked for and what it still holds when
// it ends is given back for it.
#include "syscall_internal.h"

#include <nt/ex.h>
#include <ntemu/kernel.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace ntemu::sys {
namespace {

constexpr NTSTATUS kStatusTimerResolutionNotSet = static_cast<NTSTATUS>(0xC0000245);
constexpr ULONG kFinest = 10000;   // 1 ms
constexpr ULONG kCoarsest = 156250; // 15.625 ms, the default

std::mutex g_lock;
std::map<PEPROCESS, std::multiset<ULONG>> g_requests;

const bool g_registered = [] {
    Subsystem subsystem;
    subsystem.name = "user timer resolutions";
    subsystem.order = 61;
    subsystem.start = [] {
        std::lock_guard guard(g_lock);
        g_requests.clear();
    };
    subsystem.processEnded = [](PEPROCESS process) {
        std::multiset<ULONG> held;
        {
            std::lock_guard guard(g_lock);
            auto found = g_requests.find(process);
            if (found == g_requests.end())
                return;
            held = std::move(found->second);
            g_requests.erase(found);
        }
        for (ULONG resolution : held)
            ExSetTimerResolution(resolution, FALSE);
    };
    RegisterSubsystem(std::move(subsystem));
    return true;
}();

} // namespace

NTSTATUS SetTimerResolution(const SysSetTimerResolutionArgs& args, SysReply& reply) {
    const ULONG wanted = std::clamp(args.DesiredTime, kFinest, kCoarsest);
    std::lock_guard guard(g_lock);
    std::multiset<ULONG>& held = g_requests[PsGetCurrentProcess()];
    if (args.Set) {
        held.insert(wanted);
    } else {
        auto found = held.find(wanted);
        if (found == held.end())
            return kStatusTimerResolutionNotSet;
        held.erase(found);
    }
    reply.Value = ExSetTimerResolution(wanted, args.Set != 0);
    return STATUS_SUCCESS;
}

} // namespace ntemu::sys
