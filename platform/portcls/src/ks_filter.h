// What the filter and pin files share: property dispatch through the
// miniport's automation tables to port class's own answers, the
// description's tables, and the files' contexts.
#pragma once

#include "wavepci_port.h"
#include "ks_request.h"

namespace portcls {

// Port class's own answers to a property of a filter or pin file.
typedef NTSTATUS (*PortPropertyHandler)(CPortWavePci& port, PMINIPORTWAVEPCISTREAM stream,
                                        const KSPROPERTY& property, ULONG verb, KsRequest& request,
                                        ULONG* information);

// A property request on a file of the port (pinId ULONG(-1) for the
// filter): a node's property goes to that node's automation table; others
// to the pin's table, the filter's, and then to portOwn (which finds
// context as the request's). Completes it.
NTSTATUS HandleProperty(CPortWavePci& port, PMINIPORTWAVEPCISTREAM stream, ULONG pinId, PIRP irp,
                        PortPropertyHandler portOwn, void* context = nullptr);

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// The categories the filter is offered under: its own, or, when it names
// none, audio, render (a pin takes a client's data in) and capture (a pin
// gives data out to a client).
ULONG CategoriesOf(const PCFILTER_DESCRIPTOR& filter, const GUID* categories[3]);
const PCPIN_DESCRIPTOR& PinDescriptorAt(const PCFILTER_DESCRIPTOR& filter, ULONG pin);

// Makes the context the file's (port class's dispatch finds it there);
// deleted when the file is closed.
NTSTATUS AttachFileContext(PFILE_OBJECT file, FileContext* context);

// Holds the port's mutex for a scope: its property requests and pin state
// changes one at a time.
class PortLock {
public:
    explicit PortLock(CPortWavePci& port) : lock_(port.Lock()) {
        KeWaitForSingleObject(lock_, Executive, KernelMode, FALSE, nullptr);
    }
    ~PortLock() { KeReleaseMutex(lock_, FALSE); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    PKMUTEX lock_;
};

// A format's (or range's) GUID against one the pin offers, either side a wildcard.
inline bool Matches(const GUID& wanted, const GUID& offered, const GUID& wildcard) {
    return IsEqualGUIDAligned(wanted, offered) || IsEqualGUIDAligned(wanted, wildcard) ||
           IsEqualGUIDAligned(offered, wildcard);
}

} // namespace portcls
