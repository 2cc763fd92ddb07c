// The card settings record and the driver's settings block, and the routines
// that load, save, read and write them. This header is the one definition of
// CardSettings and SettingsBlock: the model table and every other unit use it.
#pragma once

#include "kservices.h"

#define SETTINGS_CARD_SLOTS    4
#define SETTINGS_CLOCK_SOURCES 5
#define SETTINGS_BANKS         4

#pragma pack(push, 1)

// Per clock source: three 32-bit values, 12 bytes.
struct CardClockSourceSettings {
    ULONG Synced;       // bool: "csrcSynced"
    ULONG DefaultRate;  // "csrcDefaultRate", in Hz
    ULONG KeepLastRate; // bool: "csrcKeepLastRate"
};

// One card's settings, 204 bytes, packed and little-endian: most 32-bit fields
// are unaligned. Model constants and model values come from the model table and
// are never stored; BlockCount and SrcPresent are live values filled when
// the block is read.
struct CardSettings {
    ULONG StartApp;                                               //   0 bool
    ULONG SyncBusMaster;                                          //   4 bool: the card drives the sync bus
    ULONG SyncBusClock;                                           //   8 sync bus clock selection
    ULONG ModelConstants[6];                                      //  12 from the model table
    ULONG MsgRate;                                                //  36 bool
    ULONG MsgDevConflict;                                         //  40 bool
    CardClockSourceSettings ClockSources[SETTINGS_CLOCK_SOURCES]; // 44
    ULONG PrefCsrc;                 // 104 preferred clock source of clock domain 0
    UCHAR ClockSwitchMode;          // 108 clock domain 0
    UCHAR StartStopMode;            // 109 clock engine 0
    ULONG RemoveDc[SETTINGS_BANKS]; // 110 bool per channel bank
    ULONG ModelValues[6];           // 126 from the model table
    ULONG AsioDefClkSrc;            // 150
    ULONG ModelPair[2];             // 154 from the model table
    ULONG GsifLatency;              // 162
    ULONG GsifDefClkSrc;            // 166
    ULONG GsifOffset;               // 170
    ULONG DmaNumBlocks;             // 174
    ULONG AcceptAnyRevId;           // 178 bool; loaded, never saved
    ULONG BlockCount;               // 182 live: the card's DMA block interrupts
    UCHAR ClockMode;                // 186 "ClockMode"
    ULONG AllowSrcUse;              // 187 bool: "AllowSrcUse_Src0"
    ULONG SrcPresent;               // 191 live: second clock-input flag of bank 1's input 0
    ULONG AllowDatMarkerUse;        // 195 bool: "AllowDatMarkerUse_Dev0"
    ULONG WcTerm;                   // 199 bool: word-clock termination
    UCHAR WcMode;                   // 203 word-clock mode
};

// The driver's settings: slot n belongs to card number n.
struct SettingsBlock {
    CardSettings Cards[SETTINGS_CARD_SLOTS];
};

#pragma pack(pop)

static_assert(sizeof(CardClockSourceSettings) == 12);
static_assert(sizeof(CardSettings) == 204);
static_assert(sizeof(SettingsBlock) == 816);
static_assert(offsetof(CardSettings, SyncBusMaster) == 4);
static_assert(offsetof(CardSettings, SyncBusClock) == 8);
static_assert(offsetof(CardSettings, ModelConstants) == 12);
static_assert(offsetof(CardSettings, MsgRate) == 36);
static_assert(offsetof(CardSettings, MsgDevConflict) == 40);
static_assert(offsetof(CardSettings, ClockSources) == 44);
static_assert(offsetof(CardSettings, PrefCsrc) == 104);
static_assert(offsetof(CardSettings, ClockSwitchMode) == 108);
static_assert(offsetof(CardSettings, StartStopMode) == 109);
static_assert(offsetof(CardSettings, RemoveDc) == 110);
static_assert(offsetof(CardSettings, ModelValues) == 126);
static_assert(offsetof(CardSettings, AsioDefClkSrc) == 150);
static_assert(offsetof(CardSettings, ModelPair) == 154);
static_assert(offsetof(CardSettings, GsifLatency) == 162);
static_assert(offsetof(CardSettings, GsifDefClkSrc) == 166);
static_assert(offsetof(CardSettings, GsifOffset) == 170);
static_assert(offsetof(CardSettings, DmaNumBlocks) == 174);
static_assert(offsetof(CardSettings, AcceptAnyRevId) == 178);
static_assert(offsetof(CardSettings, BlockCount) == 182);
static_assert(offsetof(CardSettings, ClockMode) == 186);
static_assert(offsetof(CardSettings, AllowSrcUse) == 187);
static_assert(offsetof(CardSettings, SrcPresent) == 191);
static_assert(offsetof(CardSettings, AllowDatMarkerUse) == 195);
static_assert(offsetof(CardSettings, WcTerm) == 199);
static_assert(offsetof(CardSettings, WcMode) == 203);

struct TCardObject;

// The driver's one settings block; it lives as long as the driver.
extern SettingsBlock DriverSettings;

// The card's slot of the driver's block (null for a card number outside 0-3).
CardSettings* CardSettingsSlot(TCardObject* Card);

// Fills the card's slot of Block from its registry key, with the model's
// defaults for what is absent or out of range; then the clock settings.
VOID LoadCardSettings(TCardObject* Card, SettingsBlock* Block);
// Writes the card's slot of the driver's block to its registry key; nothing
// unless the card object is started and its own state is 1. The card object's
// destruction calls it while that state is still 1.
VOID SaveCardSettings(TCardObject* Card);
// Copies the driver's block to Destination, then the live fields of every
// card from Card on along the chain.
VOID GetSettingsBlock(TCardObject* Card, SettingsBlock* Destination);
// For every card from Card on: takes its slot from Source (when given) into
// the driver's block, keeping the model constants and the live fields, and
// applies it; then saves it when the card is started. A client's block must
// pass ValidateSettingsBlock first.
VOID SetSettingsBlock(TCardObject* Card, const SettingsBlock* Source);
// TRUE when every present card's slot of Block holds values the card can
// apply: block size 2-96 and even, clock mode 1-3, preferred clock source and
// sync-bus clock naming one of the clock sources.
BOOLEAN ValidateSettingsBlock(TCardObject* Card, const SettingsBlock* Block);
// 1 when this card and every later card in the chain has no open channel; 1 for null.
ULONG CardsIdle(TCardObject* Card);

// One REG_DWORD value of the card's key; the read gives Default when the value is absent.
ULONG WriteCardValue(TCardObject* Card, PCSZ Name, ULONG Value);
ULONG ReadCardValue(TCardObject* Card, PCSZ Name, ULONG Default);
// A byte-sized setting: a stored value above 0xFF loads as Default.
UCHAR ReadCardByte(TCardObject* Card, PCSZ Name, UCHAR Default);
// prefix + number + "_" + name in one shared buffer that each call overwrites
// (callers are serialised by the device lock or plug-and-play's thread).
PCSZ GrpValueName(ULONG Number, PCSZ Name);
PCSZ CsrcValueName(ULONG Number, PCSZ Name);
PCSZ CndValueName(ULONG Number, PCSZ Name);
PCSZ CntValueName(ULONG Number, PCSZ Name);
// Name + number, in the same buffer ("Format_Dev" and 0 give "Format_Dev0").
PCSZ NumberedValueName(PCSZ Name, ULONG Number);
