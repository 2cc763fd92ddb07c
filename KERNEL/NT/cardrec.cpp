// Card records: unlinking one from the driver's card list and freeing it with
// its control devices.
#include "frame.h"
#include "ctrldev.h"

namespace {

void UnlinkCardRecord(CardRecord* record) {
    if (record->PrevCard)
        record->PrevCard->NextCard = record->NextCard;
    else if (record->Owner && record->Owner->CardList == record)
        record->Owner->CardList = record->NextCard;
    if (record->NextCard)
        record->NextCard->PrevCard = record->PrevCard;
    record->PrevCard = nullptr;
    record->NextCard = nullptr;
}

} // namespace

VOID FreeCardRecord(CardRecord* Record) {
    if (!Record)
        return;
    FreeUnicodeString(&Record->KeyPath);
    UnlinkCardRecord(Record);
    for (PDEVICE_OBJECT& device : Record->Devices) {
        ControlDeviceDelete(device);
        device = nullptr;
    }
    Record->CardDevice = nullptr;
    ExFreePoolWithTag(Record, WDM_POOL_TAG);
}
