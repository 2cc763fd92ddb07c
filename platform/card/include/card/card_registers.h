// The card's register window: offsets and bits as the hardware decodes them. This is the card's
// own view; the driver keeps its own definitions.
#pragma once

#include <cstdint>

namespace card::reg {

inline constexpr std::uint32_t kWindowSize = 0x100;

// Offsets in memory window 0 (BAR 0). Offsets 0x80-0x9C have a write meaning and a read view.
inline constexpr std::uint32_t kStatus = 0x00;        // read: status; write: ignored
inline constexpr std::uint32_t kDmaAddress = 0x04;    // physical address of the ring buffer
inline constexpr std::uint32_t kInputEnable = 0x08;   // one bit per input ordinal
inline constexpr std::uint32_t kOutputEnable = 0x0C;  // one bit per output ordinal
inline constexpr std::uint32_t kBlockSize = 0x10;     // ring plane = 16 x value frames
inline constexpr std::uint32_t kClockMode = 0x80;     // bits 0-1
inline constexpr std::uint32_t kDmaControl = 0x84;    // write: run/start; read: bank-1 status
inline constexpr std::uint32_t kRateWord = 0x88;      // write: internal rate word; read: frequency count
inline constexpr std::uint32_t kSpeedCode = 0x8C;     // write: speed code; read: frequency count
inline constexpr std::uint32_t kClockSelect = 0x90;   // bits 0-3 code, bit 4 sync bus over TDM link
inline constexpr std::uint32_t kConverterPort = 0x94; // write: converter bus lines; read: period count
inline constexpr std::uint32_t kLevelRange = 0x98;    // analog input and output level ranges
inline constexpr std::uint32_t kFirmwarePort = 0x9C;  // write: firmware port; read: TDM lock
inline constexpr std::uint32_t kWordClockTermination = 0xA0;
inline constexpr std::uint32_t kFrequencyCounterSelect = 0xA4;
inline constexpr std::uint32_t kBank1Lines = 0xA8; // AES interface reset and SRC bypass lines
inline constexpr std::uint32_t kDmaInit = 0xAC;
inline constexpr std::uint32_t kDspIndex = 0xB0;
inline constexpr std::uint32_t kDspCoefficient = 0xB4;
inline constexpr std::uint32_t kDspAddressWord = 0xB8;
inline constexpr std::uint32_t kPeakIndex = 0xBC; // write: peak index; read: peak data
inline constexpr std::uint32_t kTdmOutputEnable = 0xC0;
inline constexpr std::uint32_t kSyncControl = 0xC4;
inline constexpr std::uint32_t kPeriodCounterSelect = 0xC8;
inline constexpr std::uint32_t kDatMarker = 0xCC;
inline constexpr std::uint32_t kLastRegister = kDatMarker;

// Status register (0x00). Event bits latch and clear on a status read; state bits are live.
inline constexpr std::uint32_t kStatusNotInitialised = 1u << 0;
inline constexpr std::uint32_t kStatusConfigError = 1u << 1; // ring address or block size unusable
inline constexpr std::uint32_t kStatusDmaErrors = 0x7u << 1; // bits 1-3
inline constexpr std::uint32_t kStatusDmaReady = 1u << 4;
inline constexpr std::uint32_t kStatusOverrun = 1u << 8;
inline constexpr std::uint32_t kStatusSpareEvent9 = 1u << 9;
inline constexpr std::uint32_t kStatusSpareEvent10 = 1u << 10;
inline constexpr std::uint32_t kStatusBlock = 1u << 11;
inline constexpr std::uint32_t kStatusSpareEvent12 = 1u << 12;
inline constexpr std::uint32_t kStatusInputOverload = 1u << 13;
inline constexpr std::uint32_t kStatusFirstHalf = 1u << 14;
inline constexpr std::uint32_t kStatusEventBits =
    kStatusOverrun | kStatusSpareEvent9 | kStatusSpareEvent10 | kStatusBlock | kStatusSpareEvent12;
inline constexpr std::uint32_t kStatusInterruptSources = kStatusOverrun | kStatusBlock;

// DMA control (0x84 write).
inline constexpr std::uint32_t kDmaRun = 1u << 0;
inline constexpr std::uint32_t kDmaStart = 1u << 1;

// Bank-1 status (0x84 read).
inline constexpr std::uint32_t kBank1FirmwareVerify = 1u << 4;
inline constexpr std::uint32_t kBank1SrcUnlocked = 1u << 11;
inline constexpr std::uint32_t kBank1NoSrc = 1u << 12;

// DMA init (0xAC).
inline constexpr std::uint32_t kDmaInitDone = 1u << 1;

// Clock select (0x90).
inline constexpr std::uint32_t kClockSelectCodeMask = 0xFu;
inline constexpr std::uint32_t kClockSelectSyncOverTdm = 1u << 4;
inline constexpr std::uint32_t kSelectTdm = 0;
inline constexpr std::uint32_t kSelectInternal = 1;
inline constexpr std::uint32_t kSelectSyncBus = 3;
inline constexpr std::uint32_t kSelectAes = 4;
inline constexpr std::uint32_t kSelectWordClockX1 = 8;
inline constexpr std::uint32_t kSelectWordClockX2 = 9;
inline constexpr std::uint32_t kSelectWordClockX4 = 10;
inline constexpr std::uint32_t kSelectSuperClock256 = 12;
inline constexpr std::uint32_t kSelectSuperClock128 = 13;
inline constexpr std::uint32_t kSelectSuperClock64 = 14;

// Period count (0x94 read).
inline constexpr std::uint32_t kPeriodCountMask = 0xFFFFu;
inline constexpr std::uint32_t kPeriodNewMeasurement = 1u << 16;

// Frequency counter inputs (0xA4) and period counter inputs (0xC8).
inline constexpr std::uint32_t kFrequencyInputSyncBus = 1;
inline constexpr std::uint32_t kFrequencyInputAes = 2;
inline constexpr std::uint32_t kFrequencyInputWordClock = 3; // prescaled by 256
inline constexpr std::uint32_t kPeriodInputInternal = 1;
inline constexpr std::uint32_t kPeriodInputWordClock = 2;
inline constexpr std::uint32_t kPeriodInputTdm = 3;

// TDM lock (0x9C read).
inline constexpr std::uint32_t kTdmNotLocked = 1u << 0;

// Level ranges (0x98).
inline constexpr std::uint32_t kLevelInputRangeMask = 0x3u;
inline constexpr std::uint32_t kLevelOutputRangeShift = 2;
inline constexpr std::uint32_t kLevelOutputRangeMask = 0x3u << 2;

// Bank-1 lines (0xA8).
inline constexpr std::uint32_t kBank1InterfaceRunning = 1u << 1;
inline constexpr std::uint32_t kBank1SrcBypass = 1u << 2;

// Sync control (0xC4).
inline constexpr std::uint32_t kSyncStartModeMask = 0x3u;
inline constexpr std::uint32_t kSyncDriveBus = 1u << 2;

// DAT marker (0xCC).
inline constexpr std::uint32_t kDatMarkerAesInput = 1u << 0;

// Firmware port (0x9C write).
inline constexpr std::uint32_t kFirmwareData = 0x3u;
inline constexpr std::uint32_t kFirmwareClock = 1u << 2;
inline constexpr std::uint32_t kFirmwareProgram = 1u << 3;

// Converter port (0x94 write).
inline constexpr std::uint32_t kConverterData = 1u << 0;
inline constexpr std::uint32_t kConverterClock = 1u << 1;
inline constexpr std::uint32_t kConverterSelectMask = ~0x3u;

// DSP program.
inline constexpr std::uint32_t kDspEntries = 256;

// Ring geometry: plane units of BlockBytes from the ring buffer start.
inline constexpr std::uint32_t kFramesPerBlockSample = 16; // ring plane frames per block-size unit
inline constexpr std::uint32_t kMaxBlockSamples = 128;     // 48 planes still fit 0x60000 bytes
inline constexpr std::uint32_t kRingPlaneUnits = 48;
inline constexpr std::uint32_t kAnalogInPlane = 0;
inline constexpr std::uint32_t kAesInPlane = 2;
inline constexpr std::uint32_t kTdmInPlane = 8;    // 4 stereo channels
inline constexpr std::uint32_t kOutputPlanes = 32; // 8 stereo channels, output ordinals 0-7

} // namespace card::reg
