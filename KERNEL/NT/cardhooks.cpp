// Start and teardown steps of parts of the driver that are not built yet:
// each does nothing and reports success, so a card starts and goes without them.
#include "cardhooks.h"

ULONG GroupsCardStarted(CardRecord* Record) {
    UNREFERENCED_PARAMETER(Record);
    return 1;
}

VOID GroupsCardStopped(CardRecord* Record) {
    UNREFERENCED_PARAMETER(Record);
}

ULONG AsioCardStarted(CardRecord* Record) {
    UNREFERENCED_PARAMETER(Record);
    return 1;
}

VOID AsioCardStopped(CardRecord* Record) {
    UNREFERENCED_PARAMETER(Record);
}

ULONG RegisterSamplerInterface(PDEVICE_OBJECT Pdo, DriverRecord* Driver) {
    UNREFERENCED_PARAMETER(Pdo);
    UNREFERENCED_PARAMETER(Driver);
    return 1;
}

VOID UnregisterSamplerInterface() {}

VOID RebuildSamplerClients() {}

