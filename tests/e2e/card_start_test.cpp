// Card start scenarios on the emulated PC: simulated cards in its slots, the
// driver loaded and started by plug-and-play, and a user program that asks
// the driver-wide device for the card states and waits for notices.
#include "../../KERNEL/NT/tests/key_reads.h"

#include <machine/machine.h>
#include <machine/testing.h>

#include <ntemu/clock.h>
#include <ntemu/io.h>
#include <ntemu/objects.h>
#include <ntemu/syscall.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ntemu::UserHandle;

// Times here count NT's 100 ns units, so 10'000 of them make one millisecond; NtDelayExecution
// takes the same units, negated for a wait relative to now.
constexpr ULONGLONG kMillisecond = 10'000;
constexpr ULONGLONG kSecond = 1000 * kMillisecond;
constexpr ULONG kGetCardStates = 0xC210E004UL;
constexpr ULONG kRegisterClient = 0xC210E014UL;
constexpr ULONG kAckNotification = 0xC210E01CUL;

const std::u16string ParametersKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hcx824\\Parameters";

// Pads `n` to three decimal digits: for 23 the divisors 100, 10 and 1 give 0, 2 and 3, hence
// "023". From 1000 on the higher digits would be dropped.
std::u16string Numbered(const char16_t* prefix, ULONG n) {
    std::u16string name = prefix;
    for (ULONG divisor : {100u, 10u, 1u})
        name += static_cast<char16_t>(u'0' + n / divisor % 10);
    return name;
}

// The driver-wide device, opened as a user program opens it.
UserHandle OpenDriver() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\??\\hcx824Sys000");
    IO_STATUS_BLOCK iosb{};
    UserHandle handle = 0;
    // FILE_OPEN fails when the name does not exist instead of creating it, and the sharing flags
    // allow several handles at once, as the polling test needs. A failure comes back as handle 0.
    // To be called from within a user process, since the handle belongs to the process that opens
    // it.
    if (!NT_SUCCESS(ntdll::NtCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &name, OBJ_CASE_INSENSITIVE,
                                        &iosb, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0)))
        return 0;
    return handle;
}

// Gives each test its own state directory, at most one machine in `machine_` and one user process.
// A test must boot before it uses M() or CardStates(); the user process comes into being at the
// first AsUser, unless the test made it earlier for its own threads.
class CardStartTest : public ::testing::Test {
protected:
    void SetUp() override { stateDirectory_ = machine::testing::FreshStateDirectory("e2e-card-start"); }

    void TearDown() override {
        // The process ends before the machine is shut down. A test that ended it itself has set
        // `process_` to null, so it is not ended twice.
        if (process_)
            ntemu::EndProcess(process_);
        machine::testing::ShutDownMachine(machine_);
        std::filesystem::remove_all(stateDirectory_);
    }

    void Boot(std::vector<machine::CardSettings> cards) {
        machine::MachineConfig config;
        config.stateDirectory = stateDirectory_;
        config.cards = std::move(cards);
        machine::testing::BootMachine(machine_, std::move(config));
    }
    // Makes that many cards with default settings; Boot(0) starts the machine with empty slots,
    // for tests that prepare the registry before they insert a card.
    void Boot(unsigned cards) { Boot(std::vector<machine::CardSettings>(cards)); }

    machine::Machine& M() { return *machine_; }

    void AsUser(const std::function<void()>& fn) {
        // The process is made once and kept, so later calls and the threads a test starts run in
        // the same one.
        if (!process_)
            process_ = ntemu::CreateUserProcess({});
        ntemu::RunInProcess(process_, fn);
    }

    // The card states request as a user program sends it.
    std::vector<LONG> CardStates() {
        std::vector<LONG> states;
        // A failed ASSERT inside the lambda leaves only the lambda. `states` then stays empty, and
        // the caller's comparison with four values fails too.
        AsUser([&] {
            UserHandle sys = OpenDriver();
            ASSERT_NE(sys, 0u);
            LONG block[5] = {};
            IO_STATUS_BLOCK iosb{};
            ASSERT_EQ(ntdll::NtDeviceIoControlFile(sys, 0, nullptr, nullptr, &iosb, kGetCardStates, nullptr,
                                                   0, block, sizeof(block)),
                      STATUS_SUCCESS);
            // The first of the five values is passed over; values 1 to 4 are the states of cards 0
            // to 3, in slot order.
            states.assign(block + 1, block + 5);
            ntdll::NtClose(sys);
        });
        return states;
    }

    static std::vector<std::u16string> ValueNames(const std::u16string& keyPath) {
        return ValueNamesOf(keyPath);
    }

    static void WriteCardDword(ULONG card, const char16_t* name, ULONG value) {
        // A copy, because RtlCreateRegistryKey takes a pointer to non-const characters and
        // ParametersKey is const. The parent key is made before the card's key, which lies under
        // it; a key that exists already is no error. The single digit appended limits `card` to
        // 0-9.
        std::u16string parameters = ParametersKey;
        std::u16string key = ParametersKey + u"\\Card" + static_cast<char16_t>(u'0' + card);
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, parameters.data()), STATUS_SUCCESS);
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, key.data()), STATUS_SUCCESS);
        ASSERT_EQ(
            RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key.c_str(), name, REG_DWORD, &value, sizeof(value)),
            STATUS_SUCCESS);
    }

    std::filesystem::path stateDirectory_;
    // Empty until a test boots, so M() may be used only after that.
    std::unique_ptr<machine::Machine> machine_;
    // Null until AsUser or the test itself creates the process.
    PEPROCESS process_ = nullptr;
};

// Two views are checked: Status is how plug-and-play sees the device, CardStates what the driver
// reports to user programs. They can differ, as the revision test shows, so neither stands in for
// the other.
TEST_F(CardStartTest, FourCardsReachStateOneThroughTheirSelfTestWithTheCardsOwnInterrupts) {
    Boot(4);
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(M().Status(slot).state, machine::DeviceState::Started) << "slot " << slot;
        const card::DmaSnapshot dma = M().CardIn(slot)->observe().dma();
        EXPECT_GE(dma.interrupts_requested, 2u) << "slot " << slot;
        EXPECT_FALSE(dma.started) << "the self-test stops the transfer again";
    }
    EXPECT_EQ(CardStates(), (std::vector<LONG>{1, 1, 1, 1}));
    // The polling timer runs at its 1 ms resolution while cards are started.
    EXPECT_EQ(ntemu::TimerResolution(), kMillisecond);
}

TEST_F(CardStartTest, TheDevicesKeysHoldTheNamesInTheOrderUserProgramsRelyOn) {
    Boot(4);
    const std::vector<std::u16string> driverWide = ValueNames(ParametersKey + u"\\Devices");
    // An ASSERT, since the next lines index the first two names; further names may follow them.
    ASSERT_GE(driverWide.size(), 2u);
    EXPECT_EQ(driverWide[0], u"hcx824Sys000");
    EXPECT_EQ(driverWide[1], u"hcx824Asio000");
    for (ULONG card = 0; card < 4; ++card) {
        // Wave numbers run on across cards, 6 inputs and 8 outputs each: card 2 has hcx824Crd002,
        // then WaveIn012 to 017, then WaveOut016 to 023. Comparing whole vectors checks the order
        // and rules out extra names.
        std::vector<std::u16string> expected{Numbered(u"hcx824Crd", card)};
        for (ULONG i = 0; i < 6; ++i)
            expected.push_back(Numbered(u"hcx824WaveIn", card * 6 + i));
        for (ULONG i = 0; i < 8; ++i)
            expected.push_back(Numbered(u"hcx824WaveOut", card * 8 + i));
        EXPECT_EQ(ValueNames(ParametersKey + u"\\Card" + static_cast<char16_t>(u'0' + card) + u"\\Devices"),
                  expected)
            << "card " << card;
    }
}

TEST_F(CardStartTest, AFifthCardIsRefused) {
    Boot(5);
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_EQ(M().Status(slot).state, machine::DeviceState::Started);
    // Slots count from 0, so this is the fifth card. It is turned away when its device is added,
    // before any start, hence AddFailed and not StartFailed; the first four stay started.
    EXPECT_EQ(M().Status(4).state, machine::DeviceState::AddFailed);
    EXPECT_EQ(M().Status(4).lastStatus, STATUS_UNSUCCESSFUL);
}

TEST_F(CardStartTest, ACardOfAnotherRevisionIsAFirmwareMismatchAndItsHardwareIsNeverTouched) {
    machine::CardSettings other;
    other.revision = 0x05;
    Boot({other});
    // The device counts as started for plug-and-play although the driver reports -38 for it; the
    // mismatch is visible only in the card states.
    EXPECT_EQ(M().Status(0).state, machine::DeviceState::Started);
    EXPECT_EQ(CardStates(), (std::vector<LONG>{-38, 0, 0, 0}));
    // An empty log shows that no register access was recorded, so the revision was judged without
    // them.
    EXPECT_TRUE(M().CardIn(0)->observe().register_log().empty());
    EXPECT_TRUE(ValueNames(ParametersKey + u"\\Card0\\Devices").empty());
}

TEST_F(CardStartTest, WithAcceptAnyRevIdACardOfAnotherRevisionStarts) {
    // The machine boots without cards so that the value is in the registry before the driver meets
    // the card. InsertCard then returns the slot taken, 0 in an empty machine.
    Boot(0);
    WriteCardDword(0, u"AcceptAnyRevId", 1);
    machine::CardSettings other;
    other.revision = 0x05;
    ASSERT_EQ(M().InsertCard(other), 0);
    EXPECT_EQ(CardStates(), (std::vector<LONG>{1, 0, 0, 0}));
}

// A regedit export as Windows writes it sets AcceptAnyRevId for card 0
// before boot: in UTF-16LE with its byte-order mark (regedit 5), or in the
// ANSI code page (REGEDIT4); CRLF line ends, a repeated section, a value
// deletion and hex data continued over two lines included.
std::string AcceptAnyRevIdExport(bool regedit4) {
    const std::string header = regedit4 ? "REGEDIT4" : "Windows Registry Editor Version 5.00";
    // The sections contradict each other on purpose: the first sets the value to 0 and creates
    // Unused, the second sets it to 1 and deletes Unused. Only an import that applies both in
    // order ends with 1 and no Unused. The text has 11 lines, which the damaged import test counts
    // on.
    const std::string text =
        header + "\r\n\r\n"
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Parameters\\Card0]\r\n"
                 "\"AcceptAnyRevId\"=dword:00000000\r\n"
                 "\"Unused\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n"
                 "  17,18,19\r\n"
                 "\r\n"
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Parameters\\Card0]\r\n"
                 "\"AcceptAnyRevId\"=dword:00000001\r\n"
                 "\"Unused\"=-\r\n"
                 "\r\n";
    if (regedit4)
        return text;
    // The byte-order mark FF FE comes first, then each character with a zero high byte: 'R'
    // becomes 52 00. This widening holds because the text is pure ASCII.
    std::string wide = "\xFF\xFE";
    for (char c : text) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// The parameter goes to AcceptAnyRevIdExport: true for the REGEDIT4 form, false for UTF-16LE.
class CardStartImportTest : public CardStartTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CardStartImportTest, AnImportedAcceptAnyRevIdLetsACardOfAnotherRevisionStart) {
    std::filesystem::create_directories(stateDirectory_);
    const std::filesystem::path file = stateDirectory_ / "accept.reg";
    {
        // Binary mode keeps the CRLFs and zero bytes as they are, and the inner scope closes the
        // file before the machine reads it.
        std::ofstream out(file, std::ios::binary);
        out << AcceptAnyRevIdExport(GetParam());
    }
    machine::MachineConfig config;
    config.stateDirectory = stateDirectory_;
    config.registryImports = {file};
    config.cards.resize(1);
    config.cards[0].revision = 0x05;
    // Boot() has no way to pass registry imports, so the machine is built here; it still goes into
    // `machine_`, where TearDown finds it.
    machine_ = std::make_unique<machine::Machine>(std::move(config));
    const machine::BootResult result = machine_->Boot();
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(CardStates(), (std::vector<LONG>{1, 0, 0, 0}));
    const std::vector<std::u16string> names = ValueNames(ParametersKey + u"\\Card0");
    EXPECT_EQ(std::count(names.begin(), names.end(), u"Unused"), 0) << "deleted by the second section";
}

INSTANTIATE_TEST_SUITE_P(Encodings, CardStartImportTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Regedit4Ansi" : "Regedit5Utf16";
                         });

TEST_F(CardStartTest, ADamagedImportIsRefusedWholeAndTheCardStaysAMismatch) {
    std::filesystem::create_directories(stateDirectory_);
    const std::filesystem::path file = stateDirectory_ / "damaged.reg";
    {
        std::string text = AcceptAnyRevIdExport(true);
        text += "\"Cut\"=hex:01,0\r\n";
        std::ofstream(file, std::ios::binary) << text;
    }
    machine::MachineConfig config;
    config.stateDirectory = stateDirectory_;
    config.registryImports = {file};
    {
        // A local machine, gone at the end of this scope before Boot() sets up another on the same
        // state directory. Anything the refused import had stored there would show in the second
        // boot.
        machine::Machine refused(config);
        const machine::BootResult result = refused.Boot();
        ASSERT_FALSE(result.ok);
        EXPECT_EQ(result.failure, machine::BootFailure::ImportRefused);
        EXPECT_NE(result.error.find("line 12"), std::string::npos) << result.error;
    }
    machine::CardSettings other;
    other.revision = 0x05;
    Boot({other});
    EXPECT_EQ(CardStates(), (std::vector<LONG>{-38, 0, 0, 0})) << "nothing of the file was applied";
}

// One way a card can fail: `apply` sets the condition on the card, `state` is the code the driver
// must then report. A plain function pointer is enough, as the lambdas below capture nothing.
struct FaultCase {
    const char* name;
    void (*apply)(card::CardConditions&);
    LONG state;
};

// GoogleTest finds this by the argument's type and prints the name in its messages; without it, it
// would print the struct's raw bytes.
void PrintTo(const FaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

class CardStartFaultTest : public CardStartTest, public ::testing::WithParamInterface<FaultCase> {};

// A good card keeps the driver loaded while plug-and-play removes the faulty one again.
TEST_P(CardStartFaultTest, AFaultyCardIsLeftWithItsFailureCode) {
    machine::CardSettings faulty;
    GetParam().apply(faulty.conditions);
    Boot({machine::CardSettings{}, faulty});
    EXPECT_EQ(M().Status(0).state, machine::DeviceState::Started);
    // Unlike a card of another revision, which stays Started, a faulty one fails its start for
    // plug-and-play as well.
    EXPECT_EQ(M().Status(1).state, machine::DeviceState::StartFailed);
    // A card that never ran keeps its failure code after its removal.
    EXPECT_EQ(CardStates(), (std::vector<LONG>{1, GetParam().state, 0, 0}));
}

// The first two faults both end in -37, so the state alone does not tell them apart; the case name
// does.
INSTANTIATE_TEST_SUITE_P(
    Faults, CardStartFaultTest,
    ::testing::Values(
        FaultCase{"DmaNeverReady", [](card::CardConditions& c) { c.dma_never_ready = true; }, -37},
        FaultCase{"DmaStartIgnored", [](card::CardConditions& c) { c.dma_start_ignored = true; }, -37},
        FaultCase{"TooFewInterrupts", [](card::CardConditions& c) { c.deliver_every_nth_block = 64; }, -26},
        FaultCase{"DmaInitError", [](card::CardConditions& c) { c.dma_error_bits = 0x2; }, -35}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A user thread registered for notices, acknowledging each from its APC.
struct NoticeClient {
    // `stop` and `registered` are atomic because the test and the client thread share them.
    // `codes` is not: the routine fills it on the client thread, and the test reads it only after
    // that thread is gone.
    std::atomic<bool> stop{false};
    std::atomic<bool> registered{false};
    std::vector<ULONG> codes;
    UserHandle sys = 0;
    // Filled in by the registration and sent back with each acknowledgement.
    ULONG handle = 0;
    // The routine gets no pointer to its client. It runs as an APC on the thread that registered,
    // so a thread-local pointer leads it there.
    static thread_local NoticeClient* current;

    static VOID Routine(PVOID code, PVOID, PVOID) {
        NoticeClient* client = current;
        client->codes.push_back(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(code)));
        IO_STATUS_BLOCK iosb{};
        ULONG word = client->handle;
        ntdll::NtDeviceIoControlFile(client->sys, 0, nullptr, nullptr, &iosb, kAckNotification, &word,
                                     sizeof(word), nullptr, 0);
    }

    void Run() {
        // Set before the registration, since a notice may come as soon as that is made and the
        // routine follows this pointer.
        current = this;
        sys = OpenDriver();
        // The routine goes to the driver as a 32-bit value of the process's routine table.
        ULONG routine = ntdll::UserRoutineAddress(&NoticeClient::Routine);
        IO_STATUS_BLOCK iosb{};
        ntdll::NtDeviceIoControlFile(sys, 0, nullptr, nullptr, &iosb, kRegisterClient, &routine,
                                     sizeof(routine), &handle, sizeof(handle));
        registered = true;
        while (!stop) {
            LARGE_INTEGER interval;
            interval.QuadPart = -static_cast<LONGLONG>(kMillisecond);
            // TRUE makes the wait alertable: user APCs such as the notices run only in such a
            // wait. Without it no notice would be taken or acknowledged. The short interval also
            // lets the loop see `stop` within about a millisecond.
            ntdll::NtDelayExecution(TRUE, &interval);
        }
        ntdll::NtClose(sys);
    }
};
thread_local NoticeClient* NoticeClient::current = nullptr;

TEST_F(CardStartTest, ARegisteredClientIsToldBeforeAndAfterACardStartsAndIsPulled) {
    Boot(1);
    process_ = ntemu::CreateUserProcess({});
    NoticeClient client;
    ntemu::EmulatedThread thread(
        process_, [&] { client.Run(); }, "notified client");
    // Machine time has to pass for the client thread to run, so the test steps it until the
    // registration is through.
    while (!client.registered)
        M().RunFor(kMillisecond);
    const ULONGLONG before = M().Now();
    ASSERT_EQ(M().InsertCard({}), 1);
    EXPECT_LT(M().Now() - before, 5 * kSecond) << "the acknowledgements ended each wait";
    M().PullCard(1);
    M().RunFor(10 * kMillisecond);
    // The flag comes before the thread is let go, as Run() loops until it is set. `client` lives
    // on this stack frame and must outlast the thread.
    client.stop = true;
    thread = ntemu::EmulatedThread();
    // Inserting the card gives 0 before and 1 after, pulling it the same pair again.
    EXPECT_EQ(client.codes, (std::vector<ULONG>{0, 1, 0, 1}));
    EXPECT_EQ(CardStates(), (std::vector<LONG>{1, -33, 0, 0})) << "a card that ran and went is disabled";
}

// The manager reads the driver-wide device every 40 ms without registering;
// the wave library's client closes its handle when told that a card goes.
TEST_F(CardStartTest, ACardPulledWhileAClientPollsAndANotifiedClientClosesItsHandleLeavesNothing) {
    Boot(2);
    process_ = ntemu::CreateUserProcess({});
    std::atomic<bool> polling{true};
    std::atomic<int> polls{0};
    ntemu::EmulatedThread poller(
        process_,
        [&] {
            UserHandle sys = OpenDriver();
            while (polling) {
                LONG block[5] = {};
                IO_STATUS_BLOCK iosb{};
                ntdll::NtDeviceIoControlFile(sys, 0, nullptr, nullptr, &iosb, kGetCardStates, nullptr, 0,
                                             block, sizeof(block));
                ++polls;
                LARGE_INTEGER interval;
                interval.QuadPart = -static_cast<LONGLONG>(40 * kMillisecond);
                // Not alertable, unlike the other thread's wait: this client never registers and
                // has no notices to take.
                ntdll::NtDelayExecution(FALSE, &interval);
            }
            ntdll::NtClose(sys);
        },
        "manager");
    std::atomic<bool> closing{false};
    std::atomic<bool> registered{false};
    // Static because the routine must convert to a plain function pointer and so cannot capture;
    // it can still name a static variable.
    static std::atomic<UserHandle> closingHandle;
    ntemu::EmulatedThread closer(
        process_,
        [&] {
            closingHandle = OpenDriver();
            ULONG routine = ntdll::UserRoutineAddress(+[](PVOID code, PVOID, PVOID) {
                // Told that a card goes: let go of the driver at once, without an answer.
                if (reinterpret_cast<ULONG_PTR>(code) == 0 && closingHandle)
                    ntdll::NtClose(closingHandle.exchange(0));
            });
            ULONG handle = 0;
            IO_STATUS_BLOCK iosb{};
            ntdll::NtDeviceIoControlFile(closingHandle, 0, nullptr, nullptr, &iosb, kRegisterClient, &routine,
                                         sizeof(routine), &handle, sizeof(handle));
            registered = true;
            while (!closing) {
                LARGE_INTEGER interval;
                interval.QuadPart = -static_cast<LONGLONG>(kMillisecond);
                ntdll::NtDelayExecution(TRUE, &interval);
            }
        },
        "wave library");
    while (!registered)
        M().RunFor(kMillisecond);
    // Gives the poller some five rounds before the card goes; with the 200 ms after it, about ten,
    // well above the five the test asks to be exceeded.
    M().RunFor(200 * kMillisecond);
    const ULONGLONG before = M().Now();
    M().PullCard(1);
    EXPECT_LT(M().Now() - before, 5 * kSecond) << "a client that let go is not waited for";
    M().RunFor(200 * kMillisecond);
    // Both flags are set before either thread is let go, since each loops until its own is cleared
    // or set.
    polling = false;
    closing = true;
    poller = ntemu::EmulatedThread();
    closer = ntemu::EmulatedThread();
    EXPECT_GT(polls.load(), 5);
    // Zero shows that the notice did arrive: only the routine puts it there, and the exchange
    // keeps a second notice from closing the handle again.
    EXPECT_EQ(closingHandle.load(), 0u);
    EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 0u);
    EXPECT_EQ(CardStates(), (std::vector<LONG>{1, -33, 0, 0}));
    // The process and what it still holds go before the last card and the shutdown report, so that
    // the report shows only what the driver left. The null keeps TearDown from ending it again.
    ntemu::EndProcess(process_);
    process_ = nullptr;
    M().PullCard(0);
    const machine::ShutdownReport report = M().Shutdown();
    EXPECT_TRUE(report.Clean()) << report.Describe();
}

TEST_F(CardStartTest, TheDriverGoesAfterTheLastCardAndLeavesNoPool) {
    Boot(2);
    // Lets the started cards run for a while, so the removal meets a driver at work and not one
    // just started.
    M().RunFor(100 * kMillisecond);
    M().PullCard(1);
    M().PullCard(0);
    EXPECT_FALSE(M().DriverLoaded());
    // 156'250 units of 100 ns are 15.625 ms, the usual Windows clock tick.
    EXPECT_EQ(ntemu::TimerResolution(), 156'250u) << "the 1 ms resolution is given back";
    const machine::ShutdownReport report = M().Shutdown();
    EXPECT_TRUE(report.Clean()) << report.Describe();
}

} // namespace
