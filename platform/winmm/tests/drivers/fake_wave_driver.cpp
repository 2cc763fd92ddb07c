// A wave driver library for the layer's tests. Built twice, as "fakea" and
// "fakeb" (FAKE_WAVE_NAME), so that tests can install two drivers. Its
// device counts and faults are read from the registry at each use, under
// HKLM\SOFTWARE\FakeWave\<name>: "OutDevices", "InDevices" (default 2 and
// 1), "RefuseLoad", "RefuseOpen" (DRV_LOAD / DRV_OPEN answer 0). Every
// message it gets is told to the test program's FakeWaveDriverRecord as
// "<name> <process> <what>".
//
// A stream plays (or records) one queued buffer every 10 ms on a thread of
// its own and gives it back done through DriverCallback; a recorded buffer
// holds the bytes 0, 1, 2, ... counted over the stream. Reset gives every
// queued buffer back at once; close refuses while buffers are queued.
#include <mmddk.h>

#include <dlfcn.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

namespace {

const std::string kName = FAKE_WAVE_NAME;

void Record(const std::string& what) {
    using RecordFunction = void (*)(const char*);
    static const auto record = reinterpret_cast<RecordFunction>(dlsym(RTLD_DEFAULT, "FakeWaveDriverRecord"));
    if (record)
        record((kName + " " + std::to_string(GetCurrentProcessId()) + " " + what).c_str());
}

DWORD Setting(const char* name, DWORD fallback) {
    const std::string path = "SOFTWARE\\FakeWave\\" + kName;
    DWORD value = fallback;
    DWORD size = sizeof value;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return fallback;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = fallback;
    RegCloseKey(key);
    return value;
}

DWORD Devices(bool output) {
    return output ? Setting("OutDevices", 2) : Setting("InDevices", 1);
}

struct Stream {
    bool output = true;
    UINT device = 0;
    WAVEOPENDESC desc{};
    DWORD callbackFlags = 0;
    WAVEFORMATEX format{};
    std::mutex lock;
    std::deque<LPWAVEHDR> queue;
    LPWAVEHDR playing = nullptr; // taken off the queue, not done yet
    int givingBack = 0;          // done, its callback not yet returned
    bool running = true;         // wave-out: not paused; wave-in: started
    bool stop = false;
    DWORD bytes = 0;             // moved so far
    HANDLE wake = nullptr;
    HANDLE thread = nullptr;

    void Callback(UINT message, DWORD_PTR parameter) {
        DriverCallback(desc.dwCallback, callbackFlags, reinterpret_cast<HDRVR>(static_cast<HWAVE>(desc.hWave)),
                       message, desc.dwInstance, parameter, 0);
    }
    void GiveBack(LPWAVEHDR header) {
        header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        Callback(output ? WOM_DONE : WIM_DATA, reinterpret_cast<DWORD_PTR>(header));
    }
};

// The open streams of this process's copy, in a plain array that outlives
// the library's destructors (a stream of a killed process is never closed).
std::mutex g_streamsLock;
Stream* g_streams[64] = {};

void Remember(Stream* stream, Stream* instead) {
    std::lock_guard guard(g_streamsLock);
    for (Stream*& slot : g_streams)
        if (slot == instead) {
            slot = stream;
            return;
        }
}

DWORD WINAPI StreamThread(LPVOID parameter) {
    Stream& stream = *static_cast<Stream*>(parameter);
    for (;;) {
        LPWAVEHDR header = nullptr;
        {
            std::unique_lock guard(stream.lock);
            if (stream.stop)
                return 0;
            if (!stream.running || stream.queue.empty()) {
                guard.unlock();
                WaitForSingleObject(stream.wake, INFINITE);
                continue;
            }
            header = stream.queue.front();
            stream.queue.pop_front();
            stream.playing = header;
        }
        Sleep(10);
        {
            std::lock_guard guard(stream.lock);
            if (!stream.output) {
                CHAR* data = header->lpData;
                for (DWORD index = 0; index < header->dwBufferLength; ++index)
                    data[index] = static_cast<CHAR>(stream.bytes + index);
                header->dwBytesRecorded = header->dwBufferLength;
            }
            stream.bytes += header->dwBufferLength;
            stream.playing = nullptr;
            ++stream.givingBack;
        }
        stream.GiveBack(header);
        std::lock_guard guard(stream.lock);
        --stream.givingBack;
    }
}

DWORD Open(bool output, UINT device, DWORD_PTR instance, LPWAVEOPENDESC desc, DWORD flags) {
    const WAVEFORMATEX* format = desc->lpFormat;
    if (!format || format->wFormatTag != WAVE_FORMAT_PCM || format->nChannels < 1 || format->nChannels > 2 ||
        format->wBitsPerSample != 16)
        return WAVERR_BADFORMAT;
    if (flags & WAVE_FORMAT_QUERY)
        return MMSYSERR_NOERROR;
    auto* stream = new Stream;
    stream->output = output;
    stream->device = device;
    stream->desc = *desc;
    stream->callbackFlags = HIWORD(flags);
    stream->format = *format;
    stream->running = output;
    stream->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    stream->thread = CreateThread(nullptr, 0, StreamThread, stream, 0, nullptr);
    Remember(stream, nullptr);
    *reinterpret_cast<DWORD_PTR*>(instance) = reinterpret_cast<DWORD_PTR>(stream);
    stream->Callback(output ? WOM_OPEN : WIM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

DWORD Close(Stream* stream) {
    {
        std::lock_guard guard(stream->lock);
        if (!stream->queue.empty() || stream->playing)
            return WAVERR_STILLPLAYING;
        stream->stop = true;
    }
    SetEvent(stream->wake);
    WaitForSingleObject(stream->thread, INFINITE);
    CloseHandle(stream->thread);
    CloseHandle(stream->wake);
    stream->Callback(stream->output ? WOM_CLOSE : WIM_CLOSE, 0);
    Remember(nullptr, stream);
    delete stream;
    return MMSYSERR_NOERROR;
}

DWORD Reset(Stream* stream) {
    std::deque<LPWAVEHDR> queued;
    {
        std::lock_guard guard(stream->lock);
        queued.swap(stream->queue);
        if (!stream->output)
            stream->running = false;
    }
    for (LPWAVEHDR header : queued)
        stream->GiveBack(header);
    // The buffer on its way back is given back by the stream's thread; a
    // reset returns once it is, callback and all.
    for (;;) {
        {
            std::lock_guard guard(stream->lock);
            if (!stream->playing && !stream->givingBack)
                return MMSYSERR_NOERROR;
        }
        Sleep(1);
    }
}

DWORD Position(Stream* stream, LPMMTIME time) {
    std::lock_guard guard(stream->lock);
    const DWORD align = stream->format.nBlockAlign ? stream->format.nBlockAlign : 1;
    switch (time->wType) {
    case TIME_SAMPLES:
        time->u.sample = stream->bytes / align;
        break;
    case TIME_MS:
        time->u.ms = static_cast<DWORD>(1000ull * (stream->bytes / align) / stream->format.nSamplesPerSec);
        break;
    default:
        time->wType = TIME_BYTES;
        time->u.cb = stream->bytes;
        break;
    }
    return MMSYSERR_NOERROR;
}

template <typename Caps> DWORD Capabilities(bool output, UINT device, Caps* caps, DWORD_PTR size) {
    if (device >= Devices(output))
        return MMSYSERR_BADDEVICEID;
    Caps filled{};
    filled.wMid = 0x7F;
    filled.wPid = static_cast<WORD>(device);
    filled.vDriverVersion = 0x0100;
    const std::string name = kName + (output ? " Out " : " In ") + std::to_string(device);
    for (size_t index = 0; index < name.size() && index + 1 < MAXPNAMELEN; ++index)
        filled.szPname[index] = static_cast<WCHAR>(name[index]);
    filled.dwFormats = WAVE_FORMAT_4S16;
    filled.wChannels = 2;
    if constexpr (requires { filled.dwSupport; })
        filled.dwSupport = WAVECAPS_VOLUME;
    std::memcpy(caps, &filled, std::min<size_t>(size, sizeof filled));
    return MMSYSERR_NOERROR;
}

DWORD g_volume[8] = {};

DWORD Message(bool output, UINT device, UINT message, DWORD_PTR instance, DWORD_PTR parameter1,
              DWORD_PTR parameter2) {
    Record((output ? "wod " : "wid ") + std::to_string(message) + " device " + std::to_string(device));
    auto* stream = reinterpret_cast<Stream*>(instance);
    const UINT base = output ? 0 : WIDM_GETNUMDEVS - WODM_GETNUMDEVS;
    if (message == DRV_USER + 0x10) { // private: the device and whether a stream is open
        *reinterpret_cast<DWORD*>(parameter1) = device * 10 + (stream ? 1 : 0);
        return MMSYSERR_NOERROR;
    }
    if (message == WODM_GETNUMDEVS + base)
        return Devices(output);
    if (message == WODM_GETDEVCAPS + base)
        return output ? Capabilities(output, device, reinterpret_cast<LPWAVEOUTCAPSW>(parameter1), parameter2)
                      : Capabilities(output, device, reinterpret_cast<LPWAVEINCAPSW>(parameter1), parameter2);
    if (message == WODM_OPEN + base)
        return Open(output, device, instance, reinterpret_cast<LPWAVEOPENDESC>(parameter1),
                    static_cast<DWORD>(parameter2));
    if (output && (message == WODM_GETVOLUME || message == WODM_SETVOLUME)) {
        if (device >= 8)
            return MMSYSERR_BADDEVICEID;
        if (message == WODM_GETVOLUME)
            *reinterpret_cast<DWORD*>(parameter1) = g_volume[device];
        else
            g_volume[device] = static_cast<DWORD>(parameter1);
        return MMSYSERR_NOERROR;
    }
    if (!stream)
        return MMSYSERR_NOTSUPPORTED;
    if (message == WODM_CLOSE + base)
        return Close(stream);
    if (message == WODM_WRITE || (!output && message == WIDM_ADDBUFFER)) {
        auto* header = reinterpret_cast<LPWAVEHDR>(parameter1);
        std::lock_guard guard(stream->lock);
        header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
        stream->queue.push_back(header);
        SetEvent(stream->wake);
        return MMSYSERR_NOERROR;
    }
    if (message == WODM_RESET + base)
        return Reset(stream);
    if (message == WODM_GETPOS + base)
        return Position(stream, reinterpret_cast<LPMMTIME>(parameter1));
    if (message == (output ? WODM_PAUSE : WIDM_STOP) || message == (output ? WODM_RESTART : WIDM_START)) {
        std::lock_guard guard(stream->lock);
        stream->running = message == (output ? WODM_RESTART : WIDM_START);
        SetEvent(stream->wake);
        return MMSYSERR_NOERROR;
    }
    // Preparing is left to the layer; the rest is not supported.
    return MMSYSERR_NOTSUPPORTED;
}

const char* DriverMessageName(UINT message) {
    switch (message) {
    case DRV_LOAD: return "DRV_LOAD";
    case DRV_ENABLE: return "DRV_ENABLE";
    case DRV_OPEN: return "DRV_OPEN";
    case DRV_CLOSE: return "DRV_CLOSE";
    case DRV_DISABLE: return "DRV_DISABLE";
    case DRV_FREE: return "DRV_FREE";
    default: return nullptr;
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    Record(reason == DLL_PROCESS_ATTACH ? "attach" : reason == DLL_PROCESS_DETACH ? "detach" : "thread");
    return TRUE;
}

#ifdef FAKE_WAVE_STICKY
// An exported inline variable is a unique symbol, and the host never unloads
// a library that has one (as it never unloads the wave driver library).
__attribute__((visibility("default"))) inline int g_stickyCalls = 0;
#endif

__attribute__((visibility("default"))) LRESULT DriverProc(DWORD_PTR id, HDRVR drvr, UINT message, LPARAM p1,
                                                          LPARAM p2) {
#ifdef FAKE_WAVE_STICKY
    ++g_stickyCalls;
#endif
    if (const char* name = DriverMessageName(message))
        Record(std::string(name) + " id " + std::to_string(id));
    if (message == DRV_LOAD && Setting("RefuseLoad", 0))
        return 0;
    if (message == DRV_OPEN)
        return Setting("RefuseOpen", 0) ? 0 : 0x5A;
    return DefDriverProc(id, drvr, message, p1, p2);
}

__attribute__((visibility("default"))) DWORD APIENTRY wodMessage(UINT device, UINT message, DWORD_PTR instance,
                                                                 DWORD_PTR p1, DWORD_PTR p2) {
    return Message(true, device, message, instance, p1, p2);
}

__attribute__((visibility("default"))) DWORD APIENTRY widMessage(UINT device, UINT message, DWORD_PTR instance,
                                                                 DWORD_PTR p1, DWORD_PTR p2) {
    return Message(false, device, message, instance, p1, p2);
}

} // extern "C"
