// The multimedia layer (winmm) as applications see it: the timer services
// (the millisecond clock, timer resolution periods and multimedia timer
// events, which call their routine on a timer thread of the process) and
// the classic wave API (wave-out and wave-in devices of the installed wave
// drivers, their buffers and callbacks). The driver side of the wave API
// (driver messages, the open description, DriverCallback) is in <mmddk.h>.
#pragma once

#include <windows.h>
#include <mmreg.h> // WAVEFORMATEX

#include <cstring>

typedef UINT MMRESULT;
typedef UINT MMVERSION;
typedef UINT* LPUINT;

// ---- results ------------------------------------------------------------------------------------
#define MMSYSERR_BASE         0
#define MMSYSERR_NOERROR      0
#define MMSYSERR_ERROR        1  // unspecified error
#define MMSYSERR_BADDEVICEID  2  // device id out of range
#define MMSYSERR_NOTENABLED   3  // driver failed to enable
#define MMSYSERR_ALLOCATED    4  // device already allocated
#define MMSYSERR_INVALHANDLE  5  // device handle is invalid
#define MMSYSERR_NODRIVER     6  // no device driver present
#define MMSYSERR_NOMEM        7  // memory allocation error
#define MMSYSERR_NOTSUPPORTED 8  // function isn't supported
#define MMSYSERR_BADERRNUM    9  // error value out of range
#define MMSYSERR_INVALFLAG    10 // invalid flag passed
#define MMSYSERR_INVALPARAM   11 // invalid parameter passed
#define MMSYSERR_HANDLEBUSY   12 // handle being used on another thread
#define MMSYSERR_LASTERROR    12
#define WAVERR_BASE           32
#define WAVERR_BADFORMAT      (WAVERR_BASE + 0) // unsupported wave format
#define WAVERR_STILLPLAYING   (WAVERR_BASE + 1) // still something playing
#define WAVERR_UNPREPARED     (WAVERR_BASE + 2) // header not prepared
#define WAVERR_SYNC           (WAVERR_BASE + 3) // device is synchronous
#define WAVERR_LASTERROR      (WAVERR_BASE + 3)
#define TIMERR_NOERROR      0
#define TIMERR_BASE         96
#define TIMERR_NOCANDO      (TIMERR_BASE + 1)
#define TIMERR_STRUCT       (TIMERR_BASE + 33)

// uFlags of timeSetEvent: one-shot or periodic, and what happens when the
// event is due (the routine is called, or an event handle is set).
#define TIME_ONESHOT              0x0000
#define TIME_PERIODIC             0x0001
#define TIME_CALLBACK_FUNCTION    0x0000
#define TIME_CALLBACK_EVENT_SET   0x0010
#define TIME_CALLBACK_EVENT_PULSE 0x0020
#define TIME_KILL_SYNCHRONOUS     0x0100

typedef void(CALLBACK* LPTIMECALLBACK)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

typedef struct timecaps_tag {
    UINT wPeriodMin;
    UINT wPeriodMax;
} TIMECAPS, *PTIMECAPS, *LPTIMECAPS;

// Milliseconds since the machine started, to the millisecond (not in steps
// of the clock tick as GetTickCount); wraps after 49.7 days.
DWORD WINAPI timeGetTime();
// Periods of 1 to 1000000 ms.
MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);
// Asks for a timer resolution of uPeriod ms while it is in force (the finest
// request of the machine wins); each timeBeginPeriod needs its
// timeEndPeriod with the same period (TIMERR_NOCANDO otherwise). What a
// process leaves in force ends with it.
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
// Starts a timer event due after uDelay ms (1 .. 1000000), once or every
// uDelay ms, measured from its start so that the events keep their rate.
// The routine runs on the process's timer thread, one event at a time,
// with (id, 0, dwUser, 0, 0); with TIME_CALLBACK_EVENT_SET lpTimeProc is an
// event handle that is set instead. uResolution is held in force as a
// timer resolution while the event lives (0: the finest). Answers the
// event's id, or 0.
MMRESULT WINAPI timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                             UINT fuEvent);
// Ends the event: its routine is not called again, and when it is running
// on the timer thread just now, timeKillEvent waits for it to return (unless
// called from the routine itself). MMSYSERR_INVALPARAM for an unknown id.
MMRESULT WINAPI timeKillEvent(UINT uTimerID);

// ---- 32-bit fields that carry pointers ----------------------------------------------------------
// The multimedia records keep their 32-bit layouts (a wave header is 32
// bytes, an open description 24), so a pointer or pointer-sized value in
// one of their fields is a 32-bit cookie of the calling process's own table:
// storing a value registers it (the same value always gets the same cookie,
// 0 stays 0) and reading the field gives the value back, in any thread of
// that process. A cookie of another process, or one that was never handed
// out, reads as 0. The table of a process goes when the process ends.
namespace winmm {
DWORD WINAPI CookieOfValue(ULONG_PTR value);
ULONG_PTR WINAPI ValueOfCookie(DWORD cookie);
} // namespace winmm

// A pointer-sized integer in a 32-bit field (dwUser of a wave header).
struct DWORD_PTR32 {
    DWORD cookie;
    DWORD_PTR32() = default;
    DWORD_PTR32(ULONG_PTR value) : cookie(winmm::CookieOfValue(value)) {}
    operator ULONG_PTR() const { return winmm::ValueOfCookie(cookie); }
};
// A pointer in a 32-bit field (lpData of a wave header, lpFormat of an open description).
template <typename T> struct Pointer32 {
    DWORD cookie;
    Pointer32() = default;
    Pointer32(T* pointer) : cookie(winmm::CookieOfValue(reinterpret_cast<ULONG_PTR>(pointer))) {}
    operator T*() const { return reinterpret_cast<T*>(winmm::ValueOfCookie(cookie)); }
    T* operator->() const { return *this; }
};

// ---- wave devices -------------------------------------------------------------------------------
DECLARE_HANDLE(HWAVE);
DECLARE_HANDLE(HWAVEOUT);
DECLARE_HANDLE(HWAVEIN);
typedef HWAVEOUT* LPHWAVEOUT;
typedef HWAVEIN* LPHWAVEIN;
DECLARE_HANDLE(HDRVR);

// Device ids count over every installed wave driver, in the order of the
// "wave" aliases; WAVE_MAPPER opens the first device that takes the format.
#define WAVE_MAPPER ((UINT)-1)

// waveOutOpen / waveInOpen flags: the callback kind (one of them) and options.
#define CALLBACK_TYPEMASK 0x00070000
#define CALLBACK_NULL     0x00000000 // no callback: the application polls WHDR_DONE
#define CALLBACK_WINDOW   0x00010000 // dwCallback is a window handle: messages are posted to it
#define CALLBACK_TASK     0x00020000 // dwCallback is a thread id: messages are posted to the thread
#define CALLBACK_THREAD   CALLBACK_TASK
#define CALLBACK_FUNCTION 0x00030000 // dwCallback is a waveOutProc / waveInProc
#define CALLBACK_EVENT    0x00050000 // dwCallback is an event handle that is set
#define WAVE_FORMAT_QUERY            0x0001 // only asks whether the format is taken; opens nothing
#define WAVE_ALLOWSYNC               0x0002
#define WAVE_MAPPED                  0x0004
#define WAVE_FORMAT_DIRECT           0x0008
#define WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE 0x0010

// Callback messages (also the window and thread messages of the callbacks:
// wParam the device handle, lParam the header for MM_WOM_DONE / MM_WIM_DATA).
#define MM_WOM_OPEN  0x3BB
#define MM_WOM_CLOSE 0x3BC
#define MM_WOM_DONE  0x3BD
#define MM_WIM_OPEN  0x3BE
#define MM_WIM_CLOSE 0x3BF
#define MM_WIM_DATA  0x3C0
#define WOM_OPEN  MM_WOM_OPEN
#define WOM_CLOSE MM_WOM_CLOSE
#define WOM_DONE  MM_WOM_DONE
#define WIM_OPEN  MM_WIM_OPEN
#define WIM_CLOSE MM_WIM_CLOSE
#define WIM_DATA  MM_WIM_DATA

// (device handle, message, instance data given at the open, parameter 1, parameter 2)
typedef void(CALLBACK DRVCALLBACK)(HDRVR hdrvr, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);
typedef DRVCALLBACK* LPDRVCALLBACK;
typedef DRVCALLBACK WAVECALLBACK;
typedef WAVECALLBACK* LPWAVECALLBACK;

#pragma pack(push, 1)
#define WAVE_FORMAT_PCM 1
typedef struct waveformat_tag {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
} WAVEFORMAT, *PWAVEFORMAT, *LPWAVEFORMAT;
typedef struct pcmwaveformat_tag {
    WAVEFORMAT wf;
    WORD wBitsPerSample;
} PCMWAVEFORMAT, *PPCMWAVEFORMAT, *LPPCMWAVEFORMAT;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMAT) == 14 && sizeof(PCMWAVEFORMAT) == 16 && sizeof(WAVEFORMATEX) == 18);

// A buffer of the application, 32 bytes. lpData and dwUser are cookies of
// the process (see Pointer32); lpNext and reserved belong to the driver.
typedef struct wavehdr_tag {
    Pointer32<CHAR> lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR32 dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    DWORD lpNext;
    DWORD reserved;
} WAVEHDR, *PWAVEHDR, *LPWAVEHDR;
static_assert(sizeof(WAVEHDR) == 32);

#define WHDR_DONE      0x00000001 // the driver is done with the buffer
#define WHDR_PREPARED  0x00000002
#define WHDR_BEGINLOOP 0x00000004 // the first buffer of a loop
#define WHDR_ENDLOOP   0x00000008 // the last buffer of a loop
#define WHDR_INQUEUE   0x00000010 // the driver holds the buffer

#define MAXPNAMELEN 32
// dwFormats bits
#define WAVE_INVALIDFORMAT 0x00000000
#define WAVE_FORMAT_1M08   0x00000001
#define WAVE_FORMAT_1S08   0x00000002
#define WAVE_FORMAT_1M16   0x00000004
#define WAVE_FORMAT_1S16   0x00000008
#define WAVE_FORMAT_2M08   0x00000010
#define WAVE_FORMAT_2S08   0x00000020
#define WAVE_FORMAT_2M16   0x00000040
#define WAVE_FORMAT_2S16   0x00000080
#define WAVE_FORMAT_4M08   0x00000100
#define WAVE_FORMAT_4S08   0x00000200
#define WAVE_FORMAT_4M16   0x00000400
#define WAVE_FORMAT_4S16   0x00000800
// dwSupport bits
#define WAVECAPS_PITCH          0x0001
#define WAVECAPS_PLAYBACKRATE   0x0002
#define WAVECAPS_VOLUME         0x0004
#define WAVECAPS_LRVOLUME       0x0008
#define WAVECAPS_SYNC           0x0010
#define WAVECAPS_SAMPLEACCURATE 0x0020

typedef struct tagWAVEOUTCAPSA {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    CHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
} WAVEOUTCAPSA, *PWAVEOUTCAPSA, *LPWAVEOUTCAPSA;
typedef struct tagWAVEOUTCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
} WAVEOUTCAPSW, *PWAVEOUTCAPSW, *LPWAVEOUTCAPSW;
typedef struct tagWAVEINCAPSA {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    CHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
} WAVEINCAPSA, *PWAVEINCAPSA, *LPWAVEINCAPSA;
typedef struct tagWAVEINCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
} WAVEINCAPSW, *PWAVEINCAPSW, *LPWAVEINCAPSW;
static_assert(sizeof(WAVEOUTCAPSA) == 52 && sizeof(WAVEOUTCAPSW) == 84);
static_assert(sizeof(WAVEINCAPSA) == 48 && sizeof(WAVEINCAPSW) == 80);

// A position in one of several units: the caller asks for wType, and gets
// the closest the driver has (wType then says which).
#define TIME_MS      0x0001
#define TIME_SAMPLES 0x0002
#define TIME_BYTES   0x0004
#define TIME_SMPTE   0x0008
#define TIME_MIDI    0x0010
#define TIME_TICKS   0x0020
typedef struct mmtime_tag {
    UINT wType;
    union {
        DWORD ms;
        DWORD sample;
        DWORD cb;
        DWORD ticks;
        struct {
            BYTE hour;
            BYTE min;
            BYTE sec;
            BYTE frame;
            BYTE fps;
            BYTE dummy;
            BYTE pad[2];
        } smpte;
        struct {
            DWORD songptrpos;
        } midi;
    } u;
} MMTIME, *PMMTIME, *LPMMTIME;
static_assert(sizeof(MMTIME) == 12);

#define MAXERRORLENGTH 256

// Devices of every installed wave driver; the counts are asked of the
// drivers at each call, so they follow cards that come and go.
UINT WINAPI waveOutGetNumDevs();
// uDeviceID: a device id, or a handle the process opened.
MMRESULT WINAPI waveOutGetDevCapsA(UINT_PTR uDeviceID, LPWAVEOUTCAPSA pwoc, UINT cbwoc);
MMRESULT WINAPI waveOutGetDevCapsW(UINT_PTR uDeviceID, LPWAVEOUTCAPSW pwoc, UINT cbwoc);
// Opens the device (or with WAVE_FORMAT_QUERY only asks whether it takes
// the format). The callback's WOM_OPEN comes before waveOutOpen returns.
MMRESULT WINAPI waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                            DWORD_PTR dwInstance, DWORD fdwOpen);
// WAVERR_STILLPLAYING while buffers are queued (reset first).
MMRESULT WINAPI waveOutClose(HWAVEOUT hwo);
MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveOutPause(HWAVEOUT hwo);
MMRESULT WINAPI waveOutRestart(HWAVEOUT hwo);
// Stops, and gives every queued buffer back as done.
MMRESULT WINAPI waveOutReset(HWAVEOUT hwo);
MMRESULT WINAPI waveOutBreakLoop(HWAVEOUT hwo);
MMRESULT WINAPI waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt);
// hwo: a handle, or a device id cast to one.
MMRESULT WINAPI waveOutGetVolume(HWAVEOUT hwo, LPDWORD pdwVolume);
MMRESULT WINAPI waveOutSetVolume(HWAVEOUT hwo, DWORD dwVolume);
MMRESULT WINAPI waveOutGetPitch(HWAVEOUT hwo, LPDWORD pdwPitch);
MMRESULT WINAPI waveOutSetPitch(HWAVEOUT hwo, DWORD dwPitch);
MMRESULT WINAPI waveOutGetID(HWAVEOUT hwo, LPUINT puDeviceID);
// Any message to the driver of the handle (or of a device id cast to one):
// private messages of a driver reach it this way.
MMRESULT WINAPI waveOutMessage(HWAVEOUT hwo, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2);
MMRESULT WINAPI waveOutGetErrorTextA(MMRESULT mmrError, LPSTR pszText, UINT cchText);
MMRESULT WINAPI waveOutGetErrorTextW(MMRESULT mmrError, LPWSTR pszText, UINT cchText);

UINT WINAPI waveInGetNumDevs();
MMRESULT WINAPI waveInGetDevCapsA(UINT_PTR uDeviceID, LPWAVEINCAPSA pwic, UINT cbwic);
MMRESULT WINAPI waveInGetDevCapsW(UINT_PTR uDeviceID, LPWAVEINCAPSW pwic, UINT cbwic);
MMRESULT WINAPI waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                           DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT WINAPI waveInClose(HWAVEIN hwi);
MMRESULT WINAPI waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
MMRESULT WINAPI waveInStart(HWAVEIN hwi);
MMRESULT WINAPI waveInStop(HWAVEIN hwi);
MMRESULT WINAPI waveInReset(HWAVEIN hwi);
MMRESULT WINAPI waveInGetPosition(HWAVEIN hwi, LPMMTIME pmmt, UINT cbmmt);
MMRESULT WINAPI waveInGetID(HWAVEIN hwi, LPUINT puDeviceID);
MMRESULT WINAPI waveInMessage(HWAVEIN hwi, UINT uMsg, DWORD_PTR dw1, DWORD_PTR dw2);
MMRESULT WINAPI waveInGetErrorTextA(MMRESULT mmrError, LPSTR pszText, UINT cchText);
MMRESULT WINAPI waveInGetErrorTextW(MMRESULT mmrError, LPWSTR pszText, UINT cchText);

#ifdef UNICODE
typedef WAVEOUTCAPSW WAVEOUTCAPS;
typedef WAVEINCAPSW WAVEINCAPS;
#define waveOutGetDevCaps    waveOutGetDevCapsW
#define waveInGetDevCaps     waveInGetDevCapsW
#define waveOutGetErrorText  waveOutGetErrorTextW
#define waveInGetErrorText   waveInGetErrorTextW
#else
typedef WAVEOUTCAPSA WAVEOUTCAPS;
typedef WAVEINCAPSA WAVEINCAPS;
#define waveOutGetDevCaps    waveOutGetDevCapsA
#define waveInGetDevCaps     waveInGetDevCapsA
#define waveOutGetErrorText  waveOutGetErrorTextA
#define waveInGetErrorText   waveInGetErrorTextA
#endif

// ---- installable drivers ------------------------------------------------------------------------
// The messages a driver's DriverProc gets from the layer, in this order:
// DRV_LOAD, DRV_ENABLE, DRV_OPEN when the process first uses the wave API;
// DRV_CLOSE, DRV_DISABLE, DRV_FREE when it detaches from the layer.
#define DRV_LOAD           0x0001
#define DRV_ENABLE         0x0002
#define DRV_OPEN           0x0003
#define DRV_CLOSE          0x0004
#define DRV_DISABLE        0x0005
#define DRV_FREE           0x0006
#define DRV_CONFIGURE      0x0007
#define DRV_QUERYCONFIGURE 0x0008
#define DRV_INSTALL        0x0009
#define DRV_REMOVE         0x000A
#define DRV_RESERVED       0x0800
#define DRV_USER           0x4000
#define DRV_CANCEL  0
#define DRV_OK      1
#define DRV_RESTART 2

typedef LRESULT(CALLBACK* DRIVERPROC)(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT msg, LPARAM lParam1,
                                      LPARAM lParam2);
// What a driver answers for a message it does not handle itself: 1 for
// DRV_LOAD, DRV_FREE, DRV_ENABLE, DRV_DISABLE, DRV_INSTALL and DRV_REMOVE, else 0.
LRESULT WINAPI DefDriverProc(DWORD_PTR dwDriverIdentifier, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
                             LPARAM lParam2);
