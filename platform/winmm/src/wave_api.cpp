// The classic wave API: wave-out and wave-in handles of the calling
// process, each bound at its open to one device of one driver, and the
// messages each call sends to that driver. The layer checks what it can
// (handles, records, header states) before a driver sees a call; buffers
// and callbacks are then the driver's.
#include "winmm_internal.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace winmm {
namespace {

// Handle values start above every device id, so that the calls that take
// either (volume, pitch, messages, capabilities) can tell them apart.
constexpr DWORD kFirstHandle = 0x00010000;

// The driver messages that differ between playback and recording, so that one set of functions
// below serves both. Messages that exist for one direction only, such as pause or start, are
// passed to Transport by their callers instead.
struct Direction {
    bool output;
    UINT getNumDevs, getDevCaps, open, close, prepare, unprepare, queue, reset, getPos;
};
// The values are matched to the fields by position and nearly all are UINTs, so a swapped pair
// would still compile and send the wrong message.
constexpr Direction kOut{true, WODM_GETNUMDEVS, WODM_GETDEVCAPS, WODM_OPEN, WODM_CLOSE, WODM_PREPARE,
                         WODM_UNPREPARE, WODM_WRITE, WODM_RESET, WODM_GETPOS};
constexpr Direction kIn{false, WIDM_GETNUMDEVS, WIDM_GETDEVCAPS, WIDM_OPEN, WIDM_CLOSE, WIDM_PREPARE,
                        WIDM_UNPREPARE, WIDM_ADDBUFFER, WIDM_RESET, WIDM_GETPOS};

// One open stream. The table holds one reference and each running call holds another, so a record
// outlives its removal from the table until the last call that uses it returns.
struct WaveHandle {
    bool output = true;
    DWORD processId = 0;
    DWORD value = 0;
    std::shared_ptr<ProcessWaveDrivers> drivers; // keeps the device's driver in place
    // Points into the list that drivers owns, and carries the device's number within its own
    // driver, which can differ from deviceId.
    WaveDevice device;
    UINT deviceId = 0;       // the layer's id at the open
    // Written by the driver during the open message, through the address OpenDevice passes, and
    // handed back to it in every later Send.
    DWORD_PTR instance = 0;  // the driver's instance value
    // Kept in the record, not on the stack of the open, so the address given to the driver stays
    // valid as long as the record does.
    WAVEOPENDESC desc{};

    // Runs the driver's message routine on the calling thread without g_lock. The routine is not
    // null here, since FindWaveDevice skips drivers that have none for the direction.
    DWORD Send(UINT message, DWORD_PTR parameter1, DWORD_PTR parameter2) const {
        return device.driver->MessageProc(output)(device.localId, message, instance, parameter1, parameter2);
    }
};

// Guards the table and the counter, and is released before any driver is called. A driver may call
// back into the application, which may use the wave API again, and this mutex cannot be taken
// twice by one thread.
std::mutex g_lock;
// One table for the handles of all processes, which is why Find also compares the process id.
std::map<DWORD, std::shared_ptr<WaveHandle>> g_handles;
// Only ever incremented, so the value of a closed handle does not pass to the next stream opened.
DWORD g_nextHandle = kFirstHandle;

// Turns a caller's handle into its record, or null when the value is unknown, belongs to the other
// direction or was opened by another process.
std::shared_ptr<WaveHandle> Find(const Direction& direction, PVOID handle) {
    const ULONG_PTR raw = reinterpret_cast<ULONG_PTR>(handle);
    // The cast to DWORD below would drop the upper half, so without this test 0x100010000 would be
    // taken for handle 0x00010000.
    if (raw > 0xFFFFFFFF)
        return nullptr;
    std::lock_guard guard(g_lock);
    auto found = g_handles.find(static_cast<DWORD>(raw));
    if (found == g_handles.end() || found->second->output != direction.output ||
        found->second->processId != GetCurrentProcessId())
        return nullptr;
    // The returned reference keeps the record alive after the lock is released, even if another
    // thread closes the handle meanwhile.
    return found->second;
}

// Erasing a value that is already gone does nothing, so this may follow a cleanup of the whole
// process.
void Forget(DWORD value) {
    std::lock_guard guard(g_lock);
    g_handles.erase(value);
}

// The type mask leaves room for more kinds than the five defined ones, so a masked value still has
// to be compared with each of them.
bool KnownCallback(DWORD kind) {
    return kind == CALLBACK_NULL || kind == CALLBACK_WINDOW || kind == CALLBACK_THREAD ||
           kind == CALLBACK_FUNCTION || kind == CALLBACK_EVENT;
}

// Opens one device of the layer's numbering (or asks it about the format).
MMRESULT OpenDevice(const Direction& direction, const std::shared_ptr<ProcessWaveDrivers>& drivers, UINT deviceId,
                    HANDLE* handle, LPCWAVEFORMATEX format, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    // Finds the driver and its local number. With two drivers of 2 and 3 devices, layer id 3 is
    // past the first driver's 2 and becomes device 1 of the second.
    const std::optional<WaveDevice> device = FindWaveDevice(*drivers, direction.output, deviceId);
    if (!device)
        return MMSYSERR_BADDEVICEID;
    auto wave = std::make_shared<WaveHandle>();
    wave->output = direction.output;
    wave->processId = GetCurrentProcessId();
    wave->drivers = drivers;
    wave->device = *device;
    wave->deviceId = deviceId;
    {
        // The record enters the table before the driver sees the open, so a callback made during
        // the open message can already use the handle in desc.hWave. Each failing path after this
        // must call Forget.
        std::lock_guard guard(g_lock);
        wave->value = g_nextHandle++;
        g_handles.emplace(wave->value, wave);
    }
    // The handle is the table key cast to a pointer type, not an address, and must not be
    // dereferenced.
    wave->desc.hWave = reinterpret_cast<HWAVE>(static_cast<ULONG_PTR>(wave->value));
    wave->desc.lpFormat = format;
    wave->desc.dwCallback = callback;
    wave->desc.dwInstance = instance;
    wave->desc.uMappedDeviceID = deviceId;
    wave->desc.dnDevNode = 0;
    // The open's instance argument is where the driver leaves its value.
    const DWORD result = device->driver->MessageProc(direction.output)(
        device->localId, direction.open, reinterpret_cast<DWORD_PTR>(&wave->instance),
        reinterpret_cast<DWORD_PTR>(&wave->desc), flags);
    // A format query leaves no stream behind, so its temporary entry goes even when the answer is
    // success, and the caller's handle stays null.
    if (result != MMSYSERR_NOERROR || (flags & WAVE_FORMAT_QUERY)) {
        Forget(wave->value);
        return result;
    }
    if (handle)
        *handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(wave->value));
    return MMSYSERR_NOERROR;
}

// Checks the arguments that need no driver, then opens the named device or, for WAVE_MAPPER, tries
// them in order of id. Flags are judged first, so a call with bad flags leaves the caller's handle
// variable as it was.
MMRESULT Open(const Direction& direction, HANDLE* handle, UINT deviceId, LPCWAVEFORMATEX format,
              DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    const DWORD known = CALLBACK_TYPEMASK | WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC | WAVE_MAPPED | WAVE_FORMAT_DIRECT |
                        WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE;
    const DWORD kind = flags & CALLBACK_TYPEMASK;
    if ((flags & ~known) || !KnownCallback(kind))
        return MMSYSERR_INVALFLAG;
    // Cleared before the remaining checks, so that every later failure leaves a null handle and
    // not an old value.
    if (handle)
        *handle = nullptr;
    // Only a format query may come without a place for the handle, since it never returns one.
    if (!format || (!handle && !(flags & WAVE_FORMAT_QUERY)))
        return MMSYSERR_INVALPARAM;
    // CALLBACK_NULL takes the default branch, where the callback value is not looked at.
    switch (kind) {
    case CALLBACK_WINDOW:
        if (!callback || !IsWindow(reinterpret_cast<HWND>(callback)))
            return MMSYSERR_INVALPARAM;
        break;
    case CALLBACK_FUNCTION:
    case CALLBACK_EVENT:
    case CALLBACK_THREAD:
        if (!callback)
            return MMSYSERR_INVALPARAM;
        break;
    default:
        break;
    }
    // The first wave call of a process loads its drivers here, which can run driver code before
    // any device is chosen.
    const std::shared_ptr<ProcessWaveDrivers> drivers = WaveDriversOfProcess();
    if (deviceId != WAVE_MAPPER)
        return OpenDevice(direction, drivers, deviceId, handle, format, callback, instance, flags);
    // The mapper takes the first device that opens with the format; when
    // none does, the first refusal is the answer.
    const UINT count = CountWaveDevices(*drivers, direction.output);
    // Doubles as the answer when there are no devices and as the mark that no other refusal has
    // been kept yet.
    MMRESULT first = MMSYSERR_NODRIVER;
    for (UINT id = 0; id < count; ++id) {
        // Each try uses the real id, so waveOutGetID later reports the device chosen and not
        // WAVE_MAPPER.
        const MMRESULT result = OpenDevice(direction, drivers, id, handle, format, callback, instance, flags);
        if (result == MMSYSERR_NOERROR)
            return result;
        // If device 0 answers MMSYSERR_ALLOCATED and device 1 WAVERR_BADFORMAT, the caller gets
        // MMSYSERR_ALLOCATED.
        if (first == MMSYSERR_NODRIVER)
            first = result;
    }
    return first;
}

// The driver decides whether the stream may close. When it refuses, the entry stays and the handle
// remains usable, so the caller can reset and try again.
MMRESULT Close(const Direction& direction, HANDLE handle) {
    const std::shared_ptr<WaveHandle> wave = Find(direction, handle);
    if (!wave)
        return MMSYSERR_INVALHANDLE;
    const DWORD result = wave->Send(direction.close, 0, 0);
    // Done after the driver's answer, so the handle is still known during callbacks the driver
    // makes while closing.
    if (result == MMSYSERR_NOERROR)
        Forget(wave->value);
    return result;
}

// Accepts a size larger than WAVEHDR but not a smaller one, as the flags are read and written
// through the pointer afterwards.
MMRESULT CheckHeader(LPWAVEHDR header, UINT size) {
    return header && size >= sizeof(WAVEHDR) ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
}

MMRESULT Prepare(const Direction& direction, HANDLE handle, LPWAVEHDR header, UINT size) {
    const std::shared_ptr<WaveHandle> wave = Find(direction, handle);
    if (!wave)
        return MMSYSERR_INVALHANDLE;
    if (CheckHeader(header, size) != MMSYSERR_NOERROR || !header->lpData)
        return MMSYSERR_INVALPARAM;
    // Preparing twice succeeds without asking the driver again.
    if (header->dwFlags & WHDR_PREPARED)
        return MMSYSERR_NOERROR;
    const DWORD result = wave->Send(direction.prepare, reinterpret_cast<DWORD_PTR>(header), size);
    // Any other answer is final, success included. A driver that prepares headers itself must
    // therefore set WHDR_PREPARED, or Queue will refuse the header with WAVERR_UNPREPARED.
    if (result != MMSYSERR_NOTSUPPORTED)
        return result;
    // A driver that leaves preparing to the layer: the header is ready as it is.
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// Mirrors Prepare, with the same fallback for drivers that answer MMSYSERR_NOTSUPPORTED, but does
// not require lpData, as the data is not needed to undo the preparation.
MMRESULT Unprepare(const Direction& direction, HANDLE handle, LPWAVEHDR header, UINT size) {
    const std::shared_ptr<WaveHandle> wave = Find(direction, handle);
    if (!wave)
        return MMSYSERR_INVALHANDLE;
    if (CheckHeader(header, size) != MMSYSERR_NOERROR)
        return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & WHDR_PREPARED))
        return MMSYSERR_NOERROR;
    // The driver may still be using a queued buffer, so the header has to come back from it before
    // it can be released.
    if (header->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    const DWORD result = wave->Send(direction.unprepare, reinterpret_cast<DWORD_PTR>(header), size);
    if (result != MMSYSERR_NOTSUPPORTED)
        return result;
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// Serves both waveOutWrite and waveInAddBuffer. The layer only reads WHDR_INQUEUE; setting it on
// acceptance and clearing it on return is left to the driver.
MMRESULT Queue(const Direction& direction, HANDLE handle, LPWAVEHDR header, UINT size) {
    const std::shared_ptr<WaveHandle> wave = Find(direction, handle);
    if (!wave)
        return MMSYSERR_INVALHANDLE;
    if (CheckHeader(header, size) != MMSYSERR_NOERROR || !header->lpData)
        return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    if (header->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    return wave->Send(direction.queue, reinterpret_cast<DWORD_PTR>(header), size);
}

// For messages that need nothing but the stream, such as pause, restart, start, stop and reset.
MMRESULT Transport(const Direction& direction, HANDLE handle, UINT message) {
    const std::shared_ptr<WaveHandle> wave = Find(direction, handle);
    return wave ? wave->Send(message, 0, 0) : MMSYSERR_INVALHANDLE;
}

MMRESULT Position(const Direction& direction, HANDLE handle, LPMMTIME time, UINT size) {
    const std::shared_ptr<WaveHandle> wave = Find(direction, handle);
    if (!wave)
        return MMSYSERR_INVALHANDLE;
    if (!time || size < sizeof(MMTIME))
        return MMSYSERR_INVALPARAM;
    return wave->Send(direction.getPos, reinterpret_cast<DWORD_PTR>(time), size);
}

// Answers from the record without a driver call, giving the layer's id and not the driver's local
// one.
MMRESULT GetId(const Direction& direction, HANDLE handle, LPUINT deviceId) {
    const std::shared_ptr<WaveHandle> wave = Find(direction, handle);
    if (!wave)
        return MMSYSERR_INVALHANDLE;
    if (!deviceId)
        return MMSYSERR_INVALPARAM;
    *deviceId = wave->deviceId;
    return MMSYSERR_NOERROR;
}

// A message to an open handle's stream, or to a device named by its id
// (cast to a handle) without a stream.
MMRESULT HandleOrDeviceMessage(const Direction& direction, PVOID handleOrId, UINT message, DWORD_PTR parameter1,
                               DWORD_PTR parameter2) {
    // Open handles are tried first; they start at 0x00010000, so a small device id cannot match
    // one.
    if (const std::shared_ptr<WaveHandle> wave = Find(direction, handleOrId))
        return wave->Send(message, parameter1, parameter2);
    const ULONG_PTR raw = reinterpret_cast<ULONG_PTR>(handleOrId);
    // Splits what is left: 0x00010005 that is not open is a bad handle, while 3 is device 3. A
    // null handle counts as device 0.
    if (raw >= kFirstHandle)
        return MMSYSERR_INVALHANDLE;
    const std::shared_ptr<ProcessWaveDrivers> drivers = WaveDriversOfProcess();
    const std::optional<WaveDevice> device = FindWaveDevice(*drivers, direction.output, static_cast<UINT>(raw));
    if (!device)
        return MMSYSERR_BADDEVICEID;
    // No stream is involved, so the instance value is 0 and the driver has only its device number
    // to go by.
    return device->driver->MessageProc(direction.output)(device->localId, message, 0, parameter1, parameter2);
}

// The capabilities in the driver's (wide) record; the ANSI calls convert the name.
template <typename CapsW> MMRESULT WideCaps(const Direction& direction, UINT_PTR deviceId, CapsW* caps) {
    *caps = CapsW{};
    // The driver gets a full-sized, zeroed record whatever size the caller gave, so fields it
    // leaves alone read as zero.
    return HandleOrDeviceMessage(direction, reinterpret_cast<PVOID>(deviceId), direction.getDevCaps,
                                 reinterpret_cast<DWORD_PTR>(caps), sizeof(CapsW));
}

template <typename CapsW> MMRESULT CapsWide(const Direction& direction, UINT_PTR deviceId, CapsW* caps, UINT size) {
    if (!caps)
        return MMSYSERR_INVALPARAM;
    CapsW wide;
    const MMRESULT result = WideCaps(direction, deviceId, &wide);
    // Copies no more than the caller's size, so a shorter record gets just its leading fields. On
    // failure the caller's memory is left untouched.
    if (result == MMSYSERR_NOERROR)
        std::memcpy(caps, &wide, std::min<size_t>(size, sizeof wide));
    return result;
}

// CapsW has to be named by the caller, as it appears in no parameter; CapsA is deduced from the
// pointer.
template <typename CapsW, typename CapsA>
MMRESULT CapsAnsi(const Direction& direction, UINT_PTR deviceId, CapsA* caps, UINT size) {
    if (!caps)
        return MMSYSERR_INVALPARAM;
    CapsW wide;
    const MMRESULT result = WideCaps(direction, deviceId, &wide);
    if (result != MMSYSERR_NOERROR)
        return result;
    CapsA ansi{};
    ansi.wMid = wide.wMid;
    ansi.wPid = wide.wPid;
    ansi.vDriverVersion = wide.vDriverVersion;
    WideCharToMultiByte(CP_ACP, 0, wide.szPname, -1, ansi.szPname, MAXPNAMELEN, nullptr, nullptr);
    // A name that does not fit in the ANSI buffer may be left without an end, so the last byte is
    // forced to zero.
    ansi.szPname[MAXPNAMELEN - 1] = 0;
    ansi.dwFormats = wide.dwFormats;
    ansi.wChannels = wide.wChannels;
    ansi.wReserved1 = wide.wReserved1;
    // Only the wave-out record has dwSupport; for wave-in this line is dropped at compile time, so
    // one template covers both.
    if constexpr (requires { ansi.dwSupport; })
        ansi.dwSupport = wide.dwSupport;
    std::memcpy(caps, &ansi, std::min<size_t>(size, sizeof ansi));
    return MMSYSERR_NOERROR;
}

// Private and other driver messages; the layer's own messages go only
// through their calls, so that its book-keeping of handles and headers
// cannot be bypassed.
MMRESULT DriverMessage(const Direction& direction, PVOID handleOrId, UINT message, DWORD_PTR parameter1,
                       DWORD_PTR parameter2) {
    // The wave messages lie below DRV_RESERVED. WODM_CLOSE sent this way, for instance, would end
    // the driver's stream while g_handles still listed it.
    if (message < DRV_RESERVED)
        return MMSYSERR_INVALPARAM;
    return HandleOrDeviceMessage(direction, handleOrId, message, parameter1, parameter2);
}

// Returns null for a code it does not know, which GetErrorText reports as MMSYSERR_BADERRNUM. The
// texts must stay plain ASCII, because they are widened one character at a time.
const char* ErrorText(MMRESULT error) {
    switch (error) {
    case MMSYSERR_NOERROR: return "The command was carried out.";
    case MMSYSERR_ERROR: return "An undetermined error occurred.";
    case MMSYSERR_BADDEVICEID: return "The device id is out of range.";
    case MMSYSERR_NOTENABLED: return "The driver failed to enable.";
    case MMSYSERR_ALLOCATED: return "The device is already in use.";
    case MMSYSERR_INVALHANDLE: return "The device handle is invalid.";
    case MMSYSERR_NODRIVER: return "No driver is installed for the device.";
    case MMSYSERR_NOMEM: return "There is not enough memory for the task.";
    case MMSYSERR_NOTSUPPORTED: return "The device does not support this function.";
    case MMSYSERR_BADERRNUM: return "The error number is out of range.";
    case MMSYSERR_INVALFLAG: return "An invalid flag was passed.";
    case MMSYSERR_INVALPARAM: return "An invalid parameter was passed.";
    case MMSYSERR_HANDLEBUSY: return "The handle is being used on another thread.";
    case WAVERR_BADFORMAT: return "The device does not support the wave format.";
    case WAVERR_STILLPLAYING: return "The device still holds buffers; reset it first.";
    case WAVERR_UNPREPARED: return "The wave header was not prepared.";
    case WAVERR_SYNC: return "The device is synchronous.";
    default: return nullptr;
    }
}

template <typename Char> MMRESULT GetErrorText(MMRESULT error, Char* text, UINT length) {
    const char* message = ErrorText(error);
    // Tested before the error number, so a missing buffer is reported even when the number is
    // unknown too.
    if (!text || length == 0)
        return MMSYSERR_INVALPARAM;
    if (!message)
        return MMSYSERR_BADERRNUM;
    UINT index = 0;
    // Leaves room for the closing zero: a length of 5 yields the four characters "The " and the
    // terminator, and still counts as success.
    for (; message[index] && index + 1 < length; ++index)
        text[index] = static_cast<Char>(message[index]);
    text[index] = 0;
    return MMSYSERR_NOERROR;
}

} // namespace

// Drops the process's entries without sending the drivers a close. DetachProcess calls this before
// it ends the drivers, so that no new call can find a handle whose driver is going away.
void ForgetProcessWaveHandles(DWORD processId) {
    std::lock_guard guard(g_lock);
    std::erase_if(g_handles, [&](const auto& entry) { return entry.second->processId == processId; });
}

} // namespace winmm

using namespace winmm;

// Asks the drivers again at each call, so the count can change while a process runs.
UINT WINAPI waveOutGetNumDevs() {
    return CountWaveDevices(*WaveDriversOfProcess(), true);
}
// The id may also be an open wave-out handle, since the request ends in HandleOrDeviceMessage.
MMRESULT WINAPI waveOutGetDevCapsA(UINT_PTR uDeviceID, LPWAVEOUTCAPSA pwoc, UINT cbwoc) {
    return CapsAnsi<WAVEOUTCAPSW>(kOut, uDeviceID, pwoc, cbwoc);
}
MMRESULT WINAPI waveOutGetDevCapsW(UINT_PTR uDeviceID, LPWAVEOUTCAPSW pwoc, UINT cbwoc) {
    return CapsWide(kOut, uDeviceID, pwoc, cbwoc);
}
MMRESULT WINAPI waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                            DWORD_PTR dwInstance, DWORD fdwOpen) {
    return Open(kOut, reinterpret_cast<HANDLE*>(phwo), uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
}
MMRESULT WINAPI waveOutClose(HWAVEOUT hwo) {
    return Close(kOut, hwo);
}
MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return Prepare(kOut, hwo, pwh, cbwh);
}
MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return Unprepare(kOut, hwo, pwh, cbwh);
}
MMRESULT WINAPI waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return Queue(kOut, hwo, pwh, cbwh);
}
MMRESULT WINAPI waveOutPause(HWAVEOUT hwo) {
    return Transport(kOut, hwo, WODM_PAUSE);
}
MMRESULT WINAPI waveOutRestart(HWAVEOUT hwo) {
    return Transport(kOut, hwo, WODM_RESTART);
}
MMRESULT WINAPI waveOutReset(HWAVEOUT hwo) {
    return Transport(kOut, hwo, WODM_RESET);
}
MMRESULT WINAPI waveOutBreakLoop(HWAVEOUT hwo) {
    return Transport(kOut, hwo, WODM_BREAKLOOP);
}
MMRESULT WINAPI waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt) {
    return Position(kOut, hwo, pmmt, cbmmt);
}
// Given an open handle the driver sees its stream's instance; given a device id it sees 0.
MMRESULT WINAPI waveOutGetVolume(HWAVEOUT hwo, LPDWORD pdwVolume) {
    if (!pdwVolume)
        return MMSYSERR_INVALPARAM;
    return HandleOrDeviceMessage(kOut, hwo, WODM_GETVOLUME, reinterpret_cast<DWORD_PTR>(pdwVolume), 0);
}
// The volume travels as the parameter itself, whereas the getter passes an address for the driver
// to fill.
MMRESULT WINAPI waveOutSetVolume(HWAVEOUT hwo, DWORD dwVolume) {
    return HandleOrDeviceMessage(kOut, hwo, WODM_SETVOLUME, dwVolume, 0);
}
MMRESULT WINAPI waveOutGetPitch(HWAVEOUT hwo, LPDWORD pdwPitch) {
    if (!pdwPitch)
        return MMSYSERR_INVALPARAM;
    return HandleOrDeviceMessage(kOut, hwo, WODM_GETPITCH, reinterpret_cast<DWORD_PTR>(pdwPitch), 0);
}
MMRESULT WINAPI waveOutSetPitch(HWAVEOUT hwo, DWORD dwPitch) {
    return HandleOrDeviceMessage(kOut, hwo, WODM_SETPITCH, dwPitch, 0);
}
MMRESULT WINAPI waveOutGetID(HWAVEOUT hwo, LPUINT puDeviceID) {
    return GetId(kOut, hwo, puDeviceID);
}
// Accepts a handle or a device id, and only messages from DRV_RESERVED up.
MMRESULT WINAPI waveOutMessage(HWAVEOUT hwo, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2) {
    return DriverMessage(kOut, hwo, uMsg, dw1, dw2);
}
MMRESULT WINAPI waveOutGetErrorTextA(MMRESULT mmrError, LPSTR pszText, UINT cchText) {
    return GetErrorText(mmrError, pszText, cchText);
}
// The character type is deduced from pszText, so both forms share one template and cchText counts
// characters, not bytes.
MMRESULT WINAPI waveOutGetErrorTextW(MMRESULT mmrError, LPWSTR pszText, UINT cchText) {
    return GetErrorText(mmrError, pszText, cchText);
}

UINT WINAPI waveInGetNumDevs() {
    return CountWaveDevices(*WaveDriversOfProcess(), false);
}
MMRESULT WINAPI waveInGetDevCapsA(UINT_PTR uDeviceID, LPWAVEINCAPSA pwic, UINT cbwic) {
    return CapsAnsi<WAVEINCAPSW>(kIn, uDeviceID, pwic, cbwic);
}
MMRESULT WINAPI waveInGetDevCapsW(UINT_PTR uDeviceID, LPWAVEINCAPSW pwic, UINT cbwic) {
    return CapsWide(kIn, uDeviceID, pwic, cbwic);
}
// The HWAVEIN variable is written through a HANDLE pointer, which relies on both being
// pointer-sized.
MMRESULT WINAPI waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                           DWORD_PTR dwInstance, DWORD fdwOpen) {
    return Open(kIn, reinterpret_cast<HANDLE*>(phwi), uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
}
MMRESULT WINAPI waveInClose(HWAVEIN hwi) {
    return Close(kIn, hwi);
}
MMRESULT WINAPI waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    return Prepare(kIn, hwi, pwh, cbwh);
}
MMRESULT WINAPI waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    return Unprepare(kIn, hwi, pwh, cbwh);
}
// Needs a header that waveInPrepareHeader has prepared and that is not already queued.
MMRESULT WINAPI waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    return Queue(kIn, hwi, pwh, cbwh);
}
MMRESULT WINAPI waveInStart(HWAVEIN hwi) {
    return Transport(kIn, hwi, WIDM_START);
}
MMRESULT WINAPI waveInStop(HWAVEIN hwi) {
    return Transport(kIn, hwi, WIDM_STOP);
}
MMRESULT WINAPI waveInReset(HWAVEIN hwi) {
    return Transport(kIn, hwi, WIDM_RESET);
}
MMRESULT WINAPI waveInGetPosition(HWAVEIN hwi, LPMMTIME pmmt, UINT cbmmt) {
    return Position(kIn, hwi, pmmt, cbmmt);
}
MMRESULT WINAPI waveInGetID(HWAVEIN hwi, LPUINT puDeviceID) {
    return GetId(kIn, hwi, puDeviceID);
}
// Find checks the direction, so an open wave-out handle passed here is answered with
// MMSYSERR_INVALHANDLE.
MMRESULT WINAPI waveInMessage(HWAVEIN hwi, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2) {
    return DriverMessage(kIn, hwi, uMsg, dw1, dw2);
}
MMRESULT WINAPI waveInGetErrorTextA(MMRESULT mmrError, LPSTR pszText, UINT cchText) {
    return GetErrorText(mmrError, pszText, cchText);
}
MMRESULT WINAPI waveInGetErrorTextW(MMRESULT mmrError, LPWSTR pszText, UINT cchText) {
    return GetErrorText(mmrError, pszText, cchText);
}
