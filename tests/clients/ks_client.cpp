// The kernel-streaming client: interfaces from the registry, property and
// event requests on a filter, and a pin's stream requests kept queued.
#include "ks_client.h"

#include <ntemu/syscall.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace ksclient {

// A request sent and not yet finished: its status block, its event and the
// buffer its answer comes in live here, on the heap, so that a request the
// client gave up on can still end later without writing into freed memory.
struct Outstanding {
    IO_STATUS_BLOCK iosb{};
    HANDLE event = nullptr;
    // LONGLONG elements keep the stream header at the start 8-byte aligned; sizes are rounded up
    // to whole elements.
    std::vector<LONGLONG> buffer;   // a stream request's output (headers and data)
    NTSTATUS sent = STATUS_PENDING; // what the send returned
    Outstanding() = default;
    // While a request is pending the kernel holds the address of iosb and perhaps of buffer, and
    // the destructor closes the event. A copy would have a status block nobody fills and would
    // close the same event twice.
    Outstanding(const Outstanding&) = delete;
    Outstanding& operator=(const Outstanding&) = delete;
    ~Outstanding() {
        if (event)
            CloseHandle(event);
    }
    UCHAR* Bytes() { return reinterpret_cast<UCHAR*>(buffer.data()); }
    // True once it has ended (an error before it was pending ends it at once).
    bool Ended(DWORD milliseconds) const {
        // Anything but STATUS_PENDING counts as ended, an immediate success included, without a
        // look at the event. A wait of 0 milliseconds only polls.
        return sent != STATUS_PENDING || WaitForSingleObject(event, milliseconds) == WAIT_OBJECT_0;
    }
};

namespace {

// The native open's values (as the kernel's headers name them).
constexpr ULONG kObjCaseInsensitive = 0x00000040;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileNonDirectoryFile = 0x00000040;

constexpr char16_t kDeviceClasses[] = u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";

// The text is 38 characters long, 36 for the digits and hyphens and 2 for the braces, so it fits
// the 40 with its terminator. It is plain ASCII, so widening it character by character is enough.
std::u16string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

std::vector<std::u16string> Subkeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[260];
        // The call replaces this with the length of the name it found, so it has to be set to the
        // full size again for each key.
        DWORD chars = 260;
        if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return names;
        names.emplace_back(name, chars);
    }
}

std::u16string StringValue(HKEY key, const char16_t* name) {
    WCHAR text[512];
    // A value of more than 1022 bytes makes the query fail. The caller then gets an empty string,
    // just as for a missing value or one that is not REG_SZ.
    DWORD bytes = sizeof(text) - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    std::u16string value(text, bytes / sizeof(WCHAR));
    // The stored size may include the terminator. It has to go, because FilterLink compares
    // lengths and a trailing zero would spoil the match.
    while (!value.empty() && value.back() == 0)
        value.pop_back();
    return value;
}

// An interface is on offer only while "Linked" under its "Control" key is the DWORD 1; a missing
// key or value counts as not linked.
bool Linked(HKEY referenceKey) {
    HKEY control = nullptr;
    if (RegOpenKeyExW(referenceKey, u"Control", 0, KEY_READ, &control) != ERROR_SUCCESS)
        return false;
    DWORD linked = 0;
    DWORD bytes = sizeof(linked);
    DWORD type = 0;
    const bool on = RegQueryValueExW(control, u"Linked", nullptr, &type, reinterpret_cast<LPBYTE>(&linked),
                                     &bytes) == ERROR_SUCCESS &&
                    type == REG_DWORD && linked == 1;
    RegCloseKey(control);
    return on;
}

ntemu::UserHandle UserHandleOf(HANDLE handle) {
    return static_cast<ntemu::UserHandle>(reinterpret_cast<ULONG_PTR>(handle));
}

// Process-wide: given-up requests that did not end even once their handle
// was closed. The driver may still write their answers, so they are never freed.
std::mutex g_neverEndedLock;
// Hold g_neverEndedLock around every use of the returned vector, as ClientHandle::Close does.
std::vector<std::shared_ptr<Outstanding>>& NeverEnded() {
    // The vector itself is allocated and not deleted, so no static destructor frees the requests
    // when the process exits.
    static auto* requests = new std::vector<std::shared_ptr<Outstanding>>;
    return *requests;
}

// A request sent on a handle natively, so that the driver's status (a
// warning such as STATUS_BUFFER_OVERFLOW with the size needed included)
// comes back as it is, and finished within the client's bound.
struct Started {
    std::shared_ptr<Outstanding> request;

    // What the request ended with; STATUS_IO_TIMEOUT when it did not end
    // within the bound. A request given up on is asked to be cancelled and,
    // while it has not ended, left with the handle's owner.
    NTSTATUS Finish(ClientHandle& owner, ULONG* bytes) {
        if (bytes)
            *bytes = 0;
        if (!request)
            return STATUS_INVALID_DEVICE_REQUEST;
        // Taking the request out makes Finish work once per Start: a second call finds nothing and
        // answers STATUS_INVALID_DEVICE_REQUEST. The local share keeps the status block alive
        // until the return.
        std::shared_ptr<Outstanding> done = std::move(request);
        NTSTATUS status = done->sent;
        if (status == STATUS_PENDING) {
            if (!done->Ended(kRequestBoundMs)) {
                // CancelIo works on the handle, not on one request: everything this thread still
                // has pending there is cancelled too. If this request has not ended right after
                // it, the owner keeps it, so that its status block stays in memory.
                CancelIo(owner.Get());
                if (!done->Ended(0))
                    owner.GiveUp(done);
                return STATUS_IO_TIMEOUT;
            }
            // For a request that was pending, sent still says STATUS_PENDING; the outcome is in
            // the status block, valid once the event is set.
            status = static_cast<NTSTATUS>(done->iosb.Status);
        }
        // Only an error clears the count. A warning keeps it, and the size queries depend on that:
        // STATUS_BUFFER_OVERFLOW arrives with the number of bytes needed.
        if (bytes)
            *bytes = NT_ERROR(status) ? 0 : static_cast<ULONG>(done->iosb.Information);
        return status;
    }
};

// Sends the request with `out` as its output: the caller's own buffer for a
// property (so the kernel checks it as it is), the request's own for a stream
// request (`request->buffer`, which outlives a caller that gave up on it).
void Start(Started& started, std::shared_ptr<Outstanding> request, HANDLE handle, ULONG code, const void* in,
           ULONG inBytes, void* out, ULONG outBytes) {
    // The event is manual-reset, so it stays set after a wait that succeeded and Ended can be
    // asked again at any later time.
    request->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    request->sent = ntdll::NtDeviceIoControlFile(UserHandleOf(handle), UserHandleOf(request->event), nullptr,
                                                 nullptr, &request->iosb, code, const_cast<void*>(in), inBytes,
                                                 out, outBytes);
    started.request = std::move(request);
}

// A property or event request, answered into the caller's buffer. Port class
// answers these before the call returns; one given up on after the bound
// could still write its answer there later.
NTSTATUS Request(ClientHandle& handle, ULONG code, const void* in, ULONG inBytes, void* out, ULONG outBytes,
                 ULONG* bytes) {
    // The Outstanding made here holds just the status block and the event; its own buffer stays
    // empty because the output goes straight to the caller.
    Started started;
    Start(started, std::make_shared<Outstanding>(), handle.Get(), code, in, inBytes, out, outBytes);
    return started.Finish(handle, bytes);
}

// Reads a property that answers with a KSMULTIPLE_ITEM header and Count equal-sized items. The
// first call offers no buffer and learns the size, the second fetches the data; any failure or a
// header that does not fit gives an empty list.
template <typename T> std::vector<T> Items(const Filter& filter, const void* request, ULONG requestBytes) {
    ULONG bytes = 0;
    filter.Property(request, requestBytes, nullptr, 0, &bytes);
    if (bytes < sizeof(KSMULTIPLE_ITEM))
        return {};
    // The size is rounded up to whole LONGLONGs: 44 bytes take (44 + 7) / 8 = 6 elements, or 48
    // bytes.
    std::vector<LONGLONG> buffer((bytes + 7) / 8);
    if (!NT_SUCCESS(filter.Property(request, requestBytes, buffer.data(), bytes, &bytes)))
        return {};
    const auto* header = reinterpret_cast<const KSMULTIPLE_ITEM*>(buffer.data());
    const auto* first = reinterpret_cast<const T*>(header + 1);
    // Count is checked by division, as a product could overflow. With 40 bytes, an 8-byte header
    // and 16-byte items, at most (40 - 8) / 16 = 2 items are accepted.
    if (header->Size > bytes || header->Count > (bytes - sizeof(KSMULTIPLE_ITEM)) / sizeof(T))
        return {};
    return std::vector<T>(first, first + header->Count);
}

} // namespace

// ---- handles ---------------------------------------------------------------------------------------------
void ClientHandle::GiveUp(std::shared_ptr<Outstanding> request) {
    // This share keeps the status block and the stream buffer in memory after the sender has
    // dropped its own.
    givenUp_.push_back(std::move(request));
}

bool ClientHandle::LetGoOfEnded() {
    // Each request is waited for in turn, up to kRequestBoundMs, so several that are stuck hold
    // the caller up for that many bounds.
    std::erase_if(givenUp_, [](const std::shared_ptr<Outstanding>& request) {
        return request->Ended(kRequestBoundMs);
    });
    return givenUp_.empty();
}

// The handle is closed before the wait, because the close is what makes the driver end the
// requests it still holds. Waiting first could use up the whole bound for nothing.
void ClientHandle::Close() {
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
    // Marking the handle as invalid lets Close be called again, or before a new Set, without
    // closing a handle value twice.
    handle_ = INVALID_HANDLE_VALUE;
    if (LetGoOfEnded())
        return;
    std::lock_guard guard(g_neverEndedLock);
    // What has still not ended moves to the process-wide list; with givenUp_ as its last owner,
    // clearing that would free memory the driver may yet write to.
    NeverEnded().insert(NeverEnded().end(), givenUp_.begin(), givenUp_.end());
    givenUp_.clear();
}

// Walks class key, interface key and reference key, and takes "SymbolicLink" from each reference
// that is linked. A key that does not open is passed over, and a category without a class key
// gives an empty list.
std::vector<std::u16string> FilterLinks(const GUID& category) {
    std::vector<std::u16string> links;
    HKEY classKey = nullptr;
    const std::u16string path = kDeviceClasses + GuidText(category);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &classKey) != ERROR_SUCCESS)
        return links;
    for (const std::u16string& interfaceName : Subkeys(classKey)) {
        HKEY interfaceKey = nullptr;
        if (RegOpenKeyExW(classKey, interfaceName.c_str(), 0, KEY_READ, &interfaceKey) != ERROR_SUCCESS)
            continue;
        for (const std::u16string& reference : Subkeys(interfaceKey)) {
            HKEY referenceKey = nullptr;
            // The reference keys of an interface begin with '#'; other subkeys do not describe
            // one.
            if (reference.empty() || reference[0] != u'#' ||
                RegOpenKeyExW(interfaceKey, reference.c_str(), 0, KEY_READ, &referenceKey) != ERROR_SUCCESS)
                continue;
            const std::u16string link = StringValue(referenceKey, u"SymbolicLink");
            if (!link.empty() && Linked(referenceKey))
                links.push_back(link);
            RegCloseKey(referenceKey);
        }
        RegCloseKey(interfaceKey);
    }
    RegCloseKey(classKey);
    // Sorting makes the result independent of the order in which the registry lists its keys.
    std::sort(links.begin(), links.end());
    return links;
}

// Compares the name with what follows the last backslash of each link, ignoring case: "wave" finds
// a link ending in "\Wave" but not one ending in "\Wave2". The first match in sorted order is
// returned, or an empty string.
std::u16string FilterLink(const GUID& category, const std::u16string& name) {
    for (const std::u16string& link : FilterLinks(category)) {
        const size_t slash = link.rfind(u'\\');
        // Equal lengths are needed before std::equal, which is given only the start of the second
        // range and would otherwise read past the link's end.
        if (slash == std::u16string::npos || link.size() - slash - 1 != name.size())
            continue;
        if (std::equal(name.begin(), name.end(), link.begin() + static_cast<ptrdiff_t>(slash + 1),
                       [](char16_t a, char16_t b) { return std::towlower(a) == std::towlower(b); }))
            return link;
    }
    return {};
}

KSDATARANGE_AUDIO AudioRange(ULONG channels, ULONG minimumBits, ULONG maximumBits, ULONG minimumRate,
                             ULONG maximumRate) {
    KSDATARANGE_AUDIO range{};
    // FormatSize has to cover the whole audio structure and not just its KSDATARANGE head, for it
    // tells a reader that the audio fields follow. AudioRanges applies the same test.
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = minimumBits;
    range.MaximumBitsPerSample = maximumBits;
    range.MinimumSampleFrequency = minimumRate;
    range.MaximumSampleFrequency = maximumRate;
    return range;
}

// ---- filters ---------------------------------------------------------------------------------------------
Filter::~Filter() = default;

NTSTATUS Filter::Open(const std::u16string& link) {
    handle_.Close();
    // FILE_FLAG_OVERLAPPED lets a request come back as pending. On a synchronous handle the call
    // itself would wait, and the bound in Finish would have no effect.
    handle_.Set(CreateFileW(link.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr));
    // Every reason for a failed open is reported as this one status. link_ then keeps its former
    // value although the old handle is already closed.
    if (!handle_.IsOpen())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    link_ = link;
    return STATUS_SUCCESS;
}

NTSTATUS Filter::Property(const void* request, ULONG requestBytes, void* value, ULONG valueBytes,
                          ULONG* bytes) const {
    return Request(handle_, IOCTL_KS_PROPERTY, request, requestBytes, value, valueBytes, bytes);
}

ULONG Filter::PinCount() const {
    KSPROPERTY request{{{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET}}};
    ULONG count = 0;
    // A failed request gives 0, the same as a filter without pins.
    return NT_SUCCESS(Property(&request, sizeof(request), &count, sizeof(count), nullptr)) ? count : 0;
}

ULONG Filter::PinValue(ULONG pin, ULONG id) const {
    KSP_PIN request{{{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}}}, pin, 0};
    ULONG value = 0;
    // Failure is the largest ULONG here, because 0 can be a real value of a pin property.
    return NT_SUCCESS(Property(&request, sizeof(request), &value, sizeof(value), nullptr)) ? value : ULONG(-1);
}

KSPIN_CINSTANCES Filter::Instances(ULONG pin) const {
    KSP_PIN request{{{{KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET}}}, pin, 0};
    KSPIN_CINSTANCES instances{};
    // The status is dropped; a request that fails without writing anything leaves the zeroed
    // counts.
    Property(&request, sizeof(request), &instances, sizeof(instances), nullptr);
    return instances;
}

GUID Filter::PinCategory(ULONG pin) const {
    KSP_PIN request{{{{KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_TYPE_GET}}}, pin, 0};
    GUID category{};
    Property(&request, sizeof(request), &category, sizeof(category), nullptr);
    return category;
}

// The ranges differ in size, so Items cannot be used: the data are walked entry by entry, each
// FormatSize leading to the next. A malformed entry ends the walk, and the ranges found before it
// are kept.
std::vector<KSDATARANGE_AUDIO> Filter::AudioRanges(ULONG pin) const {
    KSP_PIN request{{{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}}}, pin, 0};
    ULONG bytes = 0;
    Property(&request, sizeof(request), nullptr, 0, &bytes);
    std::vector<KSDATARANGE_AUDIO> ranges;
    if (bytes < sizeof(KSMULTIPLE_ITEM))
        return ranges;
    std::vector<LONGLONG> buffer((bytes + 7) / 8);
    if (!NT_SUCCESS(Property(&request, sizeof(request), buffer.data(), bytes, &bytes)))
        return ranges;
    const auto* base = reinterpret_cast<const UCHAR*>(buffer.data());
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, base, sizeof(header));
    ULONG offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < header.Count; ++i) {
        // Each entry starts on an 8-byte boundary: one that ends at 92 is followed by one at 96,
        // while an offset of 8 stays 8.
        offset = (offset + 7) & ~7u;
        KSDATARANGE range;
        if (offset + sizeof(range) > bytes)
            break;
        std::memcpy(&range, base + offset, sizeof(range));
        // A FormatSize below the structure's own size would barely move the walk on, and one of 0
        // would read the same entry again until Count ran out.
        if (range.FormatSize < sizeof(range) || offset + range.FormatSize > bytes)
            break;
        // Entries of another major format, or too short for the audio fields, are not returned but
        // still stepped over.
        if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
            IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
            KSDATARANGE_AUDIO audio;
            std::memcpy(&audio, base + offset, sizeof(audio));
            ranges.push_back(audio);
        }
        offset += range.FormatSize;
    }
    return ranges;
}

std::vector<GUID> Filter::NodeTypes() const {
    KSPROPERTY request{{{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET}}};
    return Items<GUID>(*this, &request, sizeof(request));
}

std::vector<KSTOPOLOGY_CONNECTION> Filter::Connections() const {
    KSPROPERTY request{{{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET}}};
    return Items<KSTOPOLOGY_CONNECTION>(*this, &request, sizeof(request));
}

NTSTATUS Filter::Intersect(ULONG pin, const KSDATARANGE_AUDIO& wanted, std::vector<UCHAR>* format) const {
    // The driver takes the request as one block: the pin property, then the item header, then the
    // ranges it announces.
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM header;
        KSDATARANGE_AUDIO range;
    } request{};
    request.pin = {{{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}}}, pin, 0};
    // Size counts the header itself together with the single range behind it.
    request.header = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    request.range = wanted;
    ULONG bytes = 0;
    NTSTATUS status = Property(&request, sizeof(request), nullptr, 0, &bytes);
    // Without a buffer the expected answer is an overflow that states the format's size. A success
    // here has delivered no format and is turned into a failure; format is left alone in both
    // cases.
    if (status != STATUS_BUFFER_OVERFLOW)
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    format->assign(bytes, 0);
    status = Property(&request, sizeof(request), format->data(), bytes, &bytes);
    // The vector ends up with just the bytes returned, and empty after a failure.
    format->resize(NT_SUCCESS(status) ? bytes : 0);
    return status;
}

NTSTATUS Filter::NodeValue(ULONG node, ULONG id, LONG channel, ULONG verb, LONG* value) const {
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    // The topology flag marks the property as one of a node, so that NodeId is looked at. For a
    // set as well as a get, the value travels in the request's output buffer.
    request.NodeProperty.Property = {{{KSPROPSETID_Audio, id, verb | KSPROPERTY_TYPE_TOPOLOGY}}};
    request.NodeProperty.NodeId = node;
    request.Channel = channel;
    return Property(&request, sizeof(request), value, sizeof(LONG), nullptr);
}

NTSTATUS Filter::GetLevel(ULONG node, LONG channel, LONG* level) const {
    return NodeValue(node, KSPROPERTY_AUDIO_VOLUMELEVEL, channel, KSPROPERTY_TYPE_GET, level);
}

NTSTATUS Filter::SetLevel(ULONG node, LONG channel, LONG level) const {
    return NodeValue(node, KSPROPERTY_AUDIO_VOLUMELEVEL, channel, KSPROPERTY_TYPE_SET, &level);
}

NTSTATUS Filter::GetMute(ULONG node, LONG channel, BOOL* mute) const {
    // It starts at 0 because *mute is written whatever the status: a request that fails without an
    // answer reads as not muted.
    LONG value = 0;
    NTSTATUS status = NodeValue(node, KSPROPERTY_AUDIO_MUTE, channel, KSPROPERTY_TYPE_GET, &value);
    *mute = value != 0;
    return status;
}

NTSTATUS Filter::SetMute(ULONG node, LONG channel, BOOL mute) const {
    // A BOOL can be any non-zero number; the driver is sent 1 for all of them.
    LONG value = mute ? 1 : 0;
    return NodeValue(node, KSPROPERTY_AUDIO_MUTE, channel, KSPROPERTY_TYPE_SET, &value);
}

NTSTATUS Filter::EnableControlChange(ULONG node, HANDLE event, KSEVENTDATA* data) const {
    KSE_NODE request{{{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                        KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY}}},
                     node,
                     0};
    *data = KSEVENTDATA{};
    data->NotificationType = KSEVENTF_EVENT_HANDLE;
    // The field takes the handle as a ULONG; Windows handle values have no more than 32
    // significant bits, so the cast loses nothing.
    data->EventHandle.Event = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(event));
    return Request(handle_, IOCTL_KS_ENABLE_EVENT, &request, sizeof(request), data, sizeof(*data), nullptr);
}

NTSTATUS Filter::DisableEvent(const KSEVENTDATA& data) const {
    // Pass the KSEVENTDATA that EnableControlChange filled, since it identifies the event to
    // kernel streaming.
    return Request(handle_, IOCTL_KS_DISABLE_EVENT, &data, sizeof(data), nullptr, 0, nullptr);
}

// ---- pins ------------------------------------------------------------------------------------------------
// One stream request of one frame: its header and data in the request's own
// buffer, and the request as sent.
struct Pin::FrameRequest {
    Started sent;
    std::shared_ptr<Outstanding> request; // kept to read the answer after Finish
    // The size of the data part. RecordedEnd holds the driver's DataUsed to it, so that a larger
    // value does not lead past the buffer.
    ULONG bytes = 0;
    KSSTREAM_HEADER* Header() { return reinterpret_cast<KSSTREAM_HEADER*>(request->Bytes()); }
    UCHAR* Data() { return request->Bytes() + sizeof(KSSTREAM_HEADER); }
    // The end of the bytes a finished read recorded.
    UCHAR* RecordedEnd() { return Data() + std::min(Header()->DataUsed, bytes); }
};

Pin::Pin() = default;
Pin::~Pin() = default;

NTSTATUS Pin::Create(const Filter& filter, ULONG pin, const std::vector<UCHAR>& format) {
    // "\\?\..." is "\??\..." below user mode; the pin's name and its
    // connection follow the filter's name.
    const std::u16string& link = filter.Link();
    std::u16string name = u"\\??\\" + link.substr(4) + u"\\" + KSSTRING_Pin;
    KSPIN_CONNECT connect{};
    connect.Interface = {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}};
    connect.Medium = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};
    connect.PinId = pin;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    // The name is counted in 2-byte characters, so a format of odd length gets one zero byte more:
    // 41 bytes take 42.
    std::vector<UCHAR> bytes(sizeof(connect) + format.size() + (format.size() & 1));
    std::memcpy(bytes.data(), &connect, sizeof(connect));
    std::memcpy(bytes.data() + sizeof(connect), format.data(), format.size());
    const size_t at = name.size();
    name.resize(at + bytes.size() / 2);
    // The connection is binary and goes into the name as it is, zeros included. The name therefore
    // needs a counted UNICODE_STRING and the native open; a zero-terminated path would end at the
    // first zero.
    std::memcpy(name.data() + at, bytes.data(), bytes.size());
    UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    ntemu::UserHandle handle = 0;
    IO_STATUS_BLOCK iosb{};
    // The options do not ask for synchronous I/O, so stream requests on the pin can stay pending
    // side by side.
    NTSTATUS status = ntdll::NtCreateFile(&handle, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, &text,
                                          kObjCaseInsensitive, &iosb, 0, 0, kFileOpen, kFileNonDirectoryFile);
    // The former pin is closed only once the new one is open; a failed create leaves this object
    // as it was.
    if (NT_SUCCESS(status)) {
        handle_.Close();
        handle_.Set(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)));
    }
    return status;
}

NTSTATUS Pin::SetState(KSSTATE state) const {
    KSPROPERTY request{{{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET}}};
    return Request(handle_, IOCTL_KS_PROPERTY, &request, sizeof(request), &state, sizeof(state), nullptr);
}

NTSTATUS Pin::State(KSSTATE* state) const {
    KSPROPERTY request{{{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET}}};
    return Request(handle_, IOCTL_KS_PROPERTY, &request, sizeof(request), state, sizeof(*state), nullptr);
}

NTSTATUS Pin::Position(KSAUDIO_POSITION* position) const {
    KSPROPERTY request{{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET}}};
    return Request(handle_, IOCTL_KS_PROPERTY, &request, sizeof(request), position, sizeof(*position), nullptr);
}

StreamStats Pin::Play(const std::vector<UCHAR>& data, ULONG frameBytes, ULONG depth, const std::atomic<bool>* stop) {
    // The cast holds because Stream only reads from data when it writes to the pin.
    return Stream(true, const_cast<std::vector<UCHAR>*>(&data), data.size(), frameBytes, depth, stop);
}

StreamStats Pin::Record(size_t bytes, ULONG frameBytes, ULONG depth, std::vector<UCHAR>* data,
                        const std::atomic<bool>* stop) {
    // Stream appends what it records, so earlier contents must go first.
    data->clear();
    return Stream(false, data, bytes, frameBytes, depth, stop);
}

// Builds one frame and sends it at once. The returned object has to be finished by the caller; the
// shared Outstanding is what remains if that is given up.
std::unique_ptr<Pin::FrameRequest> Pin::NewFrame(bool write, const UCHAR* data, ULONG bytes) {
    auto frame = std::make_unique<FrameRequest>();
    frame->bytes = bytes;
    frame->request = std::make_shared<Outstanding>();
    const ULONG length = static_cast<ULONG>(sizeof(KSSTREAM_HEADER)) + bytes;
    // The buffer is zeroed, so a write without data sends a frame of zero bytes; StreamUnkept
    // plays that way.
    frame->request->buffer.assign((length + 7) / 8, 0);
    KSSTREAM_HEADER* header = frame->Header();
    header->Size = sizeof(KSSTREAM_HEADER);
    header->FrameExtent = bytes;
    // For a read the count starts at 0 and is the driver's to fill in; RecordedEnd takes it from
    // there.
    header->DataUsed = write ? bytes : 0;
    header->Data = sizeof(KSSTREAM_HEADER);
    if (write && data)
        std::memcpy(frame->Data(), data, bytes);
    // Header and data are passed as the output buffer in both directions, with no input buffer.
    Start(frame->sent, frame->request, handle_.Get(), write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM,
          nullptr, 0, frame->request->Bytes(), length);
    return frame;
}

NTSTATUS Pin::StartRead(ULONG bytes) {
    // One read is held at a time. Even a read refused at once stays in read_ until FinishRead or
    // Close collects it.
    if (read_)
        return STATUS_DEVICE_BUSY;
    readFinished_ = false;
    read_ = NewFrame(false, nullptr, bytes);
    // This is the status of sending only: STATUS_PENDING is the normal answer for a read that was
    // queued, and NT_SUCCESS accepts it.
    return read_->request->sent;
}

NTSTATUS Pin::FinishRead(std::vector<UCHAR>* data) {
    // The outcome is stored in the members, so later calls give the same status and data until the
    // next StartRead. That is how a caller can still fetch a read that Close has finished.
    if (read_) {
        readStatus_ = read_->sent.Finish(handle_, nullptr);
        readData_.clear();
        // The bytes are copied out before the reset below, because they lie in the request's own
        // buffer.
        if (NT_SUCCESS(readStatus_))
            readData_.assign(read_->Data(), read_->RecordedEnd());
        read_.reset();
        readFinished_ = true;
    }
    if (!readFinished_)
        return STATUS_INVALID_DEVICE_REQUEST; // no read was started
    if (data)
        *data = readData_;
    return readStatus_;
}

void Pin::Close() {
    handle_.Close();
    // Its close ended the read if the driver still held it.
    if (read_)
        FinishRead();
    // FinishRead can itself give up on the read after the handle's Close has emptied the list, so
    // the list is gone through once more.
    handle_.LetGoOfEnded();
}

// Pauses the pin, queues up to depth frames, runs it, then finishes the oldest frame and sends a
// new one in its place until nothing is queued, and stops the pin. The result carries the first
// failure, or the status of the change to running.
StreamStats Pin::Stream(bool write, std::vector<UCHAR>* data, size_t bytes, ULONG frameBytes, ULONG depth,
                        const std::atomic<bool>* stop,
                        const std::function<bool(const StreamStats&)>& afterRequest) {
    StreamStats stats;
    std::deque<std::unique_ptr<FrameRequest>> queued;
    size_t next = 0;
    auto submit = [&]() {
        if (next >= bytes || (stop && *stop))
            return false;
        // The last frame is shortened to what is left: 10000 bytes in frames of 4096 go out as
        // 4096, 4096 and 1808.
        const ULONG frame = static_cast<ULONG>(std::min<size_t>(frameBytes, bytes - next));
        queued.push_back(NewFrame(write, write && data ? data->data() + next : nullptr, frame));
        next += frame;
        return true;
    };
    auto keep = [&](FrameRequest& finished) {
        // A write counts the bytes it sent; a read counts what the driver reports as recorded,
        // which may be less than the frame.
        if (write) {
            stats.bytes += finished.bytes;
            return;
        }
        if (data)
            data->insert(data->end(), finished.Data(), finished.RecordedEnd());
        stats.bytes += static_cast<ULONGLONG>(finished.RecordedEnd() - finished.Data());
    };
    stats.status = SetState(KSSTATE_PAUSE);
    if (!NT_SUCCESS(stats.status))
        return stats;
    // The first frames are queued while the pin is paused, so the device has buffers to work on
    // from the moment it runs. A depth or size of 0 queues nothing, and the pin is just run and
    // stopped.
    for (ULONG i = 0; i < depth && submit(); ++i) {
    }
    stats.status = SetState(KSSTATE_RUN);
    while (NT_SUCCESS(stats.status) && !queued.empty()) {
        // Frames are finished in the order they were sent, which keeps recorded data in order.
        FrameRequest& oldest = *queued.front();
        const NTSTATUS status = oldest.sent.Finish(handle_, nullptr);
        if (!NT_SUCCESS(status)) {
            stats.status = status;
            queued.pop_front();
            break;
        }
        ++stats.requests;
        keep(oldest);
        queued.pop_front();
        // The position is fetched before the callback so that afterRequest sees it; its status is
        // ignored and does not end the stream.
        Position(&stats.last);
        if (afterRequest && !afterRequest(stats))
            break;
        // When everything is sent or stop is set, this adds nothing, and the loop ends once the
        // queue has run empty.
        submit();
    }
    // Each way out of the loop comes through here, and the status of the stop is not kept, so an
    // earlier failure survives. Reads finished below add to bytes but not to requests.
    SetState(KSSTATE_STOP);
    // What was still queued ended with the stop.
    for (auto& request : queued)
        if (NT_SUCCESS(request->sent.Finish(handle_, nullptr)) && !write)
            keep(*request);
    // A request given up on ended with the stop too, or ends at the close.
    handle_.LetGoOfEnded();
    return stats;
}

StreamStats Pin::StreamUnkept(bool write, size_t bytes, ULONG frameBytes, ULONG depth,
                              const std::function<bool(const StreamStats&)>& afterRequest) {
    // Without a data vector, writes send zero bytes and reads are counted but not stored. There is
    // no stop flag either: afterRequest returning false is the way to end early.
    return Stream(write, nullptr, bytes, frameBytes, depth, nullptr, afterRequest);
}

} // namespace ksclient
