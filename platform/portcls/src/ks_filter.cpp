// The port's filter as clients see it: its property requests (those of the
// miniport's automation tables first, at the filter, a pin or a node, then
// port class's own pin and topology properties), its node events, and the
// checks of the miniport's description.
#include "ks_filter.h"

#include <nt/zw.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

namespace portcls {
namespace {

// ---- the description ------------------------------------------------------------------------------
const PCPIN_DESCRIPTOR& PinAt(const PCFILTER_DESCRIPTOR& filter, ULONG pin) {
    // Steps by the descriptor's own PinSize, not by sizeof, because a miniport may use a larger
    // record that begins with PCPIN_DESCRIPTOR. With a PinSize of sizeof + 16, pin 2 starts 32
    // bytes beyond where plain array indexing would look. There is no range check: callers compare
    // the pin with PinCount first.
    return *reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter.Pins) +
                                                      pin * filter.PinSize);
}

const PCNODE_DESCRIPTOR& NodeAt(const PCFILTER_DESCRIPTOR& filter, ULONG node) {
    // Same stepping as PinAt, with NodeSize as the stride; node must be below NodeCount.
    return *reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter.Nodes) +
                                                       node * filter.NodeSize);
}

bool ValidTable(const PCAUTOMATION_TABLE* table) {
    // A missing table is valid and simply offers nothing; both Find functions below return nullptr
    // for it.
    if (!table)
        return true;
    // An item size below the structure would make neighbouring items overlap when PropertyItemAt
    // steps through them. A larger one is accepted, and the pointer and size matter only when the
    // count is not zero.
    if (table->PropertyCount && (!table->Properties || table->PropertyItemSize < sizeof(PCPROPERTY_ITEM)))
        return false;
    if (table->EventCount && (!table->Events || table->EventItemSize < sizeof(PCEVENT_ITEM)))
        return false;
    return true;
}

const PCPROPERTY_ITEM* PropertyItemAt(const PCAUTOMATION_TABLE& table, ULONG i) {
    // The stride is the table's PropertyItemSize, which ValidTable has required to be at least
    // sizeof(PCPROPERTY_ITEM).
    return reinterpret_cast<const PCPROPERTY_ITEM*>(reinterpret_cast<const UCHAR*>(table.Properties) +
                                                    i * table.PropertyItemSize);
}

const PCEVENT_ITEM* EventItemAt(const PCAUTOMATION_TABLE& table, ULONG i) {
    return reinterpret_cast<const PCEVENT_ITEM*>(reinterpret_cast<const UCHAR*>(table.Events) +
                                                 i * table.EventItemSize);
}

// The table's item for the property; *verbRefused when the item is there
// but does not take the verb.
const PCPROPERTY_ITEM* FindPropertyItem(const PCAUTOMATION_TABLE* table, const KSPROPERTY& property, ULONG verb,
                                        bool* verbRefused) {
    // The caller must set *verbRefused to false beforehand, since this function only ever sets it
    // to true.
    if (!table)
        return nullptr;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM* item = PropertyItemAt(*table, i);
        // An item without a set GUID is passed over, so its Set pointer is not followed.
        if (!item->Set || !IsEqualGUIDAligned(*item->Set, property.Set) || item->Id != property.Id)
            continue;
        // The search goes on after an item that refuses the verb, so a table may hold one item for
        // get and another for set of the same property. A found item can therefore come back with
        // *verbRefused already true, and callers must test the item first.
        if ((item->Flags & verb) && item->Handler)
            return item;
        *verbRefused = true;
    }
    return nullptr;
}

const PCEVENT_ITEM* FindEventItem(const PCAUTOMATION_TABLE* table, const KSEVENT& event) {
    if (!table)
        return nullptr;
    // Unlike a property, an event has no refused state: an item without a handler counts as
    // absent, and the client gets STATUS_NOT_FOUND.
    for (ULONG i = 0; i < table->EventCount; ++i) {
        const PCEVENT_ITEM* item = EventItemAt(*table, i);
        if (item->Set && IsEqualGUIDAligned(*item->Set, event.Set) && item->Id == event.Id && item->Handler)
            return item;
    }
    return nullptr;
}

// ---- answers --------------------------------------------------------------------------------------
template <typename T> NTSTATUS Answer(const T& value, KsRequest& request, ULONG* information) {
    // Meant for plain structures and numbers, because the value's bytes are what goes to the
    // client.
    return ReturnValue(&value, sizeof(T), request.Output(), request.OutputLength(), information);
}

// A KSMULTIPLE_ITEM of `count` items of `itemSize` bytes each taken from `items`.
NTSTATUS AnswerItems(const void* items, ULONG count, ULONG itemSize, KsRequest& request, ULONG* information) {
    // The size covers the header as well as the items: two 16-byte GUIDs after the 8-byte header
    // make 40. The header's Size field carries this same total.
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + count * itemSize;
    NTSTATUS status = ReserveValue(size, request.OutputLength(), information);
    // Any status but plain STATUS_SUCCESS ends the answer before the output buffer is touched, so
    // the copies below run only once the whole size has been accepted.
    if (status != STATUS_SUCCESS)
        return status;
    KSMULTIPLE_ITEM header{size, count};
    RtlCopyMemory(request.Output(), &header, sizeof(header));
    // With no items the answer is the header alone, and items may then be null.
    if (count)
        RtlCopyMemory(request.Output() + sizeof(header), items, count * itemSize);
    return STATUS_SUCCESS;
}

// The name of a pin or node: the "Name" of its name GUID's entry below the
// system's media categories (which installers write).
NTSTATUS MediaCategoryName(const GUID& guid, std::u16string& name) {
    char text[128];
    // The path is 67 characters and the braced GUID 38, so 105 characters and the terminator fit
    // in the 128 bytes.
    std::snprintf(text, sizeof(text),
                  "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\"
                  "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    // The text is plain ASCII, so widening it one character at a time gives correct UTF-16.
    std::u16string path(text, text + std::char_traits<char>::length(text));
    // UNICODE_STRING lengths are in bytes and leave out the terminator: 105 characters give 210.
    // The string points into path, which must outlive the ZwOpenKey call.
    UNICODE_STRING keyName{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                           static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE keeps the handle out of the calling process's handle table, since this
    // code can run in the context of a client's request.
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    // Every failure to open the key is reported as a name that does not exist, whatever the
    // registry's own status was.
    if (!NT_SUCCESS(status))
        return STATUS_NOT_FOUND;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"Name");
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 512];
    ULONG length = 0;
    // A value too long for the buffer makes the query return a status that is not a success, so an
    // overlong name ends as STATUS_NOT_FOUND and not as a truncated string.
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    // Closed before the status is examined, so that no return below leaks the key.
    ZwClose(key);
    auto* value = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (!NT_SUCCESS(status) || value->Type != REG_SZ)
        return STATUS_NOT_FOUND;
    name.assign(reinterpret_cast<const WCHAR*>(value->Data), value->DataLength / sizeof(WCHAR));
    // DataLength normally counts the terminator of a REG_SZ, which may also be missing or doubled.
    // Trailing zeros are stripped here, and AnswerName adds exactly one back.
    while (!name.empty() && name.back() == 0)
        name.pop_back();
    return STATUS_SUCCESS;
}

// A pin's or node's name (that of its name GUID, else of its category or
// type) as a zero-terminated string.
NTSTATUS AnswerName(const GUID* guid, KsRequest& request, ULONG* information) {
    std::u16string name;
    if (!guid || !NT_SUCCESS(MediaCategoryName(*guid, name)))
        return STATUS_NOT_FOUND;
    // The size includes the terminator: a name of 6 characters takes 14 bytes. c_str() guarantees
    // that the extra character copied below is zero.
    const ULONG size = static_cast<ULONG>((name.size() + 1) * sizeof(WCHAR));
    NTSTATUS status = ReserveValue(size, request.OutputLength(), information);
    if (status == STATUS_SUCCESS)
        RtlCopyMemory(request.Output(), name.c_str(), size);
    return status;
}

// ---- port class's own properties of the filter -----------------------------------------------------
NTSTATUS PinCount(CPortWavePci& port, KsRequest& request, ULONG* information) {
    // The only pin property that concerns no particular pin, so it is answered without a KSP_PIN
    // record.
    return Answer(port.Descriptor()->PinCount, request, information);
}

NTSTATUS DataRanges(const KSPIN_DESCRIPTOR& pin, KsRequest& request, ULONG* information) {
    // This pass must add up exactly what the copying pass below writes. Each range is rounded up
    // to an 8-byte boundary before it is placed, but the end of the last one is not. Ranges of 82
    // and 88 bytes give 8 + 82 = 90, rounded to 96, plus 88 = 184.
    ULONG size = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < pin.DataRangesCount; ++i)
        size = (size + 7) & ~7u, size += pin.DataRanges[i]->FormatSize;
    NTSTATUS status = ReserveValue(size, request.OutputLength(), information);
    if (status != STATUS_SUCCESS)
        return status;
    // Size is the total with the padding between ranges, and Count lets the client walk them by
    // each range's FormatSize.
    KSMULTIPLE_ITEM header{size, pin.DataRangesCount};
    RtlCopyMemory(request.Output(), &header, sizeof(header));
    ULONG offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        offset = (offset + 7) & ~7u;
        // FormatSize sets the length copied, so a longer range such as the 88-byte
        // KSDATARANGE_AUDIO goes out whole and not just its common head.
        RtlCopyMemory(request.Output() + offset, pin.DataRanges[i], pin.DataRanges[i]->FormatSize);
        offset += pin.DataRanges[i]->FormatSize;
    }
    return STATUS_SUCCESS;
}


// The client's ranges (KSP_PIN, KSMULTIPLE_ITEM, then the ranges, each on an
// 8-byte boundary) against the pin's, in the client's order; the miniport
// makes the format of the first pair that has one.
NTSTATUS DataIntersection(CPortWavePci& port, ULONG pinId, const KSPIN_DESCRIPTOR& pin, KsRequest& request,
                          ULONG* information) {
    *information = 0;
    // The two fixed records must be present before the header is read; this also keeps the
    // subtraction below from wrapping.
    if (request.InputLength() < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM))
        return STATUS_INVALID_PARAMETER;
    KSMULTIPLE_ITEM header;
    RtlCopyMemory(&header, request.Input() + sizeof(KSP_PIN), sizeof(header));
    const ULONG available = request.InputLength() - sizeof(KSP_PIN);
    // The client's Size has to cover its own header and stay within what was really sent. From
    // here on it is the bound for every range.
    if (header.Size < sizeof(KSMULTIPLE_ITEM) || header.Size > available)
        return STATUS_INVALID_PARAMETER;
    // Offsets count from the KSMULTIPLE_ITEM, not from the start of the input, hence the
    // sizeof(KSP_PIN) added at each read.
    ULONG offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < header.Count; ++i) {
        offset = (offset + 7) & ~7u;
        // Checked before the head is read. Since each range needs at least a full KSDATARANGE, an
        // exaggerated Count ends here once the data runs out.
        if (offset + sizeof(KSDATARANGE) > header.Size)
            return STATUS_INVALID_PARAMETER;
        // An aligned copy of the client's range, as long as it says it is.
        KSDATARANGE head;
        RtlCopyMemory(&head, request.Input() + sizeof(KSP_PIN) + offset, sizeof(head));
        // The upper bound is written as a subtraction so that a huge FormatSize cannot wrap the
        // sum. The check above has made sure that offset lies below header.Size.
        if (head.FormatSize < sizeof(KSDATARANGE) || head.FormatSize > header.Size - offset)
            return STATUS_INVALID_PARAMETER;
        // LONGLONG elements give the copy 8-byte alignment, and the count rounds up: 88 bytes take
        // 11 elements, 90 take 12.
        std::vector<LONGLONG> aligned((head.FormatSize + 7) / 8);
        RtlCopyMemory(aligned.data(), request.Input() + sizeof(KSP_PIN) + offset, head.FormatSize);
        auto* clientRange = reinterpret_cast<PKSDATARANGE>(aligned.data());
        // Advanced before the pairs are tried, so that the next round starts behind this range
        // whichever way the inner loop ends.
        offset += head.FormatSize;
        for (ULONG j = 0; j < pin.DataRangesCount; ++j) {
            PKSDATARANGE ours = pin.DataRanges[j];
            // Major format, subformat and specifier must all match before the miniport is asked.
            // Channels, bits and sample rates are not compared here; they are left to the
            // miniport.
            if (!Matches(clientRange->MajorFormat, ours->MajorFormat, KSDATAFORMAT_TYPE_WILDCARD) ||
                !Matches(clientRange->SubFormat, ours->SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD) ||
                !Matches(clientRange->Specifier, ours->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD))
                continue;
            ULONG resultLength = 0;
            NTSTATUS status = port.Miniport()->DataRangeIntersection(
                pinId, clientRange, ours, request.OutputLength(), request.Output(), &resultLength);
            // These two statuses mean only that this pair yields no format, so the next pair is
            // tried. Any other status, success or failure, ends the search.
            if (status == STATUS_NO_MATCH || status == STATUS_NOT_IMPLEMENTED)
                continue;
            // The reported length is kept on success and on STATUS_BUFFER_OVERFLOW, where it tells
            // how much the format needs. Other failures leave it at the 0 set on entry.
            if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
                *information = resultLength;
            if (NT_SUCCESS(status) && resultLength > request.OutputLength()) {
                *information = 0;
                return STATUS_BUFFER_TOO_SMALL; // the miniport claimed more than it was given
            }
            return status;
        }
    }
    // Reached when no pair matched or the miniport declined each pair that did, and also when the
    // client sent a Count of 0.
    return STATUS_NO_MATCH;
}

NTSTATUS PinProperty(CPortWavePci& port, const KSPROPERTY& property, ULONG verb, KsRequest& request,
                     ULONG* information) {
    // Called through FilterProperty with the port lock held and a miniport present, as
    // HandleProperty has checked both.
    const PCFILTER_DESCRIPTOR& filter = *port.Descriptor();
    if (verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Has to come before the KSP_PIN length check, as this request may consist of a bare
    // KSPROPERTY.
    if (property.Id == KSPROPERTY_PIN_CTYPES)
        return PinCount(port, request, information);
    if (request.InputLength() < sizeof(KSP_PIN))
        return STATUS_INVALID_PARAMETER;
    KSP_PIN pinProperty;
    RtlCopyMemory(&pinProperty, request.Input(), sizeof(pinProperty));
    const ULONG pinId = pinProperty.PinId;
    // PinAt does no checking of its own, so this test must stay ahead of it.
    if (pinId >= filter.PinCount)
        return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR& pc = PinAt(filter, pinId);
    const KSPIN_DESCRIPTOR& pin = pc.KsPinDescriptor;
    // The port counts instances for the first kMaxPins pins only; a pin beyond them reports 0 in
    // use.
    const ULONG current = pinId < CPortWavePci::kMaxPins ? port.PinInstances()[pinId] : 0;
    switch (property.Id) {
    case KSPROPERTY_PIN_DATAFLOW:
        return Answer(static_cast<ULONG>(pin.DataFlow), request, information);
    case KSPROPERTY_PIN_COMMUNICATION:
        return Answer(static_cast<ULONG>(pin.Communication), request, information);
    case KSPROPERTY_PIN_DATARANGES:
        return DataRanges(pin, request, information);
    case KSPROPERTY_PIN_DATAINTERSECTION:
        return DataIntersection(port, pinId, pin, request, information);
    case KSPROPERTY_PIN_CINSTANCES:
        return Answer(KSPIN_CINSTANCES{pc.MaxFilterInstanceCount, current}, request, information);
    case KSPROPERTY_PIN_GLOBALCINSTANCES:
        return Answer(KSPIN_CINSTANCES{pc.MaxGlobalInstanceCount, current}, request, information);
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
        return Answer(pc.MinFilterInstanceCount, request, information);
    // A pin that lists no interfaces is reported as having one, standard streaming, so the client
    // does not get an empty list.
    case KSPROPERTY_PIN_INTERFACES: {
        static const KSPIN_INTERFACE standard{{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}};
        return pin.InterfacesCount
                   ? AnswerItems(pin.Interfaces, pin.InterfacesCount, sizeof(KSPIN_INTERFACE), request, information)
                   : AnswerItems(&standard, 1, sizeof(KSPIN_INTERFACE), request, information);
    }
    // Likewise, a pin without mediums reports the standard one.
    case KSPROPERTY_PIN_MEDIUMS: {
        static const KSPIN_MEDIUM standard{{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};
        return pin.MediumsCount
                   ? AnswerItems(pin.Mediums, pin.MediumsCount, sizeof(KSPIN_MEDIUM), request, information)
                   : AnswerItems(&standard, 1, sizeof(KSPIN_MEDIUM), request, information);
    }
    case KSPROPERTY_PIN_CATEGORY:
        // The category is optional in a pin's description, so its absence is an answer and not an
        // error in the request.
        if (!pin.Category)
            return STATUS_NOT_FOUND;
        return Answer(*pin.Category, request, information);
    case KSPROPERTY_PIN_NAME:
        // The category is used only when the pin has no name GUID at all. If the name GUID has no
        // registry entry, the result is STATUS_NOT_FOUND and the category is not tried.
        return AnswerName(pin.Name ? pin.Name : pin.Category, request, information);
    default:
        return STATUS_NOT_FOUND;
    }
}

NTSTATUS TopologyProperty(CPortWavePci& port, const KSPROPERTY& property, ULONG verb, KsRequest& request,
                          ULONG* information) {
    const PCFILTER_DESCRIPTOR& filter = *port.Descriptor();
    if (verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    switch (property.Id) {
    case KSPROPERTY_TOPOLOGY_CATEGORIES: {
        // CategoriesOf fills at most three places, which is why both arrays have three.
        const GUID* categories[3] = {};
        const ULONG count = CategoriesOf(filter, categories);
        GUID values[3];
        // The pointers are turned into a contiguous run of GUIDs, the form AnswerItems copies
        // from.
        for (ULONG i = 0; i < count; ++i)
            values[i] = *categories[i];
        return AnswerItems(values, count, sizeof(GUID), request, information);
    }
    case KSPROPERTY_TOPOLOGY_NODES: {
        std::vector<GUID> types(filter.NodeCount);
        // A node without a type still gets its place, as a zero GUID, because clients identify
        // nodes by their position in this list.
        for (ULONG i = 0; i < filter.NodeCount; ++i)
            types[i] = NodeAt(filter, i).Type ? *NodeAt(filter, i).Type : GUID{};
        return AnswerItems(types.data(), filter.NodeCount, sizeof(GUID), request, information);
    }
    case KSPROPERTY_TOPOLOGY_CONNECTIONS:
        // The descriptor's connections go out as they stand, with no conversion per entry.
        return AnswerItems(filter.Connections, filter.ConnectionCount, sizeof(KSTOPOLOGY_CONNECTION), request,
                           information);
    case KSPROPERTY_TOPOLOGY_NAME: {
        // The node number comes from a KSP_NODE record. The request reaches this point only
        // without KSPROPERTY_TYPE_TOPOLOGY in its flags, since HandleProperty finishes requests
        // with that flag itself.
        if (request.InputLength() < sizeof(KSP_NODE))
            return STATUS_INVALID_PARAMETER;
        KSP_NODE node;
        RtlCopyMemory(&node, request.Input(), sizeof(node));
        if (node.NodeId >= filter.NodeCount)
            return STATUS_INVALID_PARAMETER;
        const PCNODE_DESCRIPTOR& described = NodeAt(filter, node.NodeId);
        return AnswerName(described.Name ? described.Name : described.Type, request, information);
    }
    default:
        return STATUS_NOT_FOUND;
    }
}


// ---- the filter file ---------------------------------------------------------------------------------
class CFilterFile : public FileContext {
public:
    // Holds a reference to the port for as long as the file is open, so port_ stays valid until
    // DispatchClose deletes this object. The file object is kept only as the key under which the
    // port's events are found.
    CFilterFile(CPortWavePci* port, PFILE_OBJECT file) : port_(port), file_(file) { port_->AddRef(); }
    ~CFilterFile() override { port_->Release(); }

    NTSTATUS DeviceControl(PIRP irp) override {
        // The port lets its miniport go when the adapter stops or goes while
        // files are still open: their requests then find no filter.
        PortLock guard(*port_);
        // Tested under the lock, which is then held for the whole request, so the miniport found
        // here is the one the handlers run against. HandleProperty and the event methods take the
        // same lock again on this thread, which requires PortLock to allow nested use.
        if (!port_->Miniport())
            return CompleteRequest(irp, STATUS_DEVICE_NOT_READY, 0);
        switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_KS_PROPERTY:
            // The stream is null and the pin ULONG(-1) because this file stands for the filter
            // itself; HandleProperty then skips the pin tables.
            return HandleProperty(*port_, nullptr, ULONG(-1), irp, FilterProperty);
        case IOCTL_KS_ENABLE_EVENT:
            return EnableEvent(irp);
        case IOCTL_KS_DISABLE_EVENT:
            return DisableEvent(irp);
        default:
            return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
    }

    void Cleanup() override {
        // A null KSEVENTDATA asks for the file's events without naming one, and the loop repeats
        // until none is left. It does not need a miniport: FreeEvent skips the handler when the
        // miniport is gone and still releases the entry.
        while (PKSEVENT_ENTRY entry = port_->TakeEvent(file_, nullptr))
            FreeEvent(entry, true);
    }

private:
    static NTSTATUS FilterProperty(CPortWavePci& port, PMINIPORTWAVEPCISTREAM, const KSPROPERTY& property,
                                   ULONG verb, KsRequest& request, ULONG* information) {
        // Runs only after the miniport's tables had no item for the property, so a miniport can
        // replace any of these answers with its own.
        if (IsEqualGUIDAligned(property.Set, KSPROPSETID_Pin))
            return PinProperty(port, property, verb, request, information);
        if (IsEqualGUIDAligned(property.Set, KSPROPSETID_Topology))
            return TopologyProperty(port, property, verb, request, information);
        return STATUS_NOT_FOUND;
    }

    // Enabling a node's event: its record (KSE_NODE with
    // KSEVENT_TYPE_TOPOLOGY), the client's KSEVENTDATA as output; the
    // node's event item's handler puts the new entry on the port's list.
    NTSTATUS EnableEvent(PIRP irp) {
        KsRequest request;
        NTSTATUS status = request.Capture(irp);
        if (!NT_SUCCESS(status))
            return request.Complete(irp, status, 0);
        if (request.InputLength() < sizeof(KSEVENT))
            return request.Complete(irp, STATUS_INVALID_PARAMETER, 0);
        KSE_NODE event{};
        // The input may be a bare KSEVENT, shorter than KSE_NODE, so only what was sent is copied.
        // The rest stays zero, and NodeId is not used unless the length check below has passed.
        RtlCopyMemory(&event, request.Input(), std::min<ULONG>(request.InputLength(), sizeof(event)));
        const PCFILTER_DESCRIPTOR& filter = *port_->Descriptor();
        const bool nodeEvent = (event.Event.Flags & KSEVENT_TYPE_TOPOLOGY) != 0;
        if (nodeEvent && (request.InputLength() < sizeof(KSE_NODE) || event.NodeId >= filter.NodeCount))
            return request.Complete(irp, STATUS_INVALID_PARAMETER, 0);
        // A node's event is looked up in that node's table only, with no fallback to the filter's.
        const PCAUTOMATION_TABLE* table = nodeEvent ? NodeAt(filter, event.NodeId).AutomationTable
                                                    : filter.AutomationTable;
        const PCEVENT_ITEM* item = FindEventItem(table, event.Event);
        if (!item)
            return request.Complete(irp, STATUS_NOT_FOUND, 0);
        // Zeroed first, so every field not set here reaches the handler as null or 0.
        PCEVENT_REQUEST eventRequest{};
        eventRequest.MajorTarget = port_->Miniport();
        eventRequest.Node = nodeEvent ? event.NodeId : ULONG(-1);
        eventRequest.EventItem = item;
        eventRequest.Irp = irp;
        // The topology flag only says where the event lives. What remains must equal one of the
        // known verbs, so combined flags are refused below.
        const ULONG verbs = event.Event.Flags & ~KSEVENT_TYPE_TOPOLOGY;
        // A support query needs no KSEVENTDATA, so it is answered before the output length is
        // checked, and no entry is created.
        if (verbs == KSEVENT_TYPE_BASICSUPPORT) {
            eventRequest.Verb = PCEVENT_VERB_SUPPORT;
            PortLock guard(*port_);
            return request.Complete(irp, item->Handler(&eventRequest), 0);
        }
        if (verbs != KSEVENT_TYPE_ENABLE && verbs != KSEVENT_TYPE_ONESHOT)
            return request.Complete(irp, STATUS_INVALID_PARAMETER, 0);
        if (request.OutputLength() < sizeof(KSEVENTDATA))
            return request.Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        KSEVENTDATA data;
        RtlCopyMemory(&data, request.Output(), sizeof(data));
        // Event handles are the only way of notification accepted; the entry below relies on
        // holding a referenced event object.
        if (data.NotificationType != KSEVENTF_EVENT_HANDLE)
            return request.Complete(irp, STATUS_INVALID_PARAMETER, 0);
        // The lookup uses the requestor's mode, so a handle from user mode is checked for
        // EVENT_MODIFY_STATE access. In the widening below, 0x80000010 becomes 0xFFFFFFFF80000010,
        // while a plain zero extension would name a different handle.
        PVOID object = nullptr;
        // A 32-bit handle widens as a signed value (kernel handles have the top bit set).
        status = ObReferenceObjectByHandle(
            reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(static_cast<LONG>(data.EventHandle.Event))),
                                           EVENT_MODIFY_STATE, *ExEventObjectType, irp->RequestorMode, &object,
                                           nullptr);
        // From here on the event object is referenced, and each failure path has to drop that
        // reference: directly if the allocation fails, through FreeEvent later.
        if (!NT_SUCCESS(status))
            return request.Complete(irp, status, 0);
        // Nonpaged, so the entry can also be read at raised IRQL, where a page fault is not
        // allowed.
        auto* entry = static_cast<PKSEVENT_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSEVENT_ENTRY), kPoolTag));
        if (!entry) {
            ObDereferenceObject(object);
            return request.Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        RtlZeroMemory(entry, sizeof(*entry));
        InitializeListHead(&entry->ListEntry);
        // The entry now owns the object reference, which FreeEvent gives back.
        entry->Object = object;
        // The client's data is kept because it identifies the event later: DisableEvent passes the
        // same structure to TakeEvent.
        entry->EventData = data;
        entry->NotificationType = data.NotificationType;
        entry->EventItem = item;
        // Ties the entry to this file, so that Cleanup can find whatever the client did not
        // disable.
        entry->FileObject = file_;
        entry->NodeEvent = nodeEvent;
        entry->NodeId = nodeEvent ? event.NodeId : ULONG(-1);
        entry->PinId = ULONG(-1);
        entry->Flags = verbs;
        eventRequest.Verb = PCEVENT_VERB_ADD;
        eventRequest.EventEntry = entry;
        {
            PortLock guard(*port_);
            status = item->Handler(&eventRequest);
        }
        if (!NT_SUCCESS(status)) {
            // The handler may have listed it before failing.
            if (PKSEVENT_ENTRY listed = port_->TakeEvent(file_, &data); listed && listed != entry)
                port_->AddEventToEventList(listed);
            // No remove request is sent, as the handler did not accept the add. Only the object
            // reference and the memory are given back.
            FreeEvent(entry, false);
            return request.Complete(irp, status, 0);
        }
        // After success the entry stays allocated until DisableEvent or Cleanup takes it off the
        // port's list, so it must not be freed here.
        return request.Complete(irp, STATUS_SUCCESS, 0);
    }

    // Disabling: the client passes the KSEVENTDATA it enabled with as input.
    NTSTATUS DisableEvent(PIRP irp) {
        KsRequest request;
        NTSTATUS status = request.Capture(irp);
        if (!NT_SUCCESS(status))
            return request.Complete(irp, status, 0);
        if (request.InputLength() < sizeof(KSEVENTDATA))
            return request.Complete(irp, STATUS_INVALID_PARAMETER, 0);
        KSEVENTDATA data;
        RtlCopyMemory(&data, request.Input(), sizeof(data));
        // The file is part of the search, so a client can only disable events enabled through its
        // own file. TakeEvent also removes the entry, which leaves this code its sole owner.
        PKSEVENT_ENTRY entry = port_->TakeEvent(file_, &data);
        if (!entry)
            return request.Complete(irp, STATUS_NOT_FOUND, 0);
        FreeEvent(entry, true);
        return request.Complete(irp, STATUS_SUCCESS, 0);
    }

    void FreeEvent(PKSEVENT_ENTRY entry, bool tellHandler) {
        // tellHandler is true for entries the handler had accepted, so that it can undo what it
        // did on the add.
        if (tellHandler && entry->EventItem && entry->EventItem->Handler) {
            PortLock guard(*port_);
            PCEVENT_REQUEST eventRequest{};
            // The miniport is read under the lock, because the port may already have let it go
            // when a file is cleaned up late. The handler is then left out.
            eventRequest.MajorTarget = port_->Miniport();
            eventRequest.Node = entry->NodeId;
            eventRequest.EventItem = entry->EventItem;
            eventRequest.EventEntry = entry;
            eventRequest.Verb = PCEVENT_VERB_REMOVE;
            if (eventRequest.MajorTarget)
                entry->EventItem->Handler(&eventRequest);
        }
        // Comes after the remove request, so the entry and its event object are still valid while
        // the handler looks at them.
        if (entry->Object)
            ObDereferenceObject(entry->Object);
        ExFreePoolWithTag(entry, kPoolTag);
    }

    CPortWavePci* port_;
    PFILE_OBJECT file_;
};

} // namespace

ULONG CategoriesOf(const PCFILTER_DESCRIPTOR& filter, const GUID* categories[3]) {
    // Categories listed by the miniport replace the derived ones entirely. At most three are
    // taken, the size of the caller's array, and the pointers lead into the descriptor, which must
    // outlive their use.
    if (filter.CategoryCount) {
        ULONG count = 0;
        for (ULONG i = 0; i < filter.CategoryCount && count < 3; ++i)
            categories[count++] = &filter.Categories[i];
        return count;
    }
    bool render = false;
    bool capture = false;
    for (ULONG i = 0; i < filter.PinCount; ++i) {
        const KSPIN_DESCRIPTOR& pin = PinAt(filter, i).KsPinDescriptor;
        // Only pins that a client can connect to and send requests to count; bridge pins, such as
        // the one towards a speaker, say nothing about the category.
        if (pin.Communication != KSPIN_COMMUNICATION_SINK && pin.Communication != KSPIN_COMMUNICATION_BOTH)
            continue;
        // Data flowing into the filter means playback, data flowing out means recording. One sink
        // pin with KSPIN_DATAFLOW_IN gives audio and render, so 2; pins in both directions give 3.
        render = render || pin.DataFlow == KSPIN_DATAFLOW_IN;
        capture = capture || pin.DataFlow == KSPIN_DATAFLOW_OUT;
    }
    ULONG count = 0;
    categories[count++] = &KSCATEGORY_AUDIO;
    if (render)
        categories[count++] = &KSCATEGORY_RENDER;
    if (capture)
        categories[count++] = &KSCATEGORY_CAPTURE;
    return count;
}

bool ValidDescriptor(const PCFILTER_DESCRIPTOR& filter) {
    // The functions above index and follow these pointers without checks of their own, so they
    // depend on this one having accepted the description. A count of 0 makes pointer and size
    // irrelevant.
    if (filter.PinCount && (!filter.Pins || filter.PinSize < sizeof(PCPIN_DESCRIPTOR)))
        return false;
    if (filter.NodeCount && (!filter.Nodes || filter.NodeSize < sizeof(PCNODE_DESCRIPTOR)))
        return false;
    if ((filter.ConnectionCount && !filter.Connections) || (filter.CategoryCount && !filter.Categories))
        return false;
    if (!ValidTable(filter.AutomationTable))
        return false;
    // Only possible after the stride check above, since PinAt relies on PinSize.
    for (ULONG i = 0; i < filter.PinCount; ++i) {
        const PCPIN_DESCRIPTOR& pin = PinAt(filter, i);
        if (!ValidTable(pin.AutomationTable))
            return false;
        if (pin.KsPinDescriptor.DataRangesCount && !pin.KsPinDescriptor.DataRanges)
            return false;
        // DataRanges copies FormatSize bytes from each range and DataIntersection reads its GUIDs,
        // so a null range or one shorter than the common head is refused.
        for (ULONG j = 0; j < pin.KsPinDescriptor.DataRangesCount; ++j)
            if (!pin.KsPinDescriptor.DataRanges[j] ||
                pin.KsPinDescriptor.DataRanges[j]->FormatSize < sizeof(KSDATARANGE))
                return false;
    }
    for (ULONG i = 0; i < filter.NodeCount; ++i)
        if (!ValidTable(NodeAt(filter, i).AutomationTable))
            return false;
    for (ULONG i = 0; i < filter.ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = filter.Connections[i];
        // PCFILTER_NODE as the node means the filter's own edge, and the pin number is then one of
        // the filter's pins. Otherwise the node must exist; its pin number is not checked. With 2
        // pins, an edge connection from pin 2 is refused.
        if (c.FromNode == PCFILTER_NODE ? c.FromNodePin >= filter.PinCount : c.FromNode >= filter.NodeCount)
            return false;
        if (c.ToNode == PCFILTER_NODE ? c.ToNodePin >= filter.PinCount : c.ToNode >= filter.NodeCount)
            return false;
    }
    return true;
}

const PCPIN_DESCRIPTOR& PinDescriptorAt(const PCFILTER_DESCRIPTOR& filter, ULONG pin) {
    // Gives other sources access to the file-local PinAt; the pin must likewise be below PinCount.
    return PinAt(filter, pin);
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    // A failed request reports 0 bytes, whatever length the caller passed.
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returned from the parameter, because the irp may be gone once it has been completed.
    return status;
}

NTSTATUS HandleProperty(CPortWavePci& port, PMINIPORTWAVEPCISTREAM stream, ULONG pinId, PIRP irp,
                        PortPropertyHandler portOwn, void* context) {
    KsRequest request;
    request.SetContext(context);
    // The request is captured before the port lock is taken, so the client's buffers are dealt
    // with outside it unless the caller already holds the lock.
    NTSTATUS status = request.Capture(irp);
    if (!NT_SUCCESS(status))
        return request.Complete(irp, status, 0);
    if (request.InputLength() < sizeof(KSPROPERTY))
        return request.Complete(irp, STATUS_INVALID_PARAMETER, 0);
    PortLock guard(port);
    // A pin's request can arrive after the port has let its miniport go, so the check is made here
    // too and not only in the filter file.
    if (!port.Miniport())
        return request.Complete(irp, STATUS_DEVICE_NOT_READY, 0);
    KSPROPERTY property;
    // The lookup compares sets with IsEqualGUIDAligned, so the record is copied into an aligned
    // local first.
    RtlCopyMemory(&property, request.Input(), sizeof(property));
    const bool topology = (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    const ULONG verb = property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    // Exactly one verb is accepted; get and set combined, or an unknown flag, is refused before
    // any table is searched.
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return request.Complete(irp, STATUS_INVALID_PARAMETER, 0);
    const PCFILTER_DESCRIPTOR& filter = *port.Descriptor();
    ULONG node = ULONG(-1);
    const PCAUTOMATION_TABLE* table = filter.AutomationTable;
    // Instance data is whatever the client sent after the fixed record: after KSPROPERTY for the
    // filter or a pin, after the 32-byte KSNODEPROPERTY for a node.
    ULONG instanceOffset = sizeof(KSPROPERTY);
    if (topology) {
        if (request.InputLength() < sizeof(KSNODEPROPERTY))
            return request.Complete(irp, STATUS_INVALID_PARAMETER, 0);
        KSNODEPROPERTY nodeProperty;
        RtlCopyMemory(&nodeProperty, request.Input(), sizeof(nodeProperty));
        if (nodeProperty.NodeId >= filter.NodeCount)
            return request.Complete(irp, STATUS_INVALID_PARAMETER, 0);
        node = nodeProperty.NodeId;
        table = NodeAt(filter, node).AutomationTable;
        instanceOffset = sizeof(KSNODEPROPERTY);
    } else if (pinId != ULONG(-1)) {
        // A pin's own table first, then the filter's.
        bool refused = false;
        // The pin's table is also chosen when it has the property but refuses the verb. The
        // filter's table then cannot answer in its place, and the client learns that the verb is
        // not supported. pinId must be below PinCount here.
        if (FindPropertyItem(PinAt(filter, pinId).AutomationTable, property, verb, &refused) || refused)
            table = PinAt(filter, pinId).AutomationTable;
    }
    bool verbRefused = false;
    const PCPROPERTY_ITEM* item = FindPropertyItem(table, property, verb, &verbRefused);
    ULONG information = 0;
    if (item) {
        // Handlers get an aligned copy of the instance.
        std::vector<LONGLONG> instance((request.InputLength() - instanceOffset + 7) / 8);
        // A KSNODEPROPERTY_AUDIO_CHANNEL of 40 bytes leaves 40 - 32 = 8 for the instance, one
        // element holding Channel and Reserved. With nothing after the fixed record the handler
        // gets a null Instance and size 0.
        if (!instance.empty())
            RtlCopyMemory(instance.data(), request.Input() + instanceOffset, request.InputLength() - instanceOffset);
        PCPROPERTY_REQUEST propertyRequest{};
        propertyRequest.MajorTarget = port.Miniport();
        propertyRequest.MinorTarget = stream;
        propertyRequest.Node = node;
        propertyRequest.PropertyItem = item;
        propertyRequest.Verb = verb;
        propertyRequest.InstanceSize = request.InputLength() - instanceOffset;
        propertyRequest.Instance = instance.empty() ? nullptr : instance.data();
        // Works both ways: the handler reads the room it has and writes back the number of bytes
        // it used or needs.
        propertyRequest.ValueSize = request.OutputLength();
        propertyRequest.Value = request.Output();
        propertyRequest.Irp = irp;
        status = item->Handler(&propertyRequest);
        // A handler's size claim never reaches past the buffer it was given.
        if (NT_SUCCESS(status) && propertyRequest.ValueSize > request.OutputLength())
            return request.Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        // The handler's status goes out unchanged together with its size, including a failure that
        // reports the size needed.
        return request.Complete(irp, status, propertyRequest.ValueSize);
    }
    // A refused verb is final, so port class does not answer for a property that the miniport's
    // table lists. Node requests also end here, as port class has no properties of its own for
    // nodes.
    if (verbRefused || topology)
        return request.Complete(irp, verbRefused ? STATUS_INVALID_DEVICE_REQUEST : STATUS_NOT_FOUND, 0);
    // The caller chooses this function, FilterProperty for the filter's file. It is called without
    // a null check and under the port lock.
    status = portOwn(port, stream, property, verb, request, &information);
    return request.Complete(irp, status, information);
}

NTSTATUS CreateFilterFile(CPortWavePci* port, PIRP irp, PFILE_OBJECT file) {
    UNREFERENCED_PARAMETER(irp);
    auto* context = new (std::nothrow) CFilterFile(port, file);
    // The caller completes the irp with the status returned; this function only creates the
    // context.
    if (!context)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The context must not be touched after a failure here, since AttachFileContext has then
    // already deleted it, which also released the reference to the port.
    return AttachFileContext(file, context);
}

} // namespace portcls
