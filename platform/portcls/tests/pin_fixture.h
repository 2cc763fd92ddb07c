// The pin tests' fixture: the WavePci fixture's subdevice with opens of its
// pins, state changes, and stream requests built and left pending as a
// client would send them.
#pragma once

#include "wavepci_fixture.h"

#include <functional>
#include <memory>

namespace pctest {

// What an open of a pin carries after the pin's name.
struct PinConnection {
    KSPIN_CONNECT connect;
    KSDATAFORMAT_WAVEFORMATEX format;
};

// A stream request's buffer: the headers, then each frame's data on an
// 8-byte boundary (a render frame filled with a pattern and all of it used).
class StreamBuffer {
public:
    StreamBuffer(const std::vector<ULONG>& frames, bool write) : storage_(Layout(frames) / 8 + 1) {
        const ULONG count = static_cast<ULONG>(frames.size());
        ULONG offset = count * sizeof(KSSTREAM_HEADER);
        for (ULONG i = 0; i < count; ++i) {
            offset = (offset + 7) & ~7u;
            KSSTREAM_HEADER& h = Header(i);
            h = KSSTREAM_HEADER{};
            h.Size = sizeof(KSSTREAM_HEADER);
            h.FrameExtent = frames[i];
            h.DataUsed = write ? frames[i] : 0;
            h.Data = offset;
            for (ULONG b = 0; write && b < frames[i]; ++b)
                Bytes()[offset + b] = static_cast<UCHAR>(b * 7 + i);
            offset += frames[i];
        }
        length_ = offset;
    }
    UCHAR* Bytes() { return reinterpret_cast<UCHAR*>(storage_.data()); }
    ULONG Length() const { return length_; }
    KSSTREAM_HEADER& Header(ULONG i) { return reinterpret_cast<KSSTREAM_HEADER*>(Bytes())[i]; }
    UCHAR* Frame(ULONG i) { return Bytes() + Header(i).Data; }

private:
    static ULONG Layout(const std::vector<ULONG>& frames) {
        ULONG offset = static_cast<ULONG>(frames.size() * sizeof(KSSTREAM_HEADER));
        for (ULONG size : frames)
            offset = ((offset + 7) & ~7u) + size;
        return offset;
    }
    std::vector<LONGLONG> storage_;
    ULONG length_ = 0;
};

// A request sent and perhaps still pending.
struct PendingRequest {
    NTSTATUS status = STATUS_SUCCESS; // what the send returned
    std::shared_ptr<std::pair<KEVENT, IO_STATUS_BLOCK>> completion;
    bool Done() const { return KeReadStateEvent(&completion->first) != 0; }
    NTSTATUS Status() const { return completion->second.Status; }
    ULONG_PTR Information() const { return completion->second.Information; }
};

class PinTest : public WavePciTest {
protected:
    static PinConnection Connection(ULONG pin) {
        PinConnection c{};
        c.connect.Interface = {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}};
        c.connect.Medium = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};
        c.connect.PinId = pin;
        c.connect.Priority = {KSPRIORITY_NORMAL, 1};
        c.format.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
        c.format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        c.format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        c.format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        c.format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        return c;
    }

    // Opens the pin through the filter's link; `bytes` cuts the connection short.
    NTSTATUS OpenPin(const PinConnection& connection, PFILE_OBJECT* file, ULONG bytes = sizeof(PinConnection)) {
        std::u16string name = Links(KSCATEGORY_AUDIO, State().pdo).at(0) + u"\\" + KSSTRING_Pin;
        const size_t at = name.size();
        name.resize(at + (bytes + 1) / 2);
        std::memcpy(name.data() + at, &connection, bytes);
        UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
        PDEVICE_OBJECT device = nullptr;
        return IoGetDeviceObjectPointer(&text, FILE_READ_DATA | FILE_WRITE_DATA, file, &device);
    }

    // The subdevice started, its filter open and a render pin of it in RUN.
    void StartARunningRenderPin(PFILE_OBJECT* filter, PFILE_OBJECT* pin) {
        StartWithSubdevice();
        *filter = OpenFilter();
        ASSERT_NE(*filter, nullptr);
        ASSERT_EQ(OpenPin(Connection(kRenderPin), pin), STATUS_SUCCESS);
        ASSERT_EQ(SetState(*pin, KSSTATE_RUN), STATUS_SUCCESS);
    }

    // The state as the number a client sends (which need not be a state).
    NTSTATUS SetState(PFILE_OBJECT pin, ULONG state) {
        KSPROPERTY set{{{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET}}};
        return Ks(pin, IOCTL_KS_PROPERTY, &set, sizeof(set), &state, sizeof(state));
    }

    // A kernel client's request, or (UserMode) one as a client's system call sends it.
    PendingRequest Send(PFILE_OBJECT pin, ULONG code, StreamBuffer& buffer, KPROCESSOR_MODE mode = KernelMode) {
        PendingRequest request;
        request.completion = std::make_shared<std::pair<KEVENT, IO_STATUS_BLOCK>>();
        KeInitializeEvent(&request.completion->first, NotificationEvent, FALSE);
        PDEVICE_OBJECT device = IoGetRelatedDeviceObject(pin);
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, buffer.Bytes(), buffer.Length(), FALSE,
                                                 &request.completion->first, &request.completion->second);
        irp->RequestorMode = mode;
        IoGetNextIrpStackLocation(irp)->FileObject = pin;
        request.status = IoCallDriver(device, irp);
        return request;
    }
};

} // namespace pctest
