// The emulated PC the fuzz targets run their inputs on: booted once per
// fuzzing process with the real driver, on the virtual clock, with bug
// checks recorded. Each input gets a user process of its own and the cards
// it asks for; at its end the process ends, every card is pulled, and the
// driver must unload leaving nothing behind. Whatever breaks that is a
// finding: the process aborts with the report, and libFuzzer keeps the input.
//
// A new target includes this header, calls FuzzMachine::Instance() once in
// LLVMFuzzerTestOneInput, and brackets each input with BeginInput/EndInput.
#pragma once

#include <machine/machine.h>
#include <ntemu/kernel.h>
#include <ntemu/syscall.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hcxfuzz {

// Ends the fuzzing process with the report (libFuzzer keeps the input).
[[noreturn]] void Finding(const std::string& report);

// "\??\hcx824Crd000" ... "\??\hcx824Crd003": the card device of the driver's card N.
std::u16string CardDeviceName(unsigned card);

class FuzzMachine {
public:
    static constexpr int kCards = 2; // cards an input may have, in slots 0 and 1

    // The machine, booted on first use.
    static FuzzMachine& Instance();
    ~FuzzMachine();

    machine::Machine& M() { return *machine_; }
    PEPROCESS Process() const { return process_; }

    // Cards in slots 0 .. cards-1 and a user process (an administrator's or
    // a plain user's) for the input's requests.
    void BeginInput(unsigned cards, bool administrator);
    // Ends the process (its files close and their requests are cancelled),
    // pulls every card, and checks that the driver unloaded and left no pool
    // block, mapping, DMA adapter or buffer, and that nothing bug-checked.
    void EndInput();
    // A recorded bug check is a finding.
    void CheckNoBugCheck();

    // In the input's process: opens a device for asynchronous requests
    // (0 when the open fails), closes a handle, sends a device request.
    ntemu::UserHandle Open(std::u16string_view name);
    NTSTATUS Close(ntemu::UserHandle handle);
    NTSTATUS Request(ntemu::UserHandle handle, ULONG code, void* in, ULONG inLength, void* out,
                     ULONG outLength, IO_STATUS_BLOCK* status);

private:
    FuzzMachine();

    std::filesystem::path stateDirectory_;
    std::unique_ptr<machine::Machine> machine_;
    std::unique_ptr<ntemu::PoolCheckpoint> checkpoint_;
    PEPROCESS process_ = nullptr;
};

// The text as a counted string (the text must outlive it).
UNICODE_STRING Text(const std::u16string& text);

// A thread of the input's process that makes the input's requests, so that
// requests left pending stay pending as long as the client lives (a
// request's thread that ends cancels it). The machine thread hands it one
// job at a time; Run waits in the kernel until the job is done, Start and
// Wait let the machine thread (or a second user thread) go on meanwhile.
class UserThread {
public:
    explicit UserThread(PEPROCESS process);
    ~UserThread(); // the thread ends: what it left pending is cancelled
    UserThread(const UserThread&) = delete;
    UserThread& operator=(const UserThread&) = delete;

    // Runs job in the user thread; a null job ends the thread.
    void Run(std::function<void()> job);
    // Run in two halves: the job starts, and Wait returns once it is done.
    void Start(std::function<void()> job);
    void Wait();

private:
    void Serve();

    unsigned number_; // names the thread's two events, so several threads may serve at once

    HANDLE go_ = nullptr;
    HANDLE done_ = nullptr;
    std::function<void()> job_;
    std::unique_ptr<ntemu::EmulatedThread> thread_;
};

// A device request from the user thread, started without an event (the
// status block tells its end); its buffers must live until the process ends.
NTSTATUS Call(UserThread& user, ntemu::UserHandle file, ULONG code, void* in, ULONG inLength, void* out,
              ULONG outLength, IO_STATUS_BLOCK* status);
// The same request sent by the calling thread (a job of a user thread).
NTSTATUS CallHere(ntemu::UserHandle file, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
                  IO_STATUS_BLOCK* status);
// Opens the named file from the user thread for reading and writing (0 when the open fails).
ntemu::UserHandle OpenFile(UserThread& user, const std::u16string& name);
// The same open made by the calling thread (a job of a user thread, or in the input's process).
ntemu::UserHandle OpenFileHere(const std::u16string& name);

} // namespace hcxfuzz
