// Pins of the port's filter.
#include "ks_filter.h"

namespace portcls {

// not built yet: pins come with the port's streams.
NTSTATUS CreatePinFile(CPortWavePci* port, PIRP irp, PFILE_OBJECT file, const WCHAR* rest, ULONG restChars) {
    UNREFERENCED_PARAMETER(port);
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(file);
    UNREFERENCED_PARAMETER(rest);
    UNREFERENCED_PARAMETER(restChars);
    return STATUS_NOT_IMPLEMENTED;
}

} // namespace portcls
