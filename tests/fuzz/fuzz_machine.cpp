// The fuzz targets' emulated PC: boot once, a process and cards per input,
// and the checks at the end of each input.
#include "fuzz_machine.h"

#include <ntemu/hal.h>
#include <ntemu/memory.h>
#include <ntemu/objects.h>
#include <ntemu/pool.h>
#include <nt/zw.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace hcxfuzz {

namespace fs = std::filesystem;

// Does not return. `abort` runs no destructors, so callers need no cleanup path, and the state
// folder stays on disk after a finding.
void Finding(const std::string& report) {
    std::fprintf(stderr, "==== fuzz finding ====\n%s\n", report.c_str());
    std::fflush(stderr);
    std::abort();
}

// The modulo keeps the suffix to one digit: card 3 gives "Crd003", and card 12 gives "Crd002".
std::u16string CardDeviceName(unsigned card) {
    return u"\\??\\hcx824Crd00" + std::u16string(1, static_cast<char16_t>(u'0' + card % 10));
}

// The machine is built and booted on the first call. Later calls return the same one, so inputs
// share it.
FuzzMachine& FuzzMachine::Instance() {
    static FuzzMachine machine;
    return machine;
}

FuzzMachine::FuzzMachine() {
    // A writable array, because `mkdtemp` replaces the Xs in place; afterwards it holds the real
    // path.
    char pattern[] = "/tmp/hcx824-fuzz-XXXXXX";
    if (!::mkdtemp(pattern))
        Finding("cannot make a state folder for the fuzz machine");
    stateDirectory_ = pattern;
    machine::MachineConfig config;
    config.stateDirectory = stateDirectory_;
    config.clock = ntemu::ClockMode::Virtual;
    config.recordBugChecks = true;
    config.pciSlots = kCards;
    // Each input starts with the driver unloaded: it is loaded for the
    // input's first card and unloaded after its last.
    config.loadDriversAtBoot = false;
    config.unloadDriverWithLastDevice = true;
    config.keepDriverImagesMapped = true; // libFuzzer follows the driver's coverage across unloads
    machine_ = std::make_unique<machine::Machine>(std::move(config));
    const machine::BootResult boot = machine_->Boot();
    if (!boot.ok)
        Finding("the fuzz machine did not boot: " + boot.error);
}

// The machine goes before its folder, so nothing still uses the files when they are deleted. The
// `error_code` overload reports a failed deletion without throwing out of the destructor.
FuzzMachine::~FuzzMachine() {
    if (machine_ && machine_->Running())
        machine_->Shutdown();
    machine_.reset();
    std::error_code ignored;
    fs::remove_all(stateDirectory_, ignored);
}

void FuzzMachine::BeginInput(unsigned cards, bool administrator) {
    // Taken before the process and the cards exist, so what the driver allocates while loading for
    // the first card counts towards this input.
    checkpoint_ = std::make_unique<ntemu::PoolCheckpoint>();
    ntemu::ProcessOptions options;
    options.imageName = "fuzz.exe";
    options.isAdministrator = administrator;
    process_ = ntemu::CreateUserProcess(options);
    // Slots fill from 0: two cards take slots 0 and 1. A count above `kCards` fills the slots
    // there are.
    for (unsigned slot = 0; slot < cards && slot < static_cast<unsigned>(kCards); ++slot)
        machine_->InsertCard({}, static_cast<int>(slot));
    CheckNoBugCheck();
}

void FuzzMachine::CheckNoBugCheck() {
    if (auto report = ntemu::TakeBugCheck())
        Finding("bug check: " + report->Format());
}

// Tears the input down in the order the checks depend on: process, cards, queued work, then the
// search for leftovers. Looking earlier would report memory that is still in use.
void FuzzMachine::EndInput() {
    ntemu::EndProcess(process_);
    process_ = nullptr;
    for (int slot = 0; slot < kCards; ++slot)
        if (machine_->CardIn(slot))
            machine_->PullCard(slot);
    machine_->RunFor(10 * 10'000); // work the driver queued runs out
    CheckNoBugCheck();
    // Leftovers are gathered into one text, so a single finding names them all instead of stopping
    // at the first.
    std::string left;
    if (ntemu::NameExists(u"\\Driver\\hcx824"))
        left += "the driver object stays after its files and cards are gone\n";
    left += checkpoint_->LeakReport();
    for (const auto& mapping : ntemu::IoSpaceMappings())
        left += "register mapping of " + std::to_string(mapping.physical) + " was not unmapped\n";
    if (ULONG adapters = ntemu::DmaAdaptersInUse())
        left += std::to_string(adapters) + " DMA adapter(s) were not put back\n";
    for (const auto& buffer : ntemu::CommonBuffersInUse())
        left += "common buffer of " + std::to_string(buffer.length) + " bytes was not freed\n";
    // The list also holds allocations already freed, hence the check of `Freed`.
    for (const auto& allocation : ntemu::ContiguousAllocations())
        if (!allocation.Freed)
            left += "contiguous memory of " + std::to_string(allocation.Length) + " bytes was not freed\n";
    if (!left.empty())
        Finding("left behind after the driver's unload:\n" + left);
    checkpoint_.reset();
}

// Returns 0 if the open failed. The lambda writes to a local by reference, so `RunInProcess` has
// to finish it before returning.
ntemu::UserHandle FuzzMachine::Open(std::u16string_view name) {
    ntemu::UserHandle handle = 0;
    ntemu::RunInProcess(process_, [&] { handle = OpenFileHere(std::u16string(name)); });
    return handle;
}

NTSTATUS FuzzMachine::Close(ntemu::UserHandle handle) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ntemu::RunInProcess(process_, [&] { status = ntdll::NtClose(handle); });
    return status;
}

// The buffers and `status` are passed on without a copy. If the result is STATUS_PENDING they must
// outlive this call, until the request completes.
NTSTATUS FuzzMachine::Request(ntemu::UserHandle handle, ULONG code, void* in, ULONG inLength, void* out,
                              ULONG outLength, IO_STATUS_BLOCK* status) {
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    ntemu::RunInProcess(process_, [&] { result = CallHere(handle, code, in, inLength, out, outLength, status); });
    return result;
}

// The result points into `text` and owns nothing, so the string must outlive it and stay
// unchanged. Lengths are in bytes without the terminator: 5 characters give 10. They are cut to 16
// bits, so names must stay below 32,768 characters.
UNICODE_STRING Text(const std::u16string& text) {
    UNICODE_STRING result;
    result.Buffer = const_cast<PWCHAR>(reinterpret_cast<const WCHAR*>(text.c_str()));
    result.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    result.MaximumLength = result.Length;
    return result;
}

namespace {

// A synchronization event resets itself when it releases a waiter, so one set lets exactly one
// wait through. It starts unsignaled.
HANDLE KernelEvent(const std::u16string& name) {
    UNICODE_STRING text = Text(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    ZwCreateEvent(&handle, EVENT_ALL_ACCESS, &attributes, SynchronizationEvent, FALSE);
    return handle;
}

// Opens the event by name from the user thread, which needs a handle of its own process; the one
// from `KernelEvent` is a kernel handle.
ntemu::UserHandle UserEvent(const std::u16string& name) {
    UNICODE_STRING text = Text(name);
    ntemu::UserHandle handle = 0;
    ntdll::NtOpenEvent(&handle, EVENT_ALL_ACCESS, &text, 0);
    return handle;
}

// "\BaseNamedObjects\hcxFuzzUser<kind><thread>": one go and one done event per user thread.
std::u16string ThreadEvent(const char* kind, unsigned thread) {
    // "Go" and 3 give "\BaseNamedObjects\hcxFuzzUserGo3".
    std::u16string name = u"\\BaseNamedObjects\\hcxFuzzUser";
    for (const char* c = kind; *c; ++c)
        name += static_cast<char16_t>(*c);
    for (const char c : std::to_string(thread))
        name += static_cast<char16_t>(c);
    return name;
}

// Numbers are not reused when a thread ends, so event names stay distinct; atomic, so threads made
// at the same time get different numbers.
std::atomic<unsigned> threadsMade{0};

} // namespace

// Both events must exist before the thread starts, because `Serve` opens them by name straight
// away.
UserThread::UserThread(PEPROCESS process) : number_(threadsMade++) {
    go_ = KernelEvent(ThreadEvent("Go", number_));
    done_ = KernelEvent(ThreadEvent("Done", number_));
    thread_ = std::make_unique<ntemu::EmulatedThread>(process, [this] { Serve(); });
}

// An empty job tells `Serve` to stop. The handles are closed only after the join, when the thread
// can no longer use the events.
UserThread::~UserThread() {
    Run(nullptr);
    thread_->join();
    ZwClose(go_);
    ZwClose(done_);
}

// Blocks until the job has run, which is why callers may pass lambdas that capture their locals by
// reference.
void UserThread::Run(std::function<void()> job) {
    Start(std::move(job));
    Wait();
}

// The job is stored before the event is set, since the event is what hands it to the other thread.
// Each `Start` needs its `Wait` before the next one, or `job_` would change while it may still be
// running.
void UserThread::Start(std::function<void()> job) {
    job_ = std::move(job);
    ZwSetEvent(go_, nullptr);
}

// Has no timeout, and uses up one done signal, so calling it without a `Start` blocks.
void UserThread::Wait() {
    ZwWaitForSingleObject(done_, FALSE, nullptr);
}

void UserThread::Serve() {
    const ntemu::UserHandle go = UserEvent(ThreadEvent("Go", number_));
    const ntemu::UserHandle done = UserEvent(ThreadEvent("Done", number_));
    for (;;) {
        ntdll::NtWaitForSingleObject(go, FALSE, nullptr);
        // Read before done is set: after that the owner may already be storing the next job in
        // `job_`.
        const bool stop = !job_;
        if (job_)
            job_();
        // Set for the stop round too, or the `Run` in the destructor would never return.
        ntdll::NtSetEvent(done, nullptr);
        if (stop)
            break;
    }
    ntdll::NtClose(go);
    ntdll::NtClose(done);
}

NTSTATUS Call(UserThread& user, ntemu::UserHandle file, ULONG code, void* in, ULONG inLength, void* out,
              ULONG outLength, IO_STATUS_BLOCK* status) {
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    user.Run([&] { result = CallHere(file, code, in, inLength, out, outLength, status); });
    return result;
}

// Runs on the calling thread, which must belong to the process that owns `file`. Neither an event
// nor a completion routine is passed, and a pending request is not waited for.
NTSTATUS CallHere(ntemu::UserHandle file, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
                  IO_STATUS_BLOCK* status) {
    return ntdll::NtDeviceIoControlFile(file, 0, nullptr, nullptr, status, code, in, inLength, out, outLength);
}

ntemu::UserHandle OpenFile(UserThread& user, const std::u16string& name) {
    ntemu::UserHandle handle = 0;
    user.Run([&] { handle = OpenFileHere(name); });
    return handle;
}

ntemu::UserHandle OpenFileHere(const std::u16string& name) {
    UNICODE_STRING text = Text(name);
    IO_STATUS_BLOCK status{};
    ntemu::UserHandle handle = 0;
    // The create options are 0, so the file is not opened for synchronous I/O and a request on it
    // can return while still pending. Sharing read and write lets an input hold several handles to
    // one device.
    if (!NT_SUCCESS(ntdll::NtCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &text, OBJ_CASE_INSENSITIVE,
                                        &status, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0)))
        return 0;
    return handle;
}

} // namespace hcxfuzz
