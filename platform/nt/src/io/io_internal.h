// Private state of the I/O manager shared by its sources: the bookkeeping
// behind device, driver and file objects and IRPs, and the routines that the
// system-call boundary and the driver loader use.
#pragma once

#include <nt/io.h>

#include "../ob/object_reference.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#ifndef PHASE1_INITIALIZATION_FAILED
#define PHASE1_INITIALIZATION_FAILED 0x00000032UL
#endif
#ifndef CANCEL_STATE_IN_COMPLETED_IRP
#define CANCEL_STATE_IN_COMPLETED_IRP 0x00000048UL
#endif

// Extension flags of a device.
constexpr ULONG DOE_UNLOAD_PENDING = 0x1;
constexpr ULONG DOE_DELETE_PENDING = 0x2;

struct _DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG ExtensionFlags;
    PDEVICE_OBJECT AttachedTo; // the device this one sits on in its stack
};

namespace ntemu::io {

// Guards the device lists of drivers, the attachment chains and the device
// extension flags. Held only for short, non-blocking sections.
std::mutex& DatabaseLock();

// ---- object types --------------------------------------------------------------------------------
// Registers the Device, Driver and File types on first use.
void EnsureObjectTypes();

// Counts an open of the device (its ReferenceCount), or says why it cannot be
// opened: being deleted or still initialising, or exclusive and open already.
// *above gets the devices attached above it, bottom to top, referenced: the
// open goes to the last of them (the device itself when there is none), and
// counts on their drivers too.
NTSTATUS CheckDeviceOpenable(PDEVICE_OBJECT device, std::vector<PDEVICE_OBJECT>* above);
void ReleaseDeviceOpen(PDEVICE_OBJECT device, const std::vector<PDEVICE_OBJECT>& above);

// ---- drivers ---------------------------------------------------------------------------------------
// The body of a Driver object.
struct DriverBody {
    DRIVER_OBJECT Object{};
    DRIVER_EXTENSION Extension{};
    std::u16string Name;       // storage of Object.DriverName
    std::u16string ServiceKey; // storage of Extension.ServiceKeyName
    struct ClientExtension {
        PVOID Id;
        std::vector<UCHAR> Storage;
    };
    std::vector<ClientExtension*> ClientExtensions;

    // The driver's unload: asked for while files are open on its devices, it
    // waits until the last of them is closed. Guarded by DatabaseLock.
    // Changed under DatabaseLock; a request's check reads it without the lock.
    enum class UnloadState { Loaded, WaitingForFiles, Running, Done };
    std::atomic<UnloadState> Unload{UnloadState::Loaded};
    ULONG OpenFiles = 0; // files open on any of its devices, deleted ones included
    KEVENT UnloadDone;   // set once the unload routine has run and the devices are checked
    NTSTATUS UnloadStatus = STATUS_PENDING;
    std::vector<std::u16string> Leftovers;
    WORK_QUEUE_ITEM UnloadItem;
    // The driver's image: released when the driver object goes, which is
    // after the last of its device objects (and so of their files) has gone.
    void (*ReleaseImage)(PVOID Image) = nullptr;
    PVOID Image = nullptr;
};
inline DriverBody* BodyOf(PDRIVER_OBJECT driver) {
    return reinterpret_cast<DriverBody*>(driver);
}

// True when the device's driver is being unloaded: requests other than a
// file's cleanup and close fail.
bool DriverIsGoing(PDEVICE_OBJECT device);
// Moves a driver's unload state (DatabaseLock held). While every driver
// object is loaded, DriverIsGoing answers from one count that all requests
// share instead of the driver's own state.
void SetUnloadState(DriverBody* driver, DriverBody::UnloadState state);
// A driver object goes (its last reference): it no longer counts among those
// leaving.
void ForgetUnloadState(DriverBody* driver);
// Runs the driver's unload routine and checks what it left (the loader's
// reference goes when nothing is left).
NTSTATUS FinishDriverUnload(PDRIVER_OBJECT driver, std::vector<std::u16string>* leftovers);

// ---- files --------------------------------------------------------------------------------------------
// The body of a File object: FILE_OBJECT first, so that the body's address is
// the PFILE_OBJECT drivers see.
struct FileBody {
    FILE_OBJECT Object{};
    std::u16string FileName; // storage of Object.FileName
    ACCESS_MASK GrantedAccess = 0;
    // Set once the create request succeeded: only then does the last reference
    // send IRP_MJ_CLOSE to the driver.
    bool Opened = false;
    // The devices attached above the named one at the open, bottom to top:
    // the create went to the top one and down through the others, so the
    // cleanup and the close go there too, also when they have left the stack
    // and been deleted since. Referenced (and counted open on their drivers,
    // which cannot unload meanwhile) until the close has run.
    std::vector<PDEVICE_OBJECT> DevicesAbove;
    PDEVICE_OBJECT StackTop() const {
        return DevicesAbove.empty() ? Object.DeviceObject : DevicesAbove.back();
    }
};
inline FileBody* BodyOf(PFILE_OBJECT file) {
    return reinterpret_cast<FileBody*>(file);
}

// Opens a device by name for the current thread: resolves the name, builds
// the file object and sends IRP_MJ_CREATE. On success *file holds one
// reference (the caller's).
struct OpenParameters {
    PUNICODE_STRING Name;
    ULONG Attributes;
    ACCESS_MASK DesiredAccess;
    ULONG FileAttributes;
    ULONG ShareAccess;
    ULONG Disposition;
    ULONG Options;
    KPROCESSOR_MODE Mode;
};
NTSTATUS OpenDevice(const OpenParameters& parameters, PFILE_OBJECT* file, ULONG_PTR* information);

// The File type's routines: the last handle sends IRP_MJ_CLEANUP, the last
// reference IRP_MJ_CLOSE.
void CloseFileHandle(PEPROCESS process, PVOID object, ACCESS_MASK access, ULONG processHandles,
                     ULONG systemHandles);
void DeleteFileObject(PVOID object);

// Drops a file object reference; at raised IRQL the drop is moved to a worker
// so that IRP_MJ_CLOSE runs at PASSIVE_LEVEL. With the file's header (a
// reference taken through a handle) the drop needs no lookup of it.
void DereferenceFileObject(PFILE_OBJECT file, ob::ObjectHeader* header = nullptr);
// At boot: the dereferences a shut-down kernel's workers never ran are gone.
void ForgetDeferredDereferences();

// ---- request packets -------------------------------------------------------------------------------------
// One of the lists of requests queued to their issuing threads (request.cpp).
struct RequestList;

// What the I/O manager keeps of a request it issued on behalf of a caller
// (user mode or a kernel routine), in the IRP's block.
struct IoRequest {
    PIRP Irp = nullptr;
    std::atomic<LONG> References{1}; // the IRP's own, plus one per thread that still looks at it
    std::atomic<bool> Finished{false};
    KEVENT Done;                    // set when a request the caller waits for has been finished
    std::atomic<bool> CallerWaiting{false}; // the caller waits on Done (set up by it)
    bool CallerWaits = false;       // a synchronous caller: finishing always delivers
    bool UserRequest = false;       // IoStatus, buffers and event live in the caller's memory
    bool ThreadGone = false;        // the issuing thread ended: no APC any more
    bool InThreadList = false;      // guarded by the lock of the request list it is in
    RequestList* List = nullptr;    // the list it was queued to
    bool Counted = false;           // counted among the outstanding user requests
    PEPROCESS Process = nullptr;    // the requestor
    // The headers of the file and the caller's event of a user request,
    // whose references the request holds (dropped through them at the end).
    ob::ObjectHeader* FileHeader = nullptr;
    ob::ObjectHeader* EventHeader = nullptr;
    PVOID CopyBackBuffer = nullptr; // METHOD_BUFFERED: the caller's output buffer
    ULONG CopyBackLength = 0;
    IO_STATUS_BLOCK Final{}; // what the request ended with
    // Small buffered requests use this as their system buffer instead of pool.
    alignas(16) UCHAR SmallBuffer[128];
    // A direct-I/O request's own MDL over the caller's buffer lives here, not
    // in pool: it goes with the packet, which nothing outlives. MDLs a driver
    // chains behind it are pool blocks as always. Set up (MmInitializeMdl)
    // only by a request that uses it, so other requests do not write it.
    MDL OwnMdl;
};

// Allocates an IRP with an IoRequest beside it, for requests the I/O manager
// issues itself.
PIRP AllocateRequestIrp(CCHAR stackSize);
IoRequest* RequestOf(PIRP irp);
// Releases one reference to the request; the last one frees the IRP.
void ReleaseRequest(PIRP irp);
// The I/O manager's part of completion, once the stack has unwound: copy
// back, release buffers, write the caller's status block, signal, queue the APC.
void FinishRequest(PIRP irp, IoRequest* request);
// Releases what a request that never reached a driver holds, and the request.
void AbortRequest(PIRP irp);

// Links the IRP into the current thread's list of requests.
void QueueToCurrentThread(PIRP irp);

// Cancels the current thread's requests on a file; returns how many were asked.
ULONG CancelThreadRequestsOnFile(PFILE_OBJECT file);
// Cancels every request of the thread (it ends); requests that stay are
// detached from it and still complete into their caller's memory.
void CancelThreadRequests(PETHREAD thread);
// At shutdown: requests still pending are detached from their (ending) threads.
void ForgetOutstandingRequests();

// Sends a kernel-issued request on a file (create, cleanup, close) and waits
// for it; returns its final status.
NTSTATUS SendFileRequestAndWait(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR majorFunction,
                                const IO_STACK_LOCATION* parameters, ULONG_PTR* information);

// Sets up the buffers of a device-control IRP by the code's transfer method:
// system buffer, locked MDL or the caller's own addresses. User buffers are
// checked; a bad one fails with STATUS_ACCESS_VIOLATION.
NTSTATUS PrepareDeviceControlBuffers(PIRP irp, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                     ULONG outputLength);

// A device-control request from user mode, as the system-call boundary
// decoded it. Handles and addresses are the caller's.
struct DeviceControlParameters {
    HANDLE FileHandle;
    HANDLE EventHandle;
    PIO_APC_ROUTINE ApcRoutine;
    PVOID ApcContext;
    PIO_STATUS_BLOCK IoStatusBlock;
    ULONG IoControlCode;
    PVOID InputBuffer;
    ULONG InputLength;
    PVOID OutputBuffer;
    ULONG OutputLength;
};
// Returns what the caller's system call returns; *information is the byte
// count when the request has already completed.
NTSTATUS UserDeviceControl(const DeviceControlParameters& parameters, ULONG_PTR* information);

// ---- memory descriptor lists
// ---------------------------------------------------------------------------------- MmProbeAndLockPages for
// a user buffer without raising: STATUS_ACCESS_VIOLATION for a range the caller cannot access for the
// operation.
NTSTATUS LockUserPages(PMDL mdl, LOCK_OPERATION operation);

// ---- failure injection
// ------------------------------------------------------------------------------------------------- Consumes
// one armed failure of system-address mapping; true when the mapping must fail.
bool TakeMappingFailure();
void ArmMappingFailures(ULONG count);

} // namespace ntemu::io
