// The card model table: default settings, register map, clock sources, clock domain,
// clock engine and channel banks of the card, as constant data; and the bank layouts.
#pragma once

#include "settings.h"

#define CARD_REGISTER_COUNT     33
#define CARD_CLOCK_SOURCE_COUNT 5
#define CARD_BANK_COUNT         4
#define BANK_CONVERTER_SLOTS    11
#define CLOCK_SOURCE_NAME_BYTES 32

// Routine fields of the table hold one of these codes; the card object turns
// them into the routines when it is built.
enum TRateRoutineCode : ULONG {
    RATE_ROUTINE_NONE = 0,
    SET_RATE_INTERNAL = 1,    // writes the internal clock's rate word
    SET_RATE_EXTERNAL = 2,    // stores the rate only
    READ_RATE_COUNTER = 3,    // the source's rate counter
    READ_RATE_WORD_CLOCK = 4, // the word-clock counter scaled by the word-clock mode
};

enum TBankHandlerCode : ULONG {
    BANK_HANDLER_NONE = 0,
    BANK_HANDLER_INIT_ANALOG = 1,  // bank 0: codec set-up words, then its channel settings
    BANK_HANDLER_INIT_DIGITAL = 2, // bank 1: AES interface, sample-rate converter and transmitter
    BANK_HANDLER_INIT_TDM = 3,     // bank 3: its channel settings only
};

// Routines of a bank's converter slots, in slot order.
enum TConverterCode : ULONG {
    CONVERTER_NONE = 0,
    CONVERTER_OUT_STEREO16 = 1, // also the silence fill
    CONVERTER_IN_STEREO16 = 2,  // also the input meter path
    CONVERTER_OUT_PAIR32 = 3,
    CONVERTER_OUT_LEFT32 = 4,
    CONVERTER_OUT_RIGHT32 = 5,
    CONVERTER_IN_PAIR32 = 6,
    CONVERTER_IN_LEFT32 = 7,
    CONVERTER_IN_RIGHT32 = 8,
    CONVERTER_METER_SPLIT32 = 9,
};

struct TRegisterDesc {
    LONG Id;     // index in the register map
    LONG Window; // memory window of the card
    LONG Offset; // byte offset within the window
};

struct TClockSourceDesc {
    LONG Index;
    CHAR Name[CLOCK_SOURCE_NAME_BYTES];
    CHAR ExternalName[CLOCK_SOURCE_NAME_BYTES];
    LONG ModelValues[3];
    LONG RateCount;
    LONG RateList[8];
    LONG MinRate;
    LONG MaxRate;
    LONG Variable;    // 1 when the rate can be changed and pitched
    LONG CounterCode; // selects the source's input for the rate counters
    LONG SelectCode;  // selects the source in the clock-select bits of register 8
    LONG Synced;      // 1 when the rate follows the input and is measured
    LONG Reserved;
    ULONG SetRate;  // TRateRoutineCode
    ULONG ReadRate; // TRateRoutineCode
};

struct TClockDomainDesc {
    LONG Index;
    LONG SourceIndex;
    LONG SelectRegister; // register id
    ULONG SelectMask;
};

struct TClockEngineDesc {
    LONG Index;
    LONG DomainIndex;
    LONG BlockLength;
    LONG UnusedRegister;
    LONG UnusedValues[3];
    LONG ModeRegister; // register id of the start-mode bits
    ULONG ModeMask;
    LONG ControlRegister; // register id
    ULONG StartMask;
    ULONG RunMask;
    ULONG PulseMask;
};

struct TChannelBankDesc {
    LONG MinBytesPerSample;
    LONG MaxBytesPerSample;
    LONG MinInputRate;
    LONG MaxInputRate;
    LONG MinOutputRate;
    LONG MaxOutputRate;
    LONG VolumeScaleInLow;
    LONG VolumeScaleInHigh;
    LONG VolumeScaleOutLow;
    LONG VolumeScaleOutHigh;
    LONG Reserved[4];
    // RingFrameBytes, two values, the factor of the product value, and the
    // input and output latency in frames.
    LONG RingFrameBytes;
    LONG FurtherValues[2];
    LONG ProductFactor;
    LONG InputLatency;
    LONG OutputLatency;
    LONG HasInputExtras; // each input channel gets two extra blocks
    LONG InputFlag;
    LONG OutputFlag;
    LONG InputSourceLink; // clock source index, 255 for none
    LONG OutputSourceLink;
    ULONG InitHandler;                      // TBankHandlerCode
    ULONG RestoreHandler;                   // TBankHandlerCode
    ULONG Converters[BANK_CONVERTER_SLOTS]; // TConverterCode
};

struct TModelTable {
    CardSettings Defaults;
    TRegisterDesc Registers[CARD_REGISTER_COUNT];
    TClockSourceDesc ClockSources[CARD_CLOCK_SOURCE_COUNT];
    TClockDomainDesc ClockDomain;
    TClockEngineDesc ClockEngine;
    TChannelBankDesc Banks[CARD_BANK_COUNT];
};

struct TBankLayout {
    LONG FirstWaveIn;
    LONG FirstWaveOut;
    LONG FirstInputChannelNumber;
    LONG FirstOutputChannelNumber;
    LONG InputCount;
    LONG OutputCount;
    LONG InputCapsTemplate;
    LONG OutputCapsTemplate;
};

static_assert(sizeof(TRegisterDesc) == 12);
static_assert(sizeof(TClockSourceDesc) == 152);
static_assert(sizeof(TClockDomainDesc) == 16);
static_assert(sizeof(TClockEngineDesc) == 52);
static_assert(sizeof(TChannelBankDesc) == 152);
static_assert(sizeof(TBankLayout) == 32);
static_assert(sizeof(TModelTable) == 204 + 33 * 12 + 5 * 152 + 16 + 52 + 4 * 152);

// The one card model of this driver.
extern const TModelTable ModelTable;
extern const TBankLayout BankLayouts[CARD_BANK_COUNT];

// Register ids of the model's register map.
enum TCardRegisterId : LONG {
    REG_DMA_ADDRESS = 0,
    REG_INPUT_ENABLES = 1,
    REG_OUTPUT_ENABLES = 2,
    REG_BLOCK_SIZE = 3,
    REG_INTERFACE_TYPE = 4,
    REG_DMA_CONTROL = 5,
    REG_RATE_WORD = 6,
    REG_SPEED_MODE = 7,
    REG_CLOCK_SELECT = 8,
    REG_CONVERTER_PORT = 9,
    REG_OUTPUT_TYPE = 10,
    REG_FIRMWARE_PORT = 11,
    REG_WORD_CLOCK_TERM = 12,
    REG_FREQUENCY_SELECT = 13,
    REG_DIGITAL_LINES = 14,
    REG_DMA_INIT = 15,
    REG_TDM_OUTPUTS = 20,
    REG_SYNC_BUS = 21,
    REG_PERIOD_SELECT = 22,
    REG_MARKER_INPUTS = 23,
    REG_STATUS = 24,
    REG_DIGITAL_STATUS = 26,
    REG_FREQUENCY_COUNT = 27,
    REG_PERIOD_COUNT = 30,
    REG_TDM_STATUS = 32,
};

// Clock source indices.
enum TClockSourceIndex : LONG {
    CLOCK_SOURCE_INTERNAL = 0,
    CLOCK_SOURCE_WORD_CLOCK = 1,
    CLOCK_SOURCE_AES = 2,
    CLOCK_SOURCE_SYNC_BUS = 3,
    CLOCK_SOURCE_TDM = 4,
};
#define NO_CLOCK_SOURCE 255

// The model register of an id, null for an id outside the map.
const TRegisterDesc* ModelRegister(LONG Id);
