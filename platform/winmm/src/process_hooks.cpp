// The layer's tables are per process: when a process ends (cleanly or by a
// fault) its entries go, and a new kernel session starts with none.
#include "winmm_internal.h"

#include <ntemu/kernel.h>

namespace winmm {
namespace {

void ForgetProcess(PEPROCESS process) {
    const auto processId = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(process)));
    ForgetProcessWaveDrivers(processId);
    ForgetProcessCookies(processId);
}

void ForgetAll() {
    ForgetAllWaveDrivers();
    ForgetAllCookies();
}

const bool g_registered = [] {
    ntemu::Subsystem subsystem;
    subsystem.name = "winmm";
    subsystem.order = 900;
    subsystem.start = ForgetAll;
    subsystem.stop = ForgetAll;
    subsystem.processEnded = ForgetProcess;
    ntemu::RegisterSubsystem(std::move(subsystem));
    return true;
}();

} // namespace
} // namespace winmm
