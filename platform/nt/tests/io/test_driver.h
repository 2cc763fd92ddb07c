// A minimal driver for the I/O manager's tests: one control device with a
// \DosDevices link, a request per transfer method, requests that stay
// pending (cancelable or not), and a log of what it was asked to do.
#pragma once

#include <nt/io.h>

#include <mutex>
#include <string>
#include <vector>

namespace iotest {

constexpr ULONG kDeviceType = 0x8000;
constexpr ULONG IOCTL_TEST_ECHO = CTL_CODE(kDeviceType, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_FILL_OUT_DIRECT = CTL_CODE(kDeviceType, 0x801, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_READ_IN_DIRECT = CTL_CODE(kDeviceType, 0x802, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_NEITHER_COPY = CTL_CODE(kDeviceType, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_PEND = CTL_CODE(kDeviceType, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_PEND_UNCANCELABLE = CTL_CODE(kDeviceType, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_NEEDS_WRITE = CTL_CODE(kDeviceType, 0x806, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_TEST_FAIL = CTL_CODE(kDeviceType, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The byte the driver writes into every output byte it is given.
constexpr UCHAR kFillByte = 0xA5;

// What a dispatch routine saw of its caller.
struct CallRecord {
    std::string what; // "create \foo", "cleanup", "close", "ioctl"
    PFILE_OBJECT file = nullptr;
    PEPROCESS process = nullptr;
    PETHREAD thread = nullptr;
    KIRQL irql = 0;
};

struct PendingEntry {
    PIRP irp;
    bool cancelable;
};

struct TestDriverState {
    // Set by the test before a request.
    LONG_PTR echoInformation = -1; // -1: the bytes it filled
    bool leaveDeviceAtUnload = false;
    // Out-direct: chain a second MDL of its own over the output behind the
    // request's (the I/O manager frees the packet's chain at completion).
    bool chainSecondMdl = false;

    // Observed.
    std::mutex logLock;
    std::vector<CallRecord> log;
    PVOID lastMdlAddress = nullptr; // MmGetMdlVirtualAddress of the last direct request
    ULONG lastMdlByteCount = 0;
    ULONG lastInDirectSum = 0;

    KSPIN_LOCK queueLock = 0;
    std::vector<PendingEntry> pending;

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
};

TestDriverState& State();
void ResetState();

// The driver's entry point: makes \Device\IoTest000 and \DosDevices\IoTest000.
NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Log entries in order, just their text.
std::vector<std::string> LoggedCalls();
size_t PendingCount();
// Takes the oldest pending request off the queue (NULL when none can be
// taken: an empty queue, or a cancel routine about to run), fills its
// buffered output and completes it.
PIRP CompleteOldestPending(NTSTATUS status, ULONG_PTR information);

} // namespace iotest
