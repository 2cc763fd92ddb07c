// Register access through shadows, the converter control bus, the bank set-up
// handlers, the speed mode, the clock-source rate handlers and rate counters.
#pragma once

#include "cardobj.h"

// Register 4 bits 0-1: digital interface type (the card's ClockMode).
#define INTERFACE_TYPE_MASK 0x3
// Register 5: DMA control.
#define DMA_CONTROL_RUN   0x1
#define DMA_CONTROL_START 0x2
// Register 7 bits 0-2: speed code.
#define SPEED_CODE_MASK 0x7
// Register 8: clock select code and the sync bus over the TDM link.
#define CLOCK_SELECT_MASK     0xF
#define CLOCK_SELECT_TDM_SYNC 0x10
#define CLOCK_SELECT_SYNC_BUS_CODE 0x3
// Register 32 bit 0: the TDM link is not locked.
#define TDM_STATUS_NOT_LOCKED 0x1
// Register 10: output type (bits 0-1) and format (bits 2-3).
#define OUTPUT_TYPE_MASK   0x3
#define OUTPUT_FORMAT_MASK 0xC
// Register 14: reset lines of bank 1's converters.
#define DIGITAL_INTERFACE_RUNNING 0x2
#define DIGITAL_SRC_LINE          0x4
// Register 15 bit 1: the DMA engine is initialised.
#define DMA_INIT_DONE 0x2
// Register 21 bit 2: the card drives the sync bus.
#define SYNC_BUS_DRIVE 0x4
// Register 24: status.
#define STATUS_INIT_ERRORS 0xF
#define STATUS_DMA_READY   0x10
// Register 26 bit 12 clear: bank 1's input converter needs its start word.
#define DIGITAL_STATUS_NO_SRC 0x1000
// Register 30: period counter.
#define PERIOD_COUNT_MASK 0xFFFF
#define PERIOD_COUNT_NEW  0x10000

// Converter bus chip selects and their registers.
#define CONVERTER_SELECT_CODEC        0x04
#define CONVERTER_SELECT_RECEIVER     0x08
#define CONVERTER_SELECT_TRANSMITTER  0x10
#define TRANSMITTER_CHANNEL_REGISTERS 0x20

// ---- registers -----------------------------------------------------------------------------
// Shadow := Value, then the register := Shadow.
VOID WriteRegister(TRegisterEntry* Entry, ULONG Value);
// Shadow := (Shadow AND NOT ClearMask) OR SetBits, then the register := Shadow.
VOID ModifyRegister(TRegisterEntry* Entry, ULONG ClearMask, ULONG SetBits);
// The hardware value (status inputs and counters; never used to form a write).
ULONG ReadRegister(const TRegisterEntry* Entry);
TRegisterEntry* CardRegister(TCardObject* Card, LONG Id);
// The register-map entry at a byte offset of window 0, the lowest id first; null for none.
TRegisterEntry* FindRegisterByOffset(TCardObject* Card, LONG Offset);

// Writes the shadows of the registers the hardware loses with its state.
LONG RestoreCardRegisters(TCardObject* Card);

// ---- converter bus -------------------------------------------------------------------------
VOID WriteConverterWord(TCardObject* Card, ULONG Select, UCHAR Address, UCHAR Data);
VOID WriteChannelConverter(TCardObject* Card, UCHAR Register, UCHAR Value, LONG ChannelIndex);
VOID ModifyChannelConverter(TCardObject* Card, UCHAR Register, UCHAR ClearMask, LONG ChannelIndex,
                            UCHAR SetBits);
VOID ModifyAllChannelConverters(TCardObject* Card, UCHAR Register, UCHAR ClearMask, UCHAR SetBits);
VOID WriteAllChannelConverters(TCardObject* Card, UCHAR Register, UCHAR Value);
// The bit order of a transmitter channel register as it goes on the bus.
UCHAR ReverseBits(UCHAR Value);

LONG SetMonitorSwitch(TChannel* Channel, LONG Value);

// ---- bank set-up handlers ------------------------------------------------------------------
VOID InitAnalogBank(TChannelBank* Bank);
VOID InitDigitalBank(TChannelBank* Bank);
VOID InitTdmBank(TChannelBank* Bank);
PBANK_HANDLER BankHandler(ULONG Code);

// ---- card settings in registers --------------------------------------------------------------
LONG SetDigitalInterfaceType(TCardObject* Card, LONG Type);
// Speed code for the rate in the card's clock mode; 0 when the rate lies outside it.
LONG SetSpeedMode(TClockDomain* Domain, LONG Rate);
LONG SpeedCode(UCHAR ClockMode, LONG Rate, LONG* Code);
VOID SetSyncBusDrive(TCardObject* Card);
VOID ApplyInputEnables(TCardObject* Card, TClockSource* Source);
LONG SelectSourceSpecial(TClockDomain* Domain, TClockSource* Source);
LONG IsTdmSyncSelected(TCardObject* Card);
VOID SetWordClockTermination(TCardObject* Card);
VOID SetTdmOutputEnable(TCardObject* Card, LONG ChannelIndex, LONG On);
LONG SetOutputType(TChannel* Channel, LONG Type);
LONG SetOutputFormat(TChannel* Channel, LONG Format);
// The clock-select code of the word clock for a word-clock mode (0 for none).
LONG WordClockSelectCode(UCHAR Mode);

// ---- clock-source rate handlers and rate counters ---------------------------------------------
// Rate word of the internal clock: round(rate x 2^25 / 10,000,000).
ULONG InternalRateWord(LONG Rate);
LONG SetInternalRate(TClockSource* Source, LONG Rate);
LONG SetExternalRate(TClockSource* Source, LONG Rate);
LONG ReadSourceRate(TClockSource* Source);
LONG ReadWordClockRate(TClockSource* Source);
PSET_RATE_ROUTINE SetRateRoutine(ULONG Code);
PREAD_RATE_ROUTINE ReadRateRoutine(ULONG Code);

VOID StartFrequencyCounter(TClockSource* Source);
LONG ReadFrequencyCounter(TClockSource* Source);
VOID StartPeriodCounter(TClockSource* Source);
LONG ReadPeriodCounter(TClockSource* Source);
VOID StartWordClockCounter(TClockSource* Source);
LONG ReadWordClockCounter(TClockSource* Source);
// Rates the counters give for a raw count.
LONG FrequencyCountRate(ULONG Count);
LONG PeriodCountRate(ULONG Count);
TRateCounter* SourceRateCounter(TClockSource* Source);
