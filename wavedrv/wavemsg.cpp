// The wave-out and wave-in messages (see wavemsg.h).
#include "wavemsg.h"

#include "libconn.h"
#include "streams.h"

#include <waveioctl.h>

#include <shared_mutex>

namespace hcxeusr {
namespace {

// Holds the card tables for reading while a message runs; a callback that
// comes back into the library on the same thread does not lock again.
class TableReader {
public:
    TableReader() {
        // The test uses the count before the increment, so only the outermost reader locks.
        // Locking a shared mutex again on a thread that already holds it is undefined, and could
        // block behind a waiting writer.
        if (depth_++ == 0)
            CardTableLock().lock_shared();
    }
    ~TableReader() {
        // The mirror of the constructor: a message takes the depth from 0 to 1 and locks, a nested
        // one goes 1 to 2 and back to 1 without touching the lock, and the outer return to 0
        // unlocks.
        if (--depth_ == 0)
            CardTableLock().unlock_shared();
    }
    // A copy would run the destructor without a matching constructor, lowering the depth too far
    // and releasing the lock while a message still runs.
    TableReader(const TableReader&) = delete;
    TableReader& operator=(const TableReader&) = delete;

private:
    // Counted per thread, so a message on one thread does not make another thread skip its own
    // lock.
    static thread_local int depth_;
};
thread_local int TableReader::depth_ = 0;

// What differs between playback and recording in the code both share: the device table, the
// devices per card, and the callback messages handed on when a stream opens or closes.
struct Direction {
    bool Output;
    int PerCard;
    UINT OpenedMessage;
    UINT ClosedMessage;
};
constexpr Direction kOut{true, devtab::WaveOutPerCard, WOM_OPEN, WOM_CLOSE};
constexpr Direction kIn{false, devtab::WaveInPerCard, WIM_OPEN, WIM_CLOSE};

// Device ids run from 0 to this count less one, and the count follows the number of open cards.
// With 4 devices per card and 2 cards open, for example, it would be 8.
DWORD DeviceCount(const Direction& direction) {
    return static_cast<DWORD>(direction.PerCard * OpenCardRows().OpenCards);
}

devtab::DeviceRecord* FindDevice(const Direction& direction, UINT deviceId) {
    // The count bounds the table index, so an id beyond the open cards gives null. The comparison
    // is unsigned, so an id of -1 fails here too.
    if (deviceId >= DeviceCount(direction))
        return nullptr;
    return direction.Output ? &devtab::WaveOutTable()[deviceId] : &devtab::WaveInTable()[deviceId];
}

// Looks up the capability template of the device's bank for the device's own direction. A bank
// without a template in that direction counts as having no volume support.
bool HasVolumeSupport(const devtab::DeviceRecord& device) {
    // The remainder keeps the index inside the table for a bank number at or above BankCount.
    const devtab::BankCapability& bank = devtab::BankCapabilities()[device.Bank % devtab::BankCount];
    const devtab::WaveCapsTemplate* caps = device.Direction == devtab::DirectionOut ? bank.WaveOut : bank.WaveIn;
    return caps != nullptr && (caps->Support & devtab::SupportVolume) != 0;
}

DWORD* ValueOut(DWORD_PTR parameter1) {
    return reinterpret_cast<DWORD*>(parameter1);
}

// A get into parameter 1 (null: refused), 0 whatever the request gives.
DWORD GetInto(const devtab::DeviceRecord& device, DWORD code, DWORD_PTR parameter1) {
    if (ValueOut(parameter1) == nullptr)
        return MMSYSERR_INVALPARAM;
    WaveGetValue(device, code, ValueOut(parameter1));
    return MMSYSERR_NOERROR;
}
// The value travels in the parameter itself, not behind a pointer, and is cut to 32 bits. The
// result is success in every case, so the caller does not learn of a refused request.
DWORD SetFrom(const devtab::DeviceRecord& device, DWORD code, DWORD_PTR parameter1) {
    WaveSetValue(device, code, static_cast<DWORD>(parameter1));
    return MMSYSERR_NOERROR;
}

// Unlike GetInto, this passes a failed request on, as not supported.
DWORD GetPitch(const devtab::DeviceRecord& device, DWORD_PTR parameter1) {
    if (ValueOut(parameter1) == nullptr)
        return MMSYSERR_INVALPARAM;
    return WaveGetPitch(device, ValueOut(parameter1)) ? MMSYSERR_NOERROR : MMSYSERR_NOTSUPPORTED;
}
// A zero answer from the request means the pitch was not set, and is reported as not supported.
DWORD SetPitch(const devtab::DeviceRecord& device, DWORD_PTR parameter1) {
    return WaveSetPitch(device, static_cast<DWORD>(parameter1)) != 0 ? MMSYSERR_NOERROR : MMSYSERR_NOTSUPPORTED;
}

// For values already fetched: the caller's argument is evaluated before the null check, so a
// driver query made there runs even when the buffer is missing.
DWORD WriteValue(DWORD_PTR parameter1, DWORD value) {
    if (ValueOut(parameter1) == nullptr)
        return MMSYSERR_INVALPARAM;
    *ValueOut(parameter1) = value;
    return MMSYSERR_NOERROR;
}

// The messages both directions share, with the direction's codes: meters,
// reserved pairs, clock rate, digital status and flag, the no-request pair
// and the device node. False when the message is none of them.
struct SharedCodes {
    UINT GetPair0, SetPair0, GetPair1, SetPair1, AttachMeter, ReleaseMeter, ReadMeter, ClockRate, DigitalStatus,
        DigitalFlag, Unsupported, Nop, DevNode;
};
// The values follow the field order of SharedCodes. All fields are UINT, so two swapped entries
// would still compile and send a message to the wrong request.
constexpr SharedCodes kOutCodes{WODM_GET_RESERVED_PAIR0, WODM_SET_RESERVED_PAIR0, WODM_GET_RESERVED_PAIR1,
                                WODM_SET_RESERVED_PAIR1, WODM_ATTACH_METER,       WODM_RELEASE_METER,
                                WODM_READ_METER,         WODM_GET_CLOCK_RATE,     WODM_GET_DIGITAL_STATUS,
                                WODM_SET_DIGITAL_FLAG,   WODM_UNSUPPORTED,        WODM_NOP,
                                WODM_GET_DEVNODE};
constexpr SharedCodes kInCodes{WIDM_GET_RESERVED_PAIR0, WIDM_SET_RESERVED_PAIR0, WIDM_GET_RESERVED_PAIR1,
                               WIDM_SET_RESERVED_PAIR1, WIDM_ATTACH_METER,       WIDM_RELEASE_METER,
                               WIDM_READ_METER,         WIDM_GET_CLOCK_RATE,     WIDM_GET_DIGITAL_STATUS,
                               WIDM_SET_DIGITAL_FLAG,   WIDM_UNSUPPORTED,        WIDM_NOP,
                               WIDM_GET_DEVNODE};

// Compares in a chain because the codes come from a table at run time and cannot be case labels.
// Result is written only when the return is true.
bool SharedMessage(const SharedCodes& codes, StreamInstance& instance, UINT message, DWORD_PTR parameter1,
                   DWORD_PTR parameter2, DWORD& result) {
    devtab::DeviceRecord& device = *instance.Device;
    const bool volume = HasVolumeSupport(device);
    // Pair 0 depends on volume support, while pair 1 below is served on every device.
    if (message == codes.GetPair0 || message == codes.SetPair0) {
        if (!volume)
            result = MMSYSERR_NOTSUPPORTED;
        else
            result = message == codes.GetPair0 ? GetInto(device, IOCTL_WAVE_GET_RESERVED_PAIR0, parameter1)
                                               : SetFrom(device, IOCTL_WAVE_SET_RESERVED_PAIR0, parameter1);
    } else if (message == codes.GetPair1) {
        result = GetInto(device, IOCTL_WAVE_GET_RESERVED_PAIR1, parameter1);
    } else if (message == codes.SetPair1) {
        result = SetFrom(device, IOCTL_WAVE_SET_RESERVED_PAIR1, parameter1);
    } else if (message == codes.AttachMeter) {
        // Attach, read and release all use the MeterHandle of the stream instance, so a meter
        // belongs to one stream and these messages need one.
        result = MapPrivateResult(WaveAttachMeter(device, instance.MeterHandle));
    } else if (message == codes.ReleaseMeter) {
        WaveReleaseMeter(device, instance.MeterHandle);
        result = MMSYSERR_NOERROR;
    } else if (message == codes.ReadMeter) {
        // Three peak words: only into a buffer that says it holds them.
        if (parameter1 == 0 || parameter2 < sizeof(WaveMeterRecord)) {
            result = MMSYSERR_INVALPARAM;
        } else {
            WaveReadMeter(device, instance.MeterHandle, reinterpret_cast<void*>(parameter1));
            result = MMSYSERR_NOERROR;
        }
    } else if (message == codes.ClockRate) {
        result = WriteValue(parameter1, WaveGetClockRate(device));
    } else if (message == codes.DigitalStatus) {
        result = WriteValue(parameter1, WaveGetDigitalStatus(device));
    } else if (message == codes.DigitalFlag) {
        result = SetFrom(device, IOCTL_WAVE_SET_DIGITAL_FLAG, parameter1);
    } else if (message == codes.Unsupported) {
        result = MapPrivateResult(WaveUnsupported());
    } else if (message == codes.Nop) {
        WaveNop();
        result = MMSYSERR_NOERROR;
    } else if (message == codes.DevNode) {
        // This is the node that Open stored in the device record, so it reflects the last open
        // that passed a description.
        result = WriteValue(parameter1, device.DevNode);
    } else {
        return false;
    }
    return true;
}

// Needs no stream, only an id. The id is checked before the buffer, so a bad id with a null buffer
// reports the bad id. Parameter 2 is the size of the caller's buffer.
DWORD GetDevCaps(const Direction& direction, UINT deviceId, DWORD_PTR parameter1, DWORD_PTR parameter2) {
    const devtab::DeviceRecord* device = FindDevice(direction, deviceId);
    if (device == nullptr)
        return MMSYSERR_BADDEVICEID;
    if (parameter1 == 0)
        return MMSYSERR_INVALPARAM;
    WaveGetCaps(*device, reinterpret_cast<void*>(parameter1), static_cast<DWORD>(parameter2));
    return MMSYSERR_NOERROR;
}

// Here the instance parameter is the address of the caller's instance variable, whereas later
// messages pass the instance itself. That is why both message functions handle open before they
// read the parameter as a StreamInstance.
DWORD Open(const Direction& direction, UINT deviceId, DWORD_PTR instanceVariable, DWORD_PTR parameter1,
           DWORD_PTR parameter2) {
    if (instanceVariable == 0)
        return MMSYSERR_INVALPARAM;
    devtab::DeviceRecord* device = FindDevice(direction, deviceId);
    if (device == nullptr)
        return MMSYSERR_BADDEVICEID;
    const auto* desc = reinterpret_cast<const WAVEOPENDESC*>(parameter1);
    // Recorded before the stream is opened, so the node stays in the device record even if
    // OpenStream then fails. A null description leaves the old node and is passed on as it is.
    if (desc != nullptr)
        device->DevNode = desc->dnDevNode;
    return OpenStream(reinterpret_cast<DWORD_PTR*>(instanceVariable), *device, desc, direction.OpenedMessage,
                      static_cast<DWORD>(parameter2));
}

// The stream messages both directions have: close, prepare, unprepare, the
// buffer, reset and position.
bool StreamMessage(const Direction& direction, StreamInstance& instance, UINT message, UINT close, UINT prepare,
                   UINT unprepare, UINT add, UINT reset, UINT position, DWORD_PTR parameter1, DWORD& result) {
    // A stream opened for control carries no audio: it can be closed, but the buffer, reset and
    // position messages below are refused.
    const bool control = instance.ControlOpen != 0;
    auto* header = reinterpret_cast<LPWAVEHDR>(parameter1);
    // Tested ahead of the control check so that control streams can be closed as well. A false
    // answer from CloseStream is reported as still playing, and the caller has to try again later.
    if (message == close) {
        result = CloseStream(&instance, direction.ClosedMessage) ? MMSYSERR_NOERROR : WAVERR_STILLPLAYING;
    } else if (message == prepare || message == unprepare || message == add || message == reset ||
               message == position) {
        if (control) {
            result = MMSYSERR_NOTSUPPORTED;
        } else if (message == prepare) {
            result = PrepareHeader(instance, header);
        } else if (message == unprepare) {
            result = UnprepareHeader(instance, header);
        } else if (message == add) {
            result = AddBuffer(instance, header);
            // The driver is told only after the buffer was accepted; a refused header returns its
            // own error and sends no command.
            if (result == MMSYSERR_NOERROR)
                WaveCommand(*instance.Device, direction.Output ? IOCTL_WAVEOUT_KICK : IOCTL_WAVEIN_KICK);
        } else if (message == reset) {
            ResetStream(instance);
            result = MMSYSERR_NOERROR;
        } else {
            auto* time = reinterpret_cast<LPMMTIME>(parameter1);
            // The two directions report a missing time structure with different codes, so this
            // choice must stay per direction.
            if (time == nullptr)
                result = direction.Output ? MMSYSERR_INVALPARAM : MMSYSERR_ERROR;
            else if (StreamDead(instance))
                result = MMSYSERR_NODRIVER;
            else
                result = GetPosition(instance, time);
        }
    } else {
        return false;
    }
    return true;
}

} // namespace

// Only 1 means success and -1 means out of memory. Anything else is a general error, including 0,
// which must not be read as success.
DWORD MapPrivateResult(std::int32_t driverResult) {
    if (driverResult == -1)
        return MMSYSERR_NOMEM;
    return driverResult == 1 ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

// Works in stages: messages that need no stream, a range check on the message, finding the device,
// refusing dead streams, the stream messages shared with wave-in, the wave-out messages, and last
// the shared private ones. The order matters, because each stage relies on the checks before it.
DWORD WaveOutMessage(UINT deviceId, UINT message, DWORD_PTR instanceValue, DWORD_PTR parameter1,
                     DWORD_PTR parameter2) {
    // Taken before any table is read and held until return, so device records found below stay
    // valid through the whole message, callbacks on this thread included.
    TableReader tables;
    switch (message) {
    case WODM_GETNUMDEVS:
        return DeviceCount(kOut);
    case WODM_GETDEVCAPS:
        return GetDevCaps(kOut, deviceId, parameter1, parameter2);
    case WODM_OPEN:
        return Open(kOut, deviceId, instanceValue, parameter1, parameter2);
    default:
        break;
    }
    auto* instance = reinterpret_cast<StreamInstance*>(instanceValue);
    // Both ranges rely on the message numbers being contiguous; the private one runs from 0x4001
    // to 0x4011. A number outside them is refused before the instance is dereferenced, so a new
    // private message must extend the range as well as add a case.
    const bool streamMessage = (message >= WODM_CLOSE && message <= WODM_BREAKLOOP) ||
                               (message >= WODM_GET_MUTE && message <= WODM_GET_DEVNODE);
    if (!streamMessage)
        return MMSYSERR_NOTSUPPORTED;
    devtab::DeviceRecord* device = instance != nullptr ? instance->Device : nullptr;
    // Without a stream only the pitch and volume messages find their device, by its id.
    if (device == nullptr && message >= WODM_GETPITCH && message <= WODM_SETVOLUME)
        device = FindDevice(kOut, deviceId);
    // Any other message without a stream ends here, so a pause with a null instance is an invalid
    // parameter. So is a volume message whose device id is out of range.
    if (device == nullptr)
        return MMSYSERR_INVALPARAM;
    // Close, reset and unprepare still work on a dead stream so that an application can take back
    // its buffers and let go of the stream. Everything else reports that the driver is gone.
    if (instance != nullptr && StreamDead(*instance) && message != WODM_CLOSE && message != WODM_RESET &&
        message != WODM_UNPREPARE)
        return MMSYSERR_NODRIVER;

    DWORD result = MMSYSERR_NOERROR;
    // False means the message is not one of the common stream messages, and it falls through to
    // the switch below.
    if (instance != nullptr && StreamMessage(kOut, *instance, message, WODM_CLOSE, WODM_PREPARE, WODM_UNPREPARE,
                                             WODM_WRITE, WODM_RESET, WODM_GETPOS, parameter1, result))
        return result;
    const bool control = instance != nullptr && instance->ControlOpen != 0;
    const bool volume = HasVolumeSupport(*device);
    switch (message) {
    case WODM_CLOSE:
    case WODM_PREPARE:
    case WODM_UNPREPARE:
    case WODM_WRITE:
    case WODM_RESET:
    case WODM_GETPOS:
        return MMSYSERR_INVALPARAM; // these need a stream
    case WODM_PAUSE:
    case WODM_RESTART:
        if (instance == nullptr)
            return MMSYSERR_INVALPARAM;
        if (control)
            return MMSYSERR_NOTSUPPORTED;
        // Pause and restart are plain driver commands; their outcome is not examined and the
        // message succeeds.
        WaveCommand(*device, message == WODM_PAUSE ? IOCTL_WAVEOUT_PAUSE : IOCTL_WAVEOUT_RESTART);
        return MMSYSERR_NOERROR;
    case WODM_GETPITCH:
        return GetPitch(*device, parameter1);
    case WODM_SETPITCH:
        return SetPitch(*device, parameter1);
    case WODM_GETVOLUME:
        // Volume and mute are refused when the bank's template lacks the support bit, before the
        // driver is asked.
        return volume ? GetInto(*device, IOCTL_WAVEOUT_GET_VOLUME, parameter1) : MMSYSERR_NOTSUPPORTED;
    case WODM_SETVOLUME:
        return volume ? SetFrom(*device, IOCTL_WAVEOUT_SET_VOLUME, parameter1) : MMSYSERR_NOTSUPPORTED;
    case WODM_BREAKLOOP:
        if (instance == nullptr)
            return MMSYSERR_INVALPARAM;
        BreakLoop(*instance);
        return MMSYSERR_NOERROR;
    // Refused for an open stream whatever the device; without a stream the call has already ended
    // as an invalid parameter.
    case WODM_GETPLAYBACKRATE:
    case WODM_SETPLAYBACKRATE:
        return MMSYSERR_NOTSUPPORTED;
    case WODM_GET_MUTE:
        return volume ? GetInto(*device, IOCTL_WAVEOUT_GET_MUTE, parameter1) : MMSYSERR_NOTSUPPORTED;
    case WODM_SET_MUTE:
        return volume ? SetFrom(*device, IOCTL_WAVEOUT_SET_MUTE, parameter1) : MMSYSERR_NOTSUPPORTED;
    case WODM_GET_ROUTE:
        return GetInto(*device, IOCTL_WAVEOUT_GET_ROUTE, parameter1);
    case WODM_SET_ROUTE:
        // Unlike the other sets, the driver's answer counts here: 1 becomes success, -1 out of
        // memory, and 0 an error.
        return MapPrivateResult(static_cast<std::int32_t>(
            WaveSetValueAnswered(*device, IOCTL_WAVEOUT_SET_ROUTE, static_cast<DWORD>(parameter1))));
    default:
        break;
    }
    if (instance != nullptr && SharedMessage(kOutCodes, *instance, message, parameter1, parameter2, result))
        return result;
    return MMSYSERR_INVALPARAM;
}

// Follows the stages of WaveOutMessage, except that every message past open needs a stream: there
// is no lookup by device id for pitch or volume.
DWORD WaveInMessage(UINT deviceId, UINT message, DWORD_PTR instanceValue, DWORD_PTR parameter1,
                    DWORD_PTR parameter2) {
    TableReader tables;
    switch (message) {
    case WIDM_GETNUMDEVS:
        return DeviceCount(kIn);
    case WIDM_GETDEVCAPS:
        return GetDevCaps(kIn, deviceId, parameter1, parameter2);
    case WIDM_OPEN:
        return Open(kIn, deviceId, instanceValue, parameter1, parameter2);
    default:
        break;
    }
    auto* instance = reinterpret_cast<StreamInstance*>(instanceValue);
    // The private wave-in numbers run from 0x4032 to 0x4046 without a gap, apart from the wave-out
    // range, so a wave-out private message sent here is not supported.
    const bool streamMessage = (message >= WIDM_CLOSE && message <= WIDM_GETPOS) ||
                               (message >= WIDM_GET_GAIN && message <= WIDM_GET_DEVNODE);
    if (!streamMessage)
        return MMSYSERR_NOTSUPPORTED;
    // Must come before StreamDead, which is given the dereferenced instance.
    if (instance == nullptr)
        return MMSYSERR_INVALPARAM;
    // The same three messages as for wave-out stay open on a dead stream, for returning buffers
    // and closing.
    if (StreamDead(*instance) && message != WIDM_CLOSE && message != WIDM_RESET && message != WIDM_UNPREPARE)
        return MMSYSERR_NODRIVER;
    devtab::DeviceRecord& device = *instance->Device;

    DWORD result = MMSYSERR_NOERROR;
    if (StreamMessage(kIn, *instance, message, WIDM_CLOSE, WIDM_PREPARE, WIDM_UNPREPARE, WIDM_ADDBUFFER,
                      WIDM_RESET, WIDM_GETPOS, parameter1, result))
        return result;
    const bool volume = HasVolumeSupport(device);
    switch (message) {
    case WIDM_START:
    case WIDM_STOP:
        // Start and stop drive the recording itself, so a control stream may not send them.
        if (instance->ControlOpen != 0)
            return MMSYSERR_NOTSUPPORTED;
        WaveCommand(device, message == WIDM_START ? IOCTL_WAVEIN_START : IOCTL_WAVEIN_STOP);
        return MMSYSERR_NOERROR;
    case WIDM_GET_GAIN:
        // Gain depends on volume support, but the volume messages below do not check it and go to
        // the driver on every device.
        return volume ? GetInto(device, IOCTL_WAVEIN_GET_GAIN, parameter1) : MMSYSERR_NOTSUPPORTED;
    case WIDM_SET_GAIN:
        return volume ? SetFrom(device, IOCTL_WAVEIN_SET_GAIN, parameter1) : MMSYSERR_NOTSUPPORTED;
    case WIDM_GET_VOLUME:
        return GetInto(device, IOCTL_WAVEIN_GET_VOLUME, parameter1);
    case WIDM_SET_VOLUME:
        // Any nonzero answer is success here, unlike MapPrivateResult, which accepts only 1.
        return WaveSetValueAnswered(device, IOCTL_WAVEIN_SET_VOLUME, static_cast<DWORD>(parameter1)) != 0
                   ? MMSYSERR_NOERROR
                   : MMSYSERR_ERROR;
    case WIDM_GET_PITCH:
        return GetPitch(device, parameter1);
    case WIDM_SET_PITCH:
        return SetPitch(device, parameter1);
    case WIDM_GET_MUTE:
        return volume ? GetInto(device, IOCTL_WAVEIN_GET_MUTE, parameter1) : MMSYSERR_NOTSUPPORTED;
    case WIDM_SET_MUTE:
        return volume ? SetFrom(device, IOCTL_WAVEIN_SET_MUTE, parameter1) : MMSYSERR_NOTSUPPORTED;
    default:
        break;
    }
    if (SharedMessage(kInCodes, *instance, message, parameter1, parameter2, result))
        return result;
    return MMSYSERR_NOTSUPPORTED;
}

} // namespace hcxeusr
