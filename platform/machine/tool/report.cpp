// Reports of the machine tool: card states read through the system-call
// boundary in a user process of the tool's own, the published device names
// from the registry, and the simulated cards' own view.
#include "report.h"

#include "registry_key.h"

#include <ntemu/kernel.h>
#include <ntemu/objects.h>
#include <ntemu/syscall.h>

#include <cstdio>
#include <cstring>

namespace machine::tool {

namespace {

// The driver-wide device's card-states request and its reply, as user
// programs of the card know them.
constexpr ULONG kGetCardStates = 0xC210E004;
// The driver fills this block as the request's output buffer, so its layout must stay as it is:
// one 4-byte status and four 4-byte states make the 20 bytes asserted below.
struct CardStatusBlock {
    LONG Status;
    // Indexed by card number; the loop in CardStatesReport relies on there being four entries.
    LONG CardState[4];
};
static_assert(sizeof(CardStatusBlock) == 20);

std::u16string ServiceKey(const std::u16string& service) {
    return std::u16string(kControlSetKey) + u"\\Services\\" + service;
}

// Any value without a case of its own reads as "failed", -5 for example; CardStatesReport prints
// the number beside the text, so the exact code is not lost.
const char* CardStateText(LONG state) {
    switch (state) {
    case 1:
        return "running";
    case 0:
        return "empty";
    case -33:
        return "disabled";
    case -38:
        return "firmware does not match";
    default:
        return "failed";
    }
}

// The first name published under "Parameters\Devices": the driver-wide device.
std::u16string DriverWideDevice(const std::u16string& service) {
    RegistryKey key;
    // A key that cannot be opened and a key without values both give an empty string, which
    // CardStatesReport takes to mean that there is no such device.
    if (!NT_SUCCESS(RegistryKey::Open(ServiceKey(service) + u"\\Parameters\\Devices", &key)))
        return {};
    const auto values = key.Values();
    return values.empty() ? std::u16string{} : values.front().name;
}

// Runs the request as a thread of a user process of the tool's own.
NTSTATUS QueryCardStates(const std::u16string& device, CardStatusBlock* block) {
    ntemu::ProcessOptions options;
    options.imageName = "hcx824-machine.exe";
    PEPROCESS process = ntemu::CreateUserProcess(options);
    // Stays a failure unless the thread gets as far as storing a result of its own.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    {
        ntemu::EmulatedThread thread(
            process,
            [&] {
                const std::u16string path = u"\\??\\" + device;
                UNICODE_STRING name;
                name.Buffer = const_cast<PWCHAR>(reinterpret_cast<const WCHAR*>(path.c_str()));
                // Counted in bytes without a terminator: a 10-character device name gives a
                // 14-character path and a Length of 28.
                name.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
                name.MaximumLength = name.Length;
                IO_STATUS_BLOCK iosb{};
                ntemu::UserHandle handle = 0;
                // FILE_SYNCHRONOUS_IO_NONALERT makes the request below wait for its completion, so
                // block and iosb are not left in use by a pending operation.
                status = ntdll::NtCreateFile(
                    &handle, GENERIC_READ | GENERIC_WRITE, &name, OBJ_CASE_INSENSITIVE, &iosb, 0,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT);
                if (!NT_SUCCESS(status))
                    return;
                // The request has no input, only the reply buffer. Its status is kept while the
                // handle is closed, whether it succeeded or not.
                status = ntdll::NtDeviceIoControlFile(handle, 0, nullptr, nullptr, &iosb, kGetCardStates,
                                                      nullptr, 0, block, sizeof *block);
                ntdll::NtClose(handle);
            },
            "hcx824-machine");
        // The thread writes to status and block through references into the callers' frames, so it
        // must have ended before either is read and before the process is ended.
        thread.join();
    }
    ntemu::EndProcess(process, STATUS_SUCCESS);
    return status;
}

// Builds one line for each occupied slot, with the last status in parentheses only when it is a
// failure.
std::string PnpView(Machine& machine) {
    std::string text;
    for (unsigned slot = 0; slot < machine.SlotCount(); ++slot) {
        const SlotStatus status = machine.Status(static_cast<int>(slot));
        if (status.state == DeviceState::Empty)
            continue;
        text += "  card " + std::to_string(slot) + ": " + DeviceStateName(status.state);
        if (!NT_SUCCESS(status.lastStatus))
            text += std::string(" (") + NtStatusName(status.lastStatus) + ")";
        text += "\n";
    }
    return text.empty() ? "  no card in the machine\n" : text;
}

// A key that cannot be opened leaves text untouched, heading included; PublishedNamesReport
// depends on this to recognise that nothing was published. A key that opens but holds no values
// still gets its heading.
void AppendValues(std::string& text, const std::u16string& path, const std::string& heading) {
    RegistryKey key;
    if (!NT_SUCCESS(RegistryKey::Open(path, &key)))
        return;
    text += heading + "\n";
    for (const auto& value : key.Values()) {
        // Long enough for the largest value: 9 characters up to "0x", 8 hex digits, the closing
        // parenthesis and the terminator make 19.
        char data[24] = "";
        // The size is checked as well as the type, since the copy below reads exactly four bytes.
        if (value.type == REG_DWORD && value.data.size() == 4) {
            ULONG number;
            std::memcpy(&number, value.data.data(), 4);
            std::snprintf(data, sizeof data, " (type 0x%lX)", static_cast<unsigned long>(number));
        }
        text += "    " + Narrow(value.name) + data + "\n";
    }
}

} // namespace

// Prefers the driver's own answer and falls back to PnpView both when no device name is published
// and when the request fails; the opening words tell the two cases apart.
std::string CardStatesReport(Machine& machine, const std::u16string& service) {
    const std::u16string device = DriverWideDevice(service);
    if (!device.empty()) {
        CardStatusBlock block{};
        const NTSTATUS status = QueryCardStates(device, &block);
        if (NT_SUCCESS(status)) {
            std::string text = "Card states (from \\\\.\\" + Narrow(device) + "):\n";
            for (int card = 0; card < 4; ++card)
                text += "  card " + std::to_string(card) + ": " + std::to_string(block.CardState[card]) +
                        " " + CardStateText(block.CardState[card]) + "\n";
            return text;
        }
        return "Card states: the request to \\\\.\\" + Narrow(device) + " failed with " +
               NtStatusName(status) + "; plug-and-play knows:\n" + PnpView(machine);
    }
    return "Card states: the driver published no driver-wide device; plug-and-play knows:\n" +
           PnpView(machine);
}

std::string PublishedNamesReport(const std::u16string& service) {
    std::string text;
    const std::u16string parameters = ServiceKey(service) + u"\\Parameters";
    AppendValues(text, parameters + u"\\Devices", "  Parameters\\Devices:");
    // Card numbers without a key add nothing, so gaps in the numbering do no harm.
    for (int card = 0; card < 4; ++card) {
        const std::u16string number = Widen(std::to_string(card));
        AppendValues(text, parameters + u"\\Card" + number + u"\\Devices",
                     "  Parameters\\Card" + std::to_string(card) + "\\Devices:");
    }
    return "Published device names:\n" + (text.empty() ? "  none\n" : text);
}

// Reads the simulated cards directly, without going through the driver, so it can be compared with
// what CardStatesReport says.
std::string CardsReport(Machine& machine) {
    std::string text = "Cards:\n";
    bool any = false;
    for (unsigned slot = 0; slot < machine.SlotCount(); ++slot) {
        card::Card* card = machine.CardIn(static_cast<int>(slot));
        if (!card)
            continue;
        any = true;
        const card::DmaSnapshot dma = card->observe().dma();
        const card::ClockSnapshot clock = card->observe().clock();
        char line[256];
        // Started is tested before initialised, so a card that is both shows as running. The casts
        // match the counters to %llu whatever their own width.
        std::snprintf(
            line, sizeof line,
            "  card %u: revision %02X, %s, DMA %s, %llu frames, %llu block events, %llu interrupts, "
            "frame clock %.0f Hz\n",
            slot, card->pci_identity().revision,
            card->knobs().conditions().converter_bus.src_fitted ? "SRC fitted" : "no SRC",
            dma.started ? "running" : (dma.initialised ? "initialised" : "idle"),
            static_cast<unsigned long long>(dma.frames_transferred),
            static_cast<unsigned long long>(dma.block_events),
            static_cast<unsigned long long>(dma.interrupts_requested), clock.frame_rate);
        text += line;
    }
    return any ? text : text + "  none\n";
}

} // namespace machine::tool
