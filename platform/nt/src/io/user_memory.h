// Guarded access to a caller's memory: copies and probes that report a bad
// range as a failure instead of faulting the machine.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

namespace ntemu::io {

// The lowest address a caller's buffer may start at; the first 64 KiB are never
// valid, as on Windows, so small integers passed as pointers fail early.
constexpr ULONG_PTR LowestUserAddress = 0x10000;

// STATUS_SUCCESS, or STATUS_ACCESS_VIOLATION when the range wraps, starts in the
// low no-access region or touches memory that cannot be read (written). A
// zero-length range is always valid. Alignment must be a power of two; a
// misaligned start gives STATUS_DATATYPE_MISALIGNMENT.
NTSTATUS ProbeUserRange(const volatile void* address, SIZE_T length, ULONG alignment, bool forWrite);

// Copy between kernel memory and a caller's buffer; STATUS_ACCESS_VIOLATION when
// the caller's side faults part-way (the kernel side may then hold part of the data).
NTSTATUS CopyFromUser(void* kernel, const void* user, SIZE_T length);
NTSTATUS CopyToUser(void* user, const void* kernel, SIZE_T length);

// Writes an I/O status block's two pointer-sized words into a caller's block
// in one guarded access: the information word first, then the status word,
// so that a caller polling the status never sees the final status before
// the byte count. STATUS_ACCESS_VIOLATION when the block cannot be written
// (the information word may then be written already).
NTSTATUS WriteStatusBlockToUser(void* user, ULONG_PTR status, ULONG_PTR information);

// Installs the machine's SIGSEGV/SIGBUS handler (once): faults of guarded
// accesses fail them, faults of user threads outside the kernel end their
// process, any other goes to the handler that was there before.
void EnsureFaultHandler();

} // namespace ntemu::io
