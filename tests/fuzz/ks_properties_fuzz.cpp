// Fuzz target: the WavePci miniport's property and intersection requests as
// port class hands them on, over card objects in memory. Each input is a
// sequence of requests: a property item of the filter or of a node (volume,
// mute, CPU resources, the pin's constrained ranges), any verb, node, instance
// and value sizes and bytes; and data-range intersections with client ranges
// of any size and content against each of the filter's ranges.
//
// Findings: a sanitizer report (a read or write outside the request's
// buffers), a handler claiming more bytes than its buffer holds, a success
// whose result lies outside the output buffer, or pool blocks left behind.
#include "cardobj.h"
#include "dmaengine.h"
#include "extioctl.h"
#include "minwave.h"
#include "mixer.h"
#include "wavetables.h"

#include <ntemu/kernel.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG kWindowBytes = 0x100;

struct Rig {
    ntemu::KernelSession session;
    std::vector<ULONG> window = std::vector<ULONG>(kWindowBytes / sizeof(ULONG), 0);
    std::vector<UCHAR> dma = std::vector<UCHAR>(CARD_DMA_BUFFER_BYTES, 0);
    TCardObject* card = nullptr;
    std::vector<CMiniportWavePci*> miniports;

    Rig() {
        if (CreateExtIoctlTable() != 1)
            std::abort();
        TCardResources resources{};
        resources.ResourceWord = 0x30;
        resources.Window = window.data();
        resources.WindowLength = kWindowBytes;
        resources.DmaPhysical = 0x00200000ULL;
        resources.DmaBuffer = dma.data();
        if (!CreateCardObject(&card, nullptr, 0, &resources, nullptr))
            std::abort();
        card->HardwareStarted = 1;
        LoadMixerSettings(card);
        ReapplyMixerSettings(card, 3);
        for (TChannelBank* bank : card->Banks) {
            const LONG pairs = bank->OutputCount > bank->InputCount ? bank->OutputCount : bank->InputCount;
            for (LONG i = 0; i < pairs; ++i) {
                PUNKNOWN unknown = nullptr;
                if (!NT_SUCCESS(CreateMiniport(&unknown, nullptr, nullptr,
                                               i < bank->InputCount ? bank->Inputs[i] : nullptr,
                                               i < bank->OutputCount ? bank->Outputs[i] : nullptr)))
                    std::abort();
                miniports.push_back(static_cast<CMiniportWavePci*>(static_cast<IMiniportWavePci*>(unknown)));
            }
        }
    }
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

const PCPROPERTY_ITEM* ItemOf(const PCFILTER_DESCRIPTOR* d, FuzzedDataProvider& input, PULONG node) {
    const ULONG choice = input.ConsumeIntegralInRange<ULONG>(0, 4);
    *node = ULONG(-1);
    if (choice == 0 || d->NodeCount < 2)
        return &d->AutomationTable->Properties[0];
    *node = input.ConsumeIntegralInRange<ULONG>(0, d->NodeCount); // one past the end as well
    const ULONG tableNode = *node < 2 ? *node : 0;
    const PCAUTOMATION_TABLE* table = d->Nodes[tableNode].AutomationTable;
    return &table->Properties[input.ConsumeIntegralInRange<ULONG>(0, table->PropertyCount - 1)];
}

void PropertyRequest(CMiniportWavePci* miniport, FuzzedDataProvider& input) {
    PPCFILTER_DESCRIPTOR d = nullptr;
    if (!NT_SUCCESS(miniport->GetDescription(&d)))
        std::abort();
    ULONG node = 0;
    const PCPROPERTY_ITEM* item = ItemOf(d, input, &node);
    const ULONG verbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT,
                           input.ConsumeIntegral<ULONG>()};
    const ULONG verb = verbs[input.ConsumeIntegralInRange<ULONG>(0, 3)];
    const ULONG instanceSize = input.ConsumeIntegralInRange<ULONG>(0, 16);
    const ULONG valueSize = input.ConsumeIntegralInRange<ULONG>(0, 256);
    // Buffers exactly as large as their sizes, so a handler that reads or
    // writes past them is reported.
    std::vector<UCHAR> instance = input.ConsumeBytes<UCHAR>(instanceSize);
    instance.resize(instanceSize);
    std::vector<UCHAR> value = input.ConsumeBytes<UCHAR>(valueSize);
    value.resize(valueSize);
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = static_cast<PUNKNOWN>(static_cast<IMiniportWavePci*>(miniport));
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    request.InstanceSize = instanceSize;
    request.Instance = instanceSize ? instance.data() : nullptr;
    request.ValueSize = valueSize;
    request.Value = valueSize ? value.data() : nullptr;
    const NTSTATUS status = NodePropertyHandler(&request);
    if (NT_SUCCESS(status) && request.ValueSize > valueSize)
        std::abort(); // claims more than the buffer holds
}

void Intersection(CMiniportWavePci* miniport, FuzzedDataProvider& input) {
    PPCFILTER_DESCRIPTOR d = nullptr;
    if (!NT_SUCCESS(miniport->GetDescription(&d)))
        std::abort();
    const ULONG pin = input.ConsumeIntegralInRange<ULONG>(0, d->PinCount - 1);
    const KSPIN_DESCRIPTOR& ks = d->Pins[pin].KsPinDescriptor;
    PKSDATARANGE ours = ks.DataRanges[input.ConsumeIntegralInRange<ULONG>(0, ks.DataRangesCount - 1)];
    // A client range of some size, its head claiming any FormatSize, often an audio PCM range.
    const size_t bytes = input.ConsumeIntegralInRange<size_t>(sizeof(KSDATARANGE), 2 * sizeof(KSDATARANGE_AUDIO));
    std::vector<UCHAR> client(bytes);
    const std::vector<UCHAR> raw = input.ConsumeBytes<UCHAR>(bytes);
    std::memcpy(client.data(), raw.data(), raw.size());
    auto* range = reinterpret_cast<PKSDATARANGE>(client.data());
    if (input.ConsumeBool()) {
        range->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        range->Specifier = ours->Specifier;
    }
    if (input.ConsumeBool())
        range->FormatSize = static_cast<ULONG>(bytes);
    // The port hands on only ranges whose claimed size lies within the request.
    if (range->FormatSize > bytes)
        range->FormatSize = static_cast<ULONG>(bytes);
    const ULONG outputLength = input.ConsumeIntegralInRange<ULONG>(0, 128);
    std::vector<UCHAR> output(outputLength);
    ULONG resultLength = 0;
    const NTSTATUS status = miniport->DataRangeIntersection(pin, range, ours, outputLength,
                                                            outputLength ? output.data() : nullptr, &resultLength);
    if (NT_SUCCESS(status) && resultLength > outputLength)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& rig = TheRig();
    FuzzedDataProvider input(data, size);
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        CMiniportWavePci* miniport =
            rig.miniports[input.ConsumeIntegralInRange<size_t>(0, rig.miniports.size() - 1)];
        if (input.ConsumeBool())
            PropertyRequest(miniport, input);
        else
            Intersection(miniport, input);
    }
    return 0;
}
