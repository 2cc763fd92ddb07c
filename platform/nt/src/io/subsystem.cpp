// The I/O manager as a part of the kernel: its start at boot, the work-item
// device references it gives the kernel core, and the end of a thread, whose
// requests are cancelled.
#include "io_internal.h"

#include <ntemu/kernel.h>

namespace {

void ReferenceDevice(PDEVICE_OBJECT device) {
    ObReferenceObject(device);
}
void DereferenceDevice(PDEVICE_OBJECT device) {
    ObDereferenceObject(device);
}

void Start() {
    ntemu::io::EnsureObjectTypes();
    ntemu::io::ForgetDeferredDereferences();
    ntemu::SetIoWorkItemHooks({ReferenceDevice, DereferenceDevice});
}

void Stop() {
    ntemu::SetIoWorkItemHooks({});
    ntemu::io::ForgetOutstandingRequests();
}

const bool ioSubsystemRegistered = [] {
    ntemu::Subsystem subsystem;
    subsystem.name = "io";
    subsystem.order = 100;
    subsystem.start = Start;
    subsystem.stop = Stop;
    subsystem.threadEnded = [](PETHREAD thread) { ntemu::io::CancelThreadRequests(thread); };
    ntemu::RegisterSubsystem(std::move(subsystem));
    return true;
}();

} // namespace
