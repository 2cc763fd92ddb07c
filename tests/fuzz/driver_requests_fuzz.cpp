// Fuzz target: request sequences to the driver-wide device and the card
// devices of the emulated PC with the real driver. Each input is read as a
// sequence of steps (open, close, a device request with its control code,
// lengths and buffer bytes, a card pulled or inserted, time passing) run by
// one user process; handles may be held while the last card goes and the
// driver unloads. Every input starts with no card and the driver unloaded,
// and ends the same way, so what the driver left in the pool after its
// unload is a leak of that input.
//
// Findings (the process aborts with the report, and libFuzzer keeps the
// input): a bug check, a sanitizer report, pool blocks left after the
// unload, a driver that does not unload once its files are closed and its
// cards are gone, and a hang (libFuzzer's -timeout).
#include "fuzz_machine.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <deque>
#include <vector>

namespace {

using hcxfuzz::FuzzMachine;
using ntemu::UserHandle;

// The control codes user programs send, and the neighbours of their ranges.
constexpr ULONG kControlCodes[] = {0xC210E000, 0xC210E004, 0xC210E008, 0xC210E00C, 0xC210E010, 0xC210E014,
                                   0xC210E018, 0xC210E01C, 0xC210E020, 0xC210E024, 0xC210E028, 0xC210E02E,
                                   0xC210E032, 0xC210E034, 0xC210E038, 0xC210E040, 0xC210E044, 0xC210E048,
                                   0xC210E04C, 0xC210E050, 0xC210E054, 0xC210E058, 0xC210E05C, 0xC210E060,
                                   0xC211E000, 0xC211E004, 0xC212E04C, 0xC216E000, 0x00000000, 0xFFFFFFFF};

constexpr unsigned kMaxHandles = 8;
constexpr unsigned kMaxSteps = 64;
constexpr size_t kMaxBuffer = 4096;

enum class Step : uint8_t {
    OpenDriver,
    OpenCard,
    Close,
    Request,
    Pull,
    Insert,
    RemoveSafely,
    Wait,
    kMaxValue = Wait
};

// The buffers and status blocks of requests stay valid until the input's
// process has ended: a request may complete after the call returns.
struct Buffers {
    std::deque<std::vector<uint8_t>> data;
    std::deque<IO_STATUS_BLOCK> status;
};

// A buffer pointer for a request: null, a real buffer of the length, or an
// address in the low 64 KiB that no caller owns.
void* RequestBuffer(FuzzedDataProvider& input, Buffers& buffers, ULONG* length) {
    const uint8_t form = input.ConsumeIntegralInRange<uint8_t>(0, 7);
    if (form == 0) { // a huge length without memory behind it
        *length = input.ConsumeBool() ? 0xFFFFFFFF : 0x80000000;
        return input.ConsumeBool() ? nullptr : reinterpret_cast<void*>(0x1000);
    }
    if (form == 1) {
        *length = input.ConsumeIntegralInRange<ULONG>(0, 64);
        return nullptr;
    }
    *length = input.ConsumeIntegralInRange<ULONG>(0, form == 2 ? kMaxBuffer : 64);
    std::vector<uint8_t>& buffer = buffers.data.emplace_back(input.ConsumeBytes<uint8_t>(*length));
    buffer.resize(*length);
    return buffer.empty() ? nullptr : buffer.data();
}

void RunSteps(FuzzMachine& fuzz, FuzzedDataProvider& input, Buffers& buffers) {
    std::vector<UserHandle> handles;
    for (unsigned step = 0; step < kMaxSteps && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeEnum<Step>()) {
        case Step::OpenDriver:
        case Step::OpenCard: {
            if (handles.size() >= kMaxHandles)
                break;
            const unsigned card = input.ConsumeIntegralInRange<unsigned>(0, 3);
            const UserHandle handle = fuzz.Open(
                card == 0 && input.ConsumeBool() ? u"\\??\\hcx824Sys000" : hcxfuzz::CardDeviceName(card));
            if (handle)
                handles.push_back(handle);
            break;
        }
        case Step::Close:
            if (!handles.empty()) {
                const size_t index = input.ConsumeIntegralInRange<size_t>(0, handles.size() - 1);
                fuzz.Close(handles[index]);
                handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(index));
            }
            break;
        case Step::Request: {
            // A handle of the process, a closed one or a made-up value.
            UserHandle handle = input.ConsumeIntegral<uint16_t>();
            if (!handles.empty() && input.ConsumeBool())
                handle = handles[input.ConsumeIntegralInRange<size_t>(0, handles.size() - 1)];
            const ULONG code =
                input.ConsumeBool() ? input.PickValueInArray(kControlCodes) : input.ConsumeIntegral<ULONG>();
            ULONG inLength = 0, outLength = 0;
            void* in = RequestBuffer(input, buffers, &inLength);
            void* out = RequestBuffer(input, buffers, &outLength);
            fuzz.Request(handle, code, in, inLength, out, outLength, &buffers.status.emplace_back());
            break;
        }
        case Step::Pull:
            fuzz.M().PullCard(input.ConsumeIntegralInRange<int>(0, FuzzMachine::kCards - 1));
            break;
        case Step::Insert:
            fuzz.M().InsertCard({}, input.ConsumeIntegralInRange<int>(0, FuzzMachine::kCards - 1));
            break;
        case Step::RemoveSafely:
            fuzz.M().RemoveCard(input.ConsumeIntegralInRange<int>(0, FuzzMachine::kCards - 1));
            break;
        case Step::Wait:
            fuzz.M().RunFor(input.ConsumeIntegralInRange<ULONGLONG>(0, 50) * 10'000);
            break;
        }
        fuzz.CheckNoBugCheck();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzMachine& fuzz = FuzzMachine::Instance();
    FuzzedDataProvider input(data, size);
    const bool administrator = input.ConsumeBool();
    const unsigned cards = input.ConsumeIntegralInRange<unsigned>(1, FuzzMachine::kCards);
    fuzz.BeginInput(cards, administrator);
    Buffers buffers;
    RunSteps(fuzz, input, buffers);
    fuzz.EndInput(); // the process ends, its requests complete; then the buffers go
    return 0;
}
