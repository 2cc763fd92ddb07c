// The WavePci subdevices of a started card: its adapter common object with
// its power management, and one miniport, port and subdevice per channel
// pair of each bank.
#include "adaptercommon.h"
#include "cardhooks.h"
#include "cardlife.h"
#include "minwave.h"

namespace {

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
    }
    if (port)
        port->Release();
    miniport->Release();
    return status;
}

} // namespace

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
