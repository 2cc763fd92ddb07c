// The WavePci subdevices of a started card: its adapter common object with
// its power management, and one miniport, port and subdevice per channel
// pair of each bank.
#include "adaptercommon.h"
#include "cardhooks.h"
#include "cardlife.h"
#include "minwave.h"

namespace {

const GUID* const SubdeviceCategories[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE};
const WCHAR WaveFilterClassId[] = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";

// Case-insensitive search of a zero-terminated name in a link.
bool LinkNames(const WCHAR* Link, const WCHAR* Name) {
    const auto upper = [](WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; };
    for (const WCHAR* start = Link; *start; ++start) {
        ULONG i = 0;
        while (Name[i] && start[i] && upper(start[i]) == upper(Name[i]))
            ++i;
        if (Name[i] == 0)
            return true;
    }
    return false;
}

ULONG Chars(const WCHAR* Text) {
    ULONG chars = 0;
    while (Text[chars])
        ++chars;
    return chars;
}

NTSTATUS WriteStringValue(HANDLE Key, const WCHAR* Name, const WCHAR* Text) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, Name);
    return ZwSetValueKey(Key, &valueName, 0, REG_SZ, const_cast<WCHAR*>(Text), (Chars(Text) + 1) * sizeof(WCHAR));
}

// The class id and friendly name of the subdevice in the key of its
// interface of the category; STATUS_UNSUCCESSFUL when no interface of the
// card names the subdevice.
NTSTATUS WriteCategoryValues(PDEVICE_OBJECT Pdo, const GUID* Category, CMiniportWavePci* Miniport) {
    PWSTR links = nullptr;
    if (!NT_SUCCESS(IoGetDeviceInterfaces(Category, Pdo, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &links)) || !links)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (PWSTR link = links; *link; link += Chars(link) + 1) {
        if (!LinkNames(link, Miniport->SubdeviceName()))
            continue;
        UNICODE_STRING linkName;
        RtlInitUnicodeString(&linkName, link);
        HANDLE key = nullptr;
        status = IoOpenDeviceInterfaceRegistryKey(&linkName, KEY_ALL_ACCESS, &key);
        if (NT_SUCCESS(status)) {
            status = WriteStringValue(key, u"CLSID", WaveFilterClassId);
            if (NT_SUCCESS(status))
                status = WriteStringValue(key, u"FriendlyName", Miniport->FriendlyName());
            ZwClose(key);
        }
        break;
    }
    ExFreePool(links);
    return status;
}

// One subdevice: the miniport of the pair, its port, and the filter offered under the miniport's name.
NTSTATUS RegisterSubdevice(PDEVICE_OBJECT Fdo, PIRP Irp, CAdapterCommon* Adapter, TChannel* Input,
                           TChannel* Output) {
    PUNKNOWN miniport = nullptr;
    NTSTATUS status = CreateMiniport(&miniport, Adapter, nullptr, Input, Output);
    if (!NT_SUCCESS(status))
        return status;
    PPORT port = nullptr;
    status = PcNewPort(&port, CLSID_PortWavePci);
    if (NT_SUCCESS(status))
        status = port->Init(Fdo, Irp, miniport, static_cast<PUNKNOWN>(static_cast<IAdapterPowerManagement*>(Adapter)),
                            nullptr);
    if (NT_SUCCESS(status)) {
        auto* wave = static_cast<CMiniportWavePci*>(static_cast<IMiniportWavePci*>(miniport));
        status = PcRegisterSubdevice(Fdo, const_cast<PWSTR>(wave->SubdeviceName()), port);
        if (NT_SUCCESS(status))
            status = WriteSubdeviceInterfaceValues(Adapter, wave);
    }
    if (port)
        port->Release();
    miniport->Release();
    return status;
}

} // namespace

NTSTATUS WriteSubdeviceInterfaceValues(CAdapterCommon* Adapter, CMiniportWavePci* Miniport) {
    CardRecord* record = Adapter ? Adapter->Record() : nullptr;
    PDEVICE_OBJECT pdo = record && record->Slot < MAX_CARDS ? record->Owner->SlotPdo[record->Slot] : nullptr;
    if (!pdo || !Miniport)
        return STATUS_UNSUCCESSFUL;
    const BOOLEAN wanted[] = {TRUE, Miniport->HasRenderPin(), Miniport->HasCapturePin()};
    for (ULONG i = 0; i < 3; ++i) {
        if (!wanted[i])
            continue;
        const NTSTATUS status = WriteCategoryValues(pdo, SubdeviceCategories[i], Miniport);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

LONG RegisterBankSubdevices(PDEVICE_OBJECT Fdo, PIRP Irp, CardRecord* Record) {
    TCardObject* card = Record ? Record->CardObject : nullptr;
    if (!card || !NT_SUCCESS(CreateAdapterCommon(Record)))
        return CARD_RESULT_SUBDEVICES;
    auto* adapter = static_cast<CAdapterCommon*>(Record->AdapterCommon);
    NTSTATUS status = PcRegisterAdapterPowerManagement(
        static_cast<PUNKNOWN>(static_cast<IAdapterPowerManagement*>(adapter)), Fdo);
    // A port class driver without adapter power management makes no WavePci
    // ports either: the card runs for its other clients alone.
    if (status == STATUS_NOT_IMPLEMENTED)
        return 1;
    if (!NT_SUCCESS(status))
        return CARD_RESULT_SUBDEVICES;
    for (TChannelBank* bank : card->Banks) {
        if (!bank)
            continue;
        const LONG pairs = bank->OutputCount > bank->InputCount ? bank->OutputCount : bank->InputCount;
        for (LONG i = 0; i < pairs; ++i) {
            TChannel* input = i < bank->InputCount ? bank->Inputs[i] : nullptr;
            TChannel* output = i < bank->OutputCount ? bank->Outputs[i] : nullptr;
            if (!NT_SUCCESS(RegisterSubdevice(Fdo, Irp, adapter, input, output)))
                return CARD_RESULT_SUBDEVICES;
        }
    }
    return 1;
}
