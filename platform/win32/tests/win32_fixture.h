// The Win32 tests' fixture: an emulated machine with a small test driver
// (\Device\Win32Test000 with its \DosDevices link) and a user process whose
// threads run the test bodies. Its interface uses plain types only, so that
// the tests see nothing of the kernel but what the Win32 API gives them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace w32test {

// Device-control codes of the test driver (device type 0x8001, buffered, any access).
constexpr uint32_t TestCode(uint32_t function) {
    return (0x8001u << 16) | (function << 2);
}
// Fills the whole output buffer with kFillByte, then completes with the
// status and byte count given as input (two 32-bit words).
constexpr uint32_t IOCTL_W32T_COMPLETE_WITH = TestCode(0x800);
// Stays pending (cancelable) until the test completes it.
constexpr uint32_t IOCTL_W32T_PEND = TestCode(0x801);
// Not a code of the driver: STATUS_INVALID_DEVICE_REQUEST.
constexpr uint32_t IOCTL_W32T_UNKNOWN = TestCode(0x8FF);

constexpr uint8_t kFillByte = 0xA5;

struct Completion {
    int32_t status;
    uint32_t information;
};

struct MachineOptions {
    bool administrator = false;
    // The machine's version, as it boots with it.
    uint32_t majorVersion = 5;
    uint32_t minorVersion = 1;
    uint32_t buildNumber = 2600;
    std::u16string servicePack = u"Service Pack 3";
};

// The kernel side of the fixture.
class Machine {
public:
    explicit Machine(const MachineOptions& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Runs fn as a new thread of the user process and returns when it has ended.
    void RunAsUser(const std::function<void()>& fn);
    uint32_t UserProcessId() const;

    // Further user processes (index 1, 2, ...; the first one is 0).
    size_t AddUserProcess();
    uint32_t UserProcessId(size_t process) const;
    // Ends a user process (its windows and classes go with it).
    void EndUserProcess(size_t process);
    // Runs every task at once, each as a new thread of its process (kSystem:
    // a thread of the system process, for the kernel's side), and returns
    // when all have ended.
    static constexpr size_t kSystem = ~size_t{0};
    struct Task {
        size_t process;
        std::function<void()> fn;
    };
    void RunTogether(const std::vector<Task>& tasks);

    // The window manager as the kernel sees it.
    struct TopLevelWindow {
        uint32_t handle;
        uint32_t processId;
        std::u16string className;
        std::u16string caption;
        bool visible;
        bool topmost;
    };
    std::vector<TopLevelWindow> TopLevelWindows() const;
    void SetCursorPosition(int32_t x, int32_t y);
    // The plug-and-play manager's device events (run on a system thread).
    void BroadcastDeviceNodesChanged();
    void NotifyDeviceInterface(const uint8_t (&interfaceClass)[16], const std::u16string& link, bool arrival);
    struct EndSessionAnswer {
        uint32_t window;
        bool answered;
        bool mayEnd;
    };
    std::vector<EndSessionAnswer> EndSession(uint32_t timeoutMilliseconds);

    // A device of a bus: a device of the test driver made a physical device
    // object with the node "ROOT\W32TEST\0000" and one interface of the
    // class. Answers the interface's link as user mode names it.
    std::u16string AddBusDevice(const uint8_t (&interfaceClass)[16]);
    void SetBusDeviceInterface(bool enabled);
    // Its node goes (which disables its interface), the windows registered
    // for handles on it hear of the removal, and it is deleted.
    void RemoveBusDevice();
    // Waits in the kernel for a named event made by CreateKernelEvent.
    bool WaitKernelEvent(const std::u16string& name, uint32_t milliseconds);

    // The test driver's pending requests.
    size_t PendingCount() const;
    // Fills the oldest pending request's output with kFillByte and completes
    // it; false when none is pending.
    bool CompleteOldestPending(Completion completion);
    // The same, done by the machine clock after that many milliseconds.
    void CompleteOldestPendingAfter(uint32_t milliseconds, Completion completion);

    // Named events of the kernel (\BaseNamedObjects\<name>), made the way a
    // driver makes them (created signalled when new, and then cleared).
    void CreateKernelEvent(const std::u16string& name);
    bool KernelEventSignalled(const std::u16string& name);
    void SetKernelEvent(const std::u16string& name);

    // The registry as the kernel sees it.
    bool KernelKeyExists(const std::u16string& absolutePath);
    std::u16string CurrentUserKeyPath() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A fresh machine per test; test bodies run as user threads through AsUser.
class Win32Test : public ::testing::Test {
protected:
    virtual MachineOptions Options() const { return {}; }
    void SetUp() override { machine_ = std::make_unique<Machine>(Options()); }
    void TearDown() override { machine_.reset(); }
    void AsUser(const std::function<void()>& fn) { machine_->RunAsUser(fn); }
    Machine& machine() { return *machine_; }

private:
    std::unique_ptr<Machine> machine_;
};

} // namespace w32test
