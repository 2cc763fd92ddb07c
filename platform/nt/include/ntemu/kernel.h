// Control of the emulated kernel core: boot and shutdown, per-test kernel
// sessions, subsystem start/stop hooks, bug-check reports and catching, and
// the processes and host threads that run as emulated threads.
#pragma once

#include <nt/ex.h>
#include <nt/ke.h>
#include <ntemu/pool.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ntemu {

// ---- boot and shutdown ------------------------------------------------------------------------
enum class ClockMode {
    Virtual, // time stands still until every emulated thread waits; then it jumps to the next event
    Real,    // wall-clock time times KernelConfig::realSpeed
    // The virtual clock's rule, held to host time times realSpeed: when every
    // emulated thread waits, the clock moves to the next event once host time
    // reaches it (at once when the host is late, so the machine catches up).
    Paced,
};

// What a blocked thread's host thread does before it sleeps on the host.
enum class WaitSpin {
    // It spins for its wake (a few times as long as its recent waits for the
    // same object took, at most 40 microseconds of host time) when those were
    // mostly satisfied within microseconds, less often after spins that did
    // not catch the wake, and
    // only while another emulated thread runs that could satisfy it and the
    // host has more than one processor for this program. A wake that comes
    // during the spin costs neither side a host sleep or wake. A wait for a
    // mutex also spins (for as long) while the mutex's owner is on a host
    // processor, whatever the history says: the release hands the mutex to
    // the first waiter, which then takes it without a host wake.
    Adaptive,
    // It sleeps at once.
    Off,
    // It spins on every wait, without a bound, while another emulated thread
    // runs (then sleeps): for tests that want every waiter a spinning one.
    Always,
};

// Counts of the host side of blocked waits since boot.
struct WaitSpinCounts {
    ULONGLONG blocks = 0;      // emulated threads blocked (kernel waits and idle kernel threads)
    ULONGLONG spins = 0;       // of those, how many spun before a host sleep
    ULONGLONG wokenInSpin = 0; // of those, how many were woken while spinning
    ULONGLONG hostSleeps = 0;  // sleeps on the host
    ULONGLONG mutexOwnerWatches = 0; // spins of mutex waits begun because the owner was on a host processor
    // Virtual clock, several host processors: host wakes that started the
    // woken thread on its waker's host processor; of those, how many had to
    // tie its host mask there (a host call each); woken threads that waited
    // so long behind their waker that they were given the machine's mask back.
    ULONGLONG followingWakes = 0;
    ULONGLONG followPins = 0;
    ULONGLONG followReleases = 0;
};
WaitSpinCounts WaitSpinCountsSinceBoot();

struct KernelConfig {
    ULONG processorCount = 2; // emulated processors, each a host thread with its DPC queue (1..32)
    ClockMode clockMode = ClockMode::Virtual;
    double realSpeed = 1.0; // real and paced clocks: emulated seconds per host second
    // Paced clock: the clock thread wakes at most once per this much host
    // time and then fires every event host time has reached, each at its own
    // emulated instant (the machine trails host time by up to this). 0: it
    // wakes for every event. 20 ms: an idle machine's periodic timers (the
    // driver's 1 ms poll) cost 50 host wakes a second instead of 1,000; the
    // emulated system sees its own time the same whatever the quantum.
    ULONG pacingQuantumMicroseconds = 20000;
    // Records every interrupt service and DPC in the dispatch trace
    // (ntemu/clock.h: DispatchTrace).
    bool traceDispatch = false;
    // Bug checks on threads without a catcher (DPC processors, workers, system
    // threads) are recorded for TakeBugCheck instead of aborting the program.
    bool recordBugChecks = false;
    // System time at boot on the virtual clock (100 ns units since 1601):
    // 1 May 2006, 09:00 UTC.
    LONGLONG virtualBootSystemTime = 127909476000000000LL;
    ULONG majorVersion = 5;
    ULONG minorVersion = 1;
    ULONG buildNumber = 2600;
    std::u16string servicePack = u"Service Pack 3";
    // Sizes of the non-paged and paged pools (ntemu/pool.h).
    SIZE_T nonPagedPoolBytes = kDefaultNonPagedPoolBytes;
    SIZE_T pagedPoolBytes = kDefaultPagedPoolBytes;
    WaitSpin waitSpin = WaitSpin::Adaptive;
    // Host processors every host thread of the machine runs on (emulated
    // threads of every process, the processors' DPC threads, workers, the
    // clock thread, host threads that enter the kernel): that many, chosen at
    // boot from the booting thread's affinity mask, starting with the one it
    // runs on. 0: wherever the host places them. More than allowed: all
    // allowed ones. A woken thread then mostly runs on the host processor its
    // waker just ran on, without the host's cross-processor wake.
    ULONG hostProcessors = 0;
    // The kernel's own host threads (the DPC processors, the workers, the
    // clock, system threads and the threads of ntemu::EmulatedThread) run
    // under the host's batch policy: a thread woken on a host processor where
    // another of them runs waits until that one blocks (or the host's tick)
    // instead of taking the processor from it at once. The waker finishes
    // what it does first, so its wakes cost no extra pair of host task
    // switches, and what the woken thread waits for next is often done by
    // the time it runs. false: they keep the policy of the thread that made
    // them.
    bool batchHostScheduling = true;
};

// Starts the kernel: the system process, the processors, the worker threads
// and the clock, then the registered subsystems in their order. The calling
// thread becomes an emulated thread of the system process.
void Boot(const KernelConfig& config = {});
// Stops the subsystems (in reverse order), then the kernel's own threads;
// every emulated thread object of the session goes. Threads of drivers that
// are still blocked in a kernel wait are ended (their wait does not return).
void Shutdown();
bool IsBooted();
const KernelConfig& CurrentConfig();
// The host processors the booted machine's threads run on, in the order
// chosen (KernelConfig::hostProcessors); empty when they are not placed.
std::vector<int> MachineHostProcessors();

// A fresh kernel for the life of the object (a test fixture holds one).
class KernelSession {
public:
    explicit KernelSession(const KernelConfig& config = {}) { Boot(config); }
    ~KernelSession() { Shutdown(); }
    KernelSession(const KernelSession&) = delete;
    KernelSession& operator=(const KernelSession&) = delete;
};

// Other parts of the kernel (pool, objects, registry, I/O) hook in here,
// usually from a static initialiser. `start` runs at boot after the kernel
// core is up, lowest order first; `stop` at shutdown while the core still
// runs, highest order first. Either may be empty.
struct Subsystem {
    std::string name;
    int order = 0;
    std::function<void()> start;
    std::function<void()> stop;
    // Called outside every kernel lock: a process made by CreateUserProcess
    // (and the system process at boot, after `start`); a process that has
    // ended (its object is signalled); a thread that ends, on that thread.
    std::function<void(PEPROCESS)> processCreated;
    std::function<void(PEPROCESS)> processEnded;
    std::function<void(PETHREAD)> threadEnded;
};
void RegisterSubsystem(Subsystem subsystem);

// ---- bug checks ---------------------------------------------------------------------------------
struct BugCheckReport {
    ULONG code = 0;
    ULONG_PTR parameters[4] = {};
    std::string codeName; // "SPIN_LOCK_NOT_OWNED"
    PKTHREAD thread = nullptr;
    std::string threadName; // "DPC processor 1", "worker (critical) 0", "main" ...
    PEPROCESS process = nullptr;
    ULONG processId = 0;
    KIRQL irql = PASSIVE_LEVEL;
    std::string detail; // what the kernel found (the deadlock's waits, the verifier's finding)
    std::string Format() const;
};

const char* BugCheckName(ULONG code);

// Runs fn with a catcher armed on the calling thread and returns the report
// of the bug check that stopped it, or nothing when fn ran to its end. A bug
// check on another thread while fn runs (a DPC, a work item, a system
// thread) stops that thread's faulty path; it ends a kernel wait of fn with
// the report, and is returned when fn ends anyway. The calling thread's IRQL
// and spin-lock count are restored to their values at the call.
std::optional<BugCheckReport> CatchBugCheck(const std::function<void()>& fn);
// A bug check recorded on a thread without a catcher (see recordBugChecks),
// taken out of the record; nothing when there was none.
std::optional<BugCheckReport> TakeBugCheck();

// Parameter 1 of DRIVER_VERIFIER_DETECTED_VIOLATION as this kernel raises it.
constexpr ULONG_PTR kVerifierRaiseToLowerIrql = 0x30;      // P2 current IRQL, P3 requested
constexpr ULONG_PTR kVerifierLowerToHigherIrql = 0x31;     // P2 current IRQL, P3 requested
constexpr ULONG_PTR kVerifierSpinLockAtBadIrql = 0x32;     // P2 lock, P3 IRQL, P4 0 acquire / 1 release
constexpr ULONG_PTR kVerifierLockHeldOnReturn = 0x1000;    // P2 spin locks held, P3 mutexes held, P4 routine
constexpr ULONG_PTR kVerifierWorkItemQueuedTwice = 0x1001; // P2 the item, P3 its routine
constexpr ULONG_PTR kVerifierFreeBusyWorkItem = 0x1002;    // P2 the I/O work item
constexpr ULONG_PTR kVerifierBadWaitArgument = 0x1003;     // P2 count, P3 wait block array
constexpr ULONG_PTR kVerifierBadProcessorNumber = 0x1004;  // P2 the DPC, P3 the number
// IRQL_UNEXPECTED_VALUE from a DPC that changed the IRQL: P1 (IRQL now << 16)
// | (DISPATCH_LEVEL << 8), P2 routine, P3 DPC. WORKER_THREAD_RETURNED_AT_BAD_IRQL:
// P1 routine, P2 IRQL, P3 item, P4 item. SYSTEM_THREAD: IRQL_UNEXPECTED_VALUE
// with P2 the start routine.
// DEADLOCK_DETECTED: P1 the number of threads waiting for ever, P2 the first
// of them, P3 the first object it waits on; the report's detail lists them all.

} // namespace ntemu

// Expects the statement to end in a bug check with that code (GoogleTest).
#define EXPECT_BUGCHECK(expected_code, statement)                                                            \
    do {                                                                                                     \
        auto hcx_report_ = ::ntemu::CatchBugCheck([&] { statement; });                                       \
        EXPECT_TRUE(hcx_report_.has_value()) << "no bug check from: " #statement;                            \
        if (hcx_report_) {                                                                                   \
            EXPECT_EQ(hcx_report_->code, static_cast<ULONG>(expected_code)) << hcx_report_->Format();        \
        }                                                                                                    \
    } while (0)

namespace ntemu {

// ---- processes and threads --------------------------------------------------------------------------
struct ProcessOptions {
    std::string imageName = "user.exe";
    std::u16string userName = u"user";
    bool isAdministrator = false;
};

// A user process with a fresh id (multiples of 4 from 100) and no threads
// yet; the subsystems' processCreated hooks run (the object manager gives it
// a handle table and a token, and ends it: ntemu/objects.h EndProcess).
PEPROCESS CreateUserProcess(const ProcessOptions& options);
ULONG ProcessIdOf(PEPROCESS process);
bool ProcessIsAdministrator(PEPROCESS process);
std::u16string ProcessUserName(PEPROCESS process);
std::string ProcessImageName(PEPROCESS process);
// What PsGetProcessExitStatus reports once the process has ended.
void SetProcessExitStatus(PEPROCESS process, NTSTATUS exitStatus);
PEPROCESS SystemProcess();

// A host thread that runs fn as a new emulated thread of the process (the
// system process when null). join() waits in the kernel for the thread
// object, so the virtual clock goes on meanwhile and a join that can never
// end is reported as a deadlock; from the thread's end on the joiner runs
// again, so the host thread's own leaving moves no virtual time. A bug check on the thread (with a catcher
// armed elsewhere or recordBugChecks) ends it.
class EmulatedThread {
public:
    EmulatedThread() = default;
    EmulatedThread(PEPROCESS process, std::function<void()> fn, std::string name = {});
    ~EmulatedThread(); // joins
    EmulatedThread(EmulatedThread&&) noexcept = default;
    EmulatedThread& operator=(EmulatedThread&& other) noexcept;
    void join();
    bool joinable() const { return host_.joinable(); }
    PKTHREAD thread() const { return thread_; }

private:
    std::thread host_;
    PKTHREAD thread_ = nullptr;
    ULONG generation_ = 0;
};

// ---- user-mode faults ----------------------------------------------------------------------------
// A fault of a user thread's code outside the kernel (an access violation, a
// bus error, an APC routine value that is no routine of the process) ends
// that thread and its process as an unhandled exception would: the process
// ends with the fault's code, its handles are closed (drivers clean up), its
// other threads end at their next system service or user-mode wait, and the
// machine goes on. A fault inside the kernel is not caught.
struct UserFault {
    ULONG processId;
    ULONG threadId;
    std::string imageName;
    NTSTATUS code;          // STATUS_ACCESS_VIOLATION, STATUS_IN_PAGE_ERROR (bus error)
    ULONG_PTR address;      // the address accessed, or the routine value called
    ULONG_PTR instruction;  // where the faulting instruction was (0: not known)
    std::string what;
    // "process 100 (test.exe), thread 12, ended by STATUS_ACCESS_VIOLATION: an access at 0x10 ..."
    std::string Describe() const;
};
// The user-mode faults of this session, oldest first.
std::vector<UserFault> UserFaults();

// Names the calling thread's emulated thread in reports.
void SetCurrentThreadName(const std::string& name);
std::string ThreadName(PKTHREAD thread);
// The emulated threads of the session that have not ended.
ULONG LiveThreadCount();
// True while the thread is blocked in a kernel wait that nothing has ended
// yet (a test's way to know a thread has reached its wait).
bool ThreadIsWaiting(PKTHREAD thread);

// ---- I/O manager seam ---------------------------------------------------------------------------------
// IoAllocateWorkItem keeps its device object referenced while an item is
// queued or running; the I/O manager sets these (nothing is done without).
struct IoWorkItemHooks {
    void (*referenceDevice)(PDEVICE_OBJECT device) = nullptr;
    void (*dereferenceDevice)(PDEVICE_OBJECT device) = nullptr;
};
void SetIoWorkItemHooks(const IoWorkItemHooks& hooks);

} // namespace ntemu
