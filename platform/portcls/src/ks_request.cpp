// Capturing and completing kernel-streaming requests.
#include "ks_request.h"

#include <new>

namespace portcls {

NTSTATUS CopyFromCaller(KPROCESSOR_MODE mode, void* kernel, const void* caller, SIZE_T length) {
    // Tested before the pointer, so a null buffer with zero length succeeds, while null with a
    // nonzero length is refused.
    if (length == 0)
        return STATUS_SUCCESS;
    if (!caller)
        return STATUS_INVALID_USER_BUFFER;
    // ProbeForRead rejects system addresses, so a kernel caller's buffer has to skip the probe.
    if (mode == KernelMode) {
        RtlCopyMemory(kernel, caller, length);
        return STATUS_SUCCESS;
    }
    // The copy stays inside the try along with the probe, because the caller can unmap the pages
    // between the two.
    try {
        ProbeForRead(caller, length, 1);
        RtlCopyMemory(kernel, caller, length);
    } catch (const NtStatusException& e) {
        return e.Status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CopyToCaller(KPROCESSOR_MODE mode, void* caller, const void* kernel, SIZE_T length) {
    if (length == 0)
        return STATUS_SUCCESS;
    if (!caller)
        return STATUS_INVALID_USER_BUFFER;
    if (mode == KernelMode) {
        RtlCopyMemory(caller, kernel, length);
        return STATUS_SUCCESS;
    }
    try {
        ProbeForWrite(caller, length, 1);
        RtlCopyMemory(caller, kernel, length);
    } catch (const NtStatusException& e) {
        return e.Status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsRequest::Capture(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // Checked before the vectors grow, so a caller's length can't force a huge allocation; exactly
    // 0x10000 input bytes still pass.
    if (inputLength > kMaxInput || outputLength > kMaxOutput)
        return STATUS_INVALID_PARAMETER; // larger than any kernel-streaming record or value
    try {
        input_.resize(inputLength);
        output_.resize(outputLength);
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = CopyFromCaller(irp->RequestorMode, input_.data(),
                                     stack->Parameters.DeviceIoControl.Type3InputBuffer, inputLength);
    if (!NT_SUCCESS(status))
        return status;
    return CopyFromCaller(irp->RequestorMode, output_.data(), irp->UserBuffer, outputLength);
}

NTSTATUS KsRequest::Complete(PIRP irp, NTSTATUS status, ULONG information) {
    // An overflow status keeps its count, since there it is the size needed. A 4-byte value asked
    // for with an empty buffer copies 0 bytes yet reports 4.
    if (information > OutputLength() && status != STATUS_BUFFER_OVERFLOW)
        information = OutputLength();
    const ULONG copied = information < OutputLength() ? information : OutputLength();
    // STATUS_BUFFER_OVERFLOW is a warning that NT_SUCCESS rejects, so it is named separately here
    // and below.
    if ((NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) && copied) {
        NTSTATUS copy = CopyToCaller(irp->RequestorMode, irp->UserBuffer, output_.data(), copied);
        // A failed copy back replaces the handler's status, so the caller isn't told of data it
        // never received.
        if (!NT_SUCCESS(copy)) {
            status = copy;
            information = 0;
        }
    }
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW)
        information = 0;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // The IRP must not be touched after this call, which is why the local status is returned.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ReserveValue(ULONG size, ULONG outputLength, ULONG* information) {
    *information = size;
    // Must precede the short-buffer test, which would also match a length of 0.
    if (outputLength == 0)
        return STATUS_BUFFER_OVERFLOW;
    if (outputLength < size) {
        *information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReturnValue(const void* value, ULONG size, UCHAR* output, ULONG outputLength, ULONG* information) {
    NTSTATUS status = ReserveValue(size, outputLength, information);
    if (status == STATUS_SUCCESS)
        RtlCopyMemory(output, value, size);
    return status;
}

} // namespace portcls
