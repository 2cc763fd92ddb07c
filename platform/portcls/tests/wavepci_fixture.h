// The WavePci tests' fixture: an adapter with a port bound to the fake
// miniport registered as its subdevice "wave0", its filter opened through
// its interface, and kernel-streaming requests sent as a kernel caller does.
#pragma once

#include "fake_miniport.h"
#include "pc_fixture.h"

#include <nt/zw.h>
#include <ntemu/pnp.h>

#include <cstring>
#include <string>
#include <vector>

namespace pctest {

// ---- helpers -------------------------------------------------------------------------------------------
inline std::u16string ReadString(const std::u16string& keyPath, const char16_t* valueName, ULONG* type = nullptr) {
    // UNICODE_STRING lengths are in bytes, two per character. The string points into keyPath
    // without copying it.
    UNICODE_STRING path{static_cast<USHORT>(keyPath.size() * 2), static_cast<USHORT>(keyPath.size() * 2),
                        const_cast<PWSTR>(keyPath.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return u"<no key>";
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    // The buffer holds the value's header as well as its data. A value that does not fit makes the
    // query fail and reads as "<no value>".
    UCHAR buffer[1024];
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    // Closed before the status is looked at, so a failed query does not leave the key open.
    ZwClose(key);
    if (!NT_SUCCESS(status))
        return u"<no value>";
    auto* value = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (type)
        *type = value->Type;
    // A number becomes one character, 1 giving u"1", so it can be compared like a string; this
    // reads as a digit only for 0 to 9.
    if (value->Type == REG_DWORD)
        return std::u16string(1, static_cast<char16_t>(u'0' + *reinterpret_cast<ULONG*>(value->Data)));
    // DataLength counts bytes and may include the terminator, which is stripped so that the text
    // compares equal to a plain literal.
    std::u16string text(reinterpret_cast<const char16_t*>(value->Data), value->DataLength / 2);
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    return text;
}

inline std::vector<std::u16string> Links(const GUID& category, PDEVICE_OBJECT pdo, ULONG flags = 0) {
    PWSTR list = nullptr;
    std::vector<std::u16string> links;
    // Failure and no interfaces look the same to the caller: an empty vector.
    if (!NT_SUCCESS(IoGetDeviceInterfaces(&category, pdo, flags, &list)))
        return links;
    // The list is a run of terminated strings closed by an empty one; the extra 1 steps over each
    // terminator.
    for (PWSTR link = list; *link; link += std::char_traits<char16_t>::length(link) + 1)
        links.emplace_back(link);
    ExFreePool(list);
    return links;
}

template <typename T> T* New(auto... args) {
    // The arguments are taken by value, so an object that must share something with the test is
    // given a pointer. The AddRef makes the caller owner of one reference.
    auto* object = new (NonPagedPool, 'tseT') T(args...);
    object->NonDelegatingAddRef();
    return object;
}

class WavePciTest : public PortClassTest {
protected:
    // The adapter started, a port bound to the fake miniport registered as the subdevice.
    void StartWithSubdevice(bool renderOnly = false) {
        // The port's Init is given the adapter device, so the adapter is added and started first.
        // A failing ASSERT leaves this helper only; the calling test carries on.
        ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
        ASSERT_EQ(SendStart(nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(PcNewPort(&port_, CLSID_PortWavePci), STATUS_SUCCESS);
        PUNKNOWN miniport = NewFakeMiniport(&log_, renderOnly);
        ASSERT_EQ(port_->Init(Adapter(), nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
        miniport->Release();
        ASSERT_EQ(PcRegisterSubdevice(Adapter(), const_cast<PWSTR>(u"wave0"), port_), STATUS_SUCCESS);
        port_->Release(); // port class holds it now
    }

    // Opens the subdevice's filter through its audio interface.
    PFILE_OBJECT OpenFilter() {
        const std::vector<std::u16string> links = Links(KSCATEGORY_AUDIO, State().pdo);
        EXPECT_EQ(links.size(), 1u);
        if (links.empty())
            return nullptr;
        UNICODE_STRING name{static_cast<USHORT>(links[0].size() * 2), static_cast<USHORT>(links[0].size() * 2),
                            const_cast<PWSTR>(links[0].data())};
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
        // The caller owns the reference on the file object and drops it with ObDereferenceObject.
        return file;
    }

    // A kernel-streaming request on the file; the byte count in *information.
    NTSTATUS Ks(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength, void* output,
                ULONG outputLength, ULONG_PTR* information = nullptr) {
        // The event and the status block live on this stack frame, so a pending request has to
        // finish before the function returns.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(input), inputLength, output,
                                                 outputLength, FALSE, &event, &iosb);
        // IoBuildDeviceIoControlRequest does not fill in the file object, which tells the driver
        // the open instance the request is for.
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        if (information)
            *information = iosb.Information;
        return iosb.Status;
    }

    template <typename V>
    NTSTATUS GetPin(PFILE_OBJECT file, ULONG id, ULONG pin, V* value, ULONG_PTR* information = nullptr) {
        // The output length is the size of V, so the type of the caller's variable decides how
        // much room the answer has.
        KSP_PIN request{{{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}}}, pin, 0};
        return Ks(file, IOCTL_KS_PROPERTY, &request, sizeof(request), value, sizeof(V), information);
    }

    // Shared with the fake miniport by pointer: tests set fields such as initStatus before Init
    // and read the recorded calls afterwards.
    FakeMiniportLog log_;
    PPORT port_ = nullptr;
};

} // namespace pctest
