// Kernel-streaming requests as port class handles them: the caller's
// buffers copied into kernel memory (a user-mode caller's probed first, so
// a bad pointer or length fails the request and never reaches a handler),
// the answer copied back, and the request completed.
#pragma once

#include "portcls_internal.h"

#include <vector>

namespace portcls {

class KsRequest {
public:
    // The largest identifier record and value port class copies.
    static constexpr ULONG kMaxInput = 0x10000;
    static constexpr ULONG kMaxOutput = 0x100000;

    // Copies the input (the identifier record) and the output (the value,
    // which a set request reads) of a METHOD_NEITHER request.
    NTSTATUS Capture(PIRP irp);
    UCHAR* Input() { return input_.data(); }
    ULONG InputLength() const { return static_cast<ULONG>(input_.size()); }
    UCHAR* Output() { return output_.empty() ? nullptr : output_.data(); }
    ULONG OutputLength() const { return static_cast<ULONG>(output_.size()); }
    // The file context the request is for (set by the property dispatch).
    void* Context() const { return context_; }
    void SetContext(void* context) { context_ = context; }

    // Completes the request: the first `information` bytes of the output go
    // back to the caller when the status is a success or
    // STATUS_BUFFER_OVERFLOW; the status and byte count are the request's.
    NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG information);

private:
    std::vector<UCHAR> input_;
    std::vector<UCHAR> output_;
    void* context_ = nullptr;
};

// Copies between a caller's buffer and kernel memory: probed and guarded for
// a user-mode caller (STATUS_ACCESS_VIOLATION), plain for a kernel caller.
NTSTATUS CopyFromCaller(KPROCESSOR_MODE mode, void* kernel, const void* caller, SIZE_T length);
NTSTATUS CopyToCaller(KPROCESSOR_MODE mode, void* caller, const void* kernel, SIZE_T length);

// Room for an answer of `size` bytes: STATUS_SUCCESS, or STATUS_BUFFER_OVERFLOW
// with the size for an empty buffer, STATUS_BUFFER_TOO_SMALL for a short one.
NTSTATUS ReserveValue(ULONG size, ULONG outputLength, ULONG* information);
// Writes a fixed-size answer: STATUS_BUFFER_OVERFLOW with the size for an
// empty buffer, STATUS_BUFFER_TOO_SMALL for a short one.
NTSTATUS ReturnValue(const void* value, ULONG size, UCHAR* output, ULONG outputLength, ULONG* information);

} // namespace portcls
