// The stream instances of the wave devices: one per open stream, with the
// client's callback data, the stream's events and notification thread, the
// shared area the driver writes its messages into, and the requests of the
// buffers the stream has queued.
#pragma once

#include "devtab.h"
#include "mmdefs.h"

#include <waveioctl.h>

#include <windows.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace hcxeusr {

// How the stream's thread is started and stopped.
inline constexpr DWORD StreamThreadStackRequest = 128;
inline constexpr DWORD StreamThreadStartTimeoutMs = 500;
inline constexpr DWORD StreamThreadStopTimeoutMs = 250;
// How long a close or the tear-down waits for the requests of a stream's
// buffers to end before its records go.
inline constexpr DWORD StreamRequestDrainTimeoutMs = 2000;
// How long the stream's thread waits for a returned buffer's request to
// complete (it follows the driver's message at once), in steps.
inline constexpr DWORD StreamRequestEndWaitMs = 500;
inline constexpr DWORD StreamRequestEndPollMs = 5;
// Counters tried for a free event name.
inline constexpr int StreamEventNameCounters = 5000;
inline constexpr char ReadyEventPrefix[] = "usrEvRdy";
inline constexpr char AckEventPrefix[] = "usrEvAck";

// One add-buffer request of a header: its own OVERLAPPED (whose event is the
// stream's completion event), alive until the request has ended.
struct BufferRequest {
    OVERLAPPED Overlapped{};
    LPWAVEHDR Header = nullptr;
    bool Delivered = false;  // the driver's message handed the buffer back
    bool Submitting = false; // the send has not returned yet
    bool Shadow = false;    // the second header of a loop (see LoopState)
};

// A header written with WHDR_BEGINLOOP and WHDR_ENDLOOP plays dwLoops times.
// Two prepared headers over the same data take turns in the driver's queue
// (the client's own and a shadow of the library's), so that one pass follows
// the other without a gap; the client's header comes back once the last pass
// has played.
// The card a stream was opened on (see TieStreamToCardRow).
struct StreamCardTie {
    std::int32_t Slot = -1;
    std::uint32_t Generation = 0;
};

inline constexpr DWORD LoopEndless = 0xFFFFFFFF; // dwLoops of a loop that plays until reset
struct LoopState {
    LPWAVEHDR Header = nullptr;           // the client's header
    std::unique_ptr<WAVEHDR> ShadowHeader; // prepared with the driver while the loop runs
    DWORD PassesLeft = 0;                 // passes not yet queued
    DWORD InFlight = 0;                   // passes queued and not yet back
    bool Broken = false;                  // WODM_BREAKLOOP: no further pass is queued
    bool Resetting = false;               // a reset ends it: what waits behind it goes back unplayed
    bool Released = false;                // the held headers went to the driver behind the last pass
};

} // namespace hcxeusr

namespace devtab {

// The library's stream instance (the record the device tables hold).
struct StreamRecord {
    std::int16_t ControlOpen = 0; // -1: opened with the control format (no audio)
    DeviceRecord* Device = nullptr;
    std::uint16_t CallbackFlags = 0; // the callback kind, the open flags' high word
    WAVEOPENDESC OpenDesc{};
    DWORD MeterHandle = 0;
    HANDLE Thread = nullptr;
    HANDLE StopEvent = nullptr;
    HANDLE AckEvent = nullptr;
    HANDLE ReadyEvent = nullptr;
    HANDLE KernelEvent = nullptr;
    // Signalled by the thread once it runs; the stop waits for the thread
    // itself. Neither uses the acknowledgement event, which is the driver's.
    HANDLE StartedEvent = nullptr;
    OVERLAPPED Overlapped{}; // the open request's
    SharedStreamArea Area{};

    // The card of the stream's device at the open; Dead once the library
    // gave the stream up itself.
    hcxeusr::StreamCardTie Tie;
    bool Dead = false;

    // The buffers' requests (each its own OVERLAPPED), their completion
    // event and the loop in progress, guarded by Lock, which also guards the
    // flags of the queued headers.
    std::mutex Lock;
    HANDLE CompletionEvent = nullptr;
    std::list<std::unique_ptr<hcxeusr::BufferRequest>> Requests;
    std::unique_ptr<hcxeusr::LoopState> Loop;
    std::unique_ptr<hcxeusr::LoopState> FinishedLoop; // its shadow still to unprepare
    // Headers written while a loop plays: they play after it, so they go to
    // the driver once the loop has ended.
    std::list<LPWAVEHDR> Held;
    // Messages the thread handed on (WOM_DONE / WIM_DATA callbacks made).
    std::uint32_t MessagesDelivered = 0;
    HGLOBAL Memory = nullptr; // the global-heap block the instance lives in
};

} // namespace devtab

namespace hcxeusr {

using StreamInstance = devtab::StreamRecord;

// ---- stream events and the stream notification thread ----

// Creates an auto-reset event named prefix + "hcx824" + direction + index +
// the first counter whose name is free, and writes the name into slot.
bool CreateStreamEvent(const devtab::DeviceRecord& device, const char* prefix, WCHAR* slot, HANDLE& event);
// The open request's and buffers' completion events and both named events.
bool InitStreamEvents(StreamInstance& instance);
// Opens the driver's kernel event and starts the thread; false (after a
// message box) when either fails.
bool StartStreamNotify(StreamInstance& instance);
// Stops the thread and closes every handle of the stream.
void StopStreamNotify(StreamInstance& instance);
// Calls the client back with the callback kind of its open.
void DoDriverCallback(StreamInstance& instance, UINT message, DWORD_PTR parameter1, DWORD_PTR parameter2);
// Takes the message the driver left in the area (and clears its code, so a
// second signal finds nothing); true when it handed a buffer back.
bool HandleStreamMessage(StreamInstance& instance);
// Hands back, as done, every header whose request ended without the
// driver's message (a cancel), and forgets every request that has ended.
void ReapBufferRequests(StreamInstance& instance);

// ---- stream instances ----

// Allocates an instance from the global heap (zero-filled, locked); null
// when memory runs out. FreeStreamInstance gives it back.
StreamInstance* AllocStreamInstance();
void FreeStreamInstance(StreamInstance* instance);

// The open of a stream (WODM_OPEN / WIDM_OPEN): the wave API's result.
DWORD OpenStream(DWORD_PTR* instanceVariable, devtab::DeviceRecord& device, const WAVEOPENDESC* desc,
                 UINT openMessage, DWORD openFlags);
// False when the driver refused (buffers still queued): the stream stays.
bool CloseStream(StreamInstance* instance, UINT closeMessage);
DWORD PrepareHeader(StreamInstance& instance, LPWAVEHDR header);
DWORD UnprepareHeader(StreamInstance& instance, LPWAVEHDR header);
DWORD AddBuffer(StreamInstance& instance, LPWAVEHDR header);
// Resets the stream (the driver hands every buffer back) and gives back what
// did not come back with a message.
void ResetStream(StreamInstance& instance);
// Ends a loop after the pass that plays now.
void BreakLoop(StreamInstance& instance);
DWORD GetPosition(StreamInstance& instance, LPMMTIME time);
// The sample position in the time format the record asks for (ms rounded to
// the nearest; SMPTE at 25 frames a second); a format without a sample rate
// gives 0 ms. An unknown format is answered in samples.
void FillPosition(std::uint32_t samples, const drvdefs::StreamFormatRequest& format, MMTIME& time);

// Test seam: called after an add-buffer request was sent and stayed
// pending, before AddBuffer returns (a completion may come meanwhile).
using AddBufferSentHook = std::function<void(StreamInstance&)>;
void SetAddBufferSentHook(AddBufferSentHook hook);

// Test seam: asked before the stream's thread is created; false makes the
// start fail as a thread that cannot be created does.
using StreamNotifyStartHook = std::function<bool()>;
void SetStreamNotifyStartHook(StreamNotifyStartHook hook);

// The card row of a device and the card settings' slot of the stream.
std::int32_t CardRowOfDevice(const devtab::DeviceRecord& device);

// The card a stream was opened on, as the card tables held it at the open.
// A card change closes the devices of every card in the tables (the driver
// asks for that before it starts or removes a card), which ends their
// streams in the driver; the rows may then hold other cards. A stream whose
// card was closed since its open is dead: later calls on it must fail
// without a request, whatever device its row holds now.
// The tie of a stream opened now on a device of card row row (the caller
// holds the card tables' lock); a row not in use gives a tie that is dead.
StreamCardTie TieStreamToCardRow(std::int32_t row);
bool StreamCardGone(const StreamCardTie& tie);
// Every stream tied to the card in slot slot is dead from now on. Called for
// each card row as the card devices close.
void MarkStreamsOfCardDead(std::int32_t slot);
// True when the stream's card went (or the library gave the stream up): its
// requests are not sent any more, its buffers come back as done and its
// close frees it.
bool StreamDead(const StreamInstance& instance);

// Resets every open stream of every card row (but control streams) and
// closes it with its close callback, then empties the lists.
void ResetAndCloseAllStreams();

// The open status of a refused open as the wave API's result, with the
// message box the status asks for.
DWORD MapOpenStatus(devtab::DeviceRecord& device, std::int32_t status, const drvdefs::StreamFormatRequest& format);

} // namespace hcxeusr
