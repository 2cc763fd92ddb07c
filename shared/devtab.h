// The user-mode device tables: one record per wave-in and wave-out device of
// up to four cards, and the channel banks' device counts and capability templates.
#pragma once

#include "drvdefs.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <list>
#include <span>

namespace devtab {

inline constexpr int MaxCards = 4;
inline constexpr int BankCount = 4;
inline constexpr int WaveInPerCard = 6;
inline constexpr int WaveOutPerCard = 8;
inline constexpr int WaveInRecords = MaxCards * WaveInPerCard;
inline constexpr int WaveOutRecords = MaxCards * WaveOutPerCard;
inline constexpr std::size_t DeviceNameSize = 64; // length byte and up to 63 characters

inline constexpr std::uint8_t DirectionIn = 0;
inline constexpr std::uint8_t DirectionOut = 1;

// A device capability record in the wave API's wide-character layout; the
// support flags sit at offset 80 for both directions.
struct WaveCapsTemplate {
    std::uint16_t ManufacturerId;
    std::uint16_t ProductId;
    std::uint32_t DriverVersion;
    char16_t Name[32];
    std::uint32_t Formats;
    std::uint16_t Channels;
    std::uint16_t Reserved;
    std::uint32_t Support;
};
static_assert(sizeof(WaveCapsTemplate) == 84);
static_assert(offsetof(WaveCapsTemplate, Formats) == 72);
static_assert(offsetof(WaveCapsTemplate, Support) == 80);

// The support flag that lets volume messages through.
inline constexpr std::uint32_t SupportVolume = 0x04;

struct BankCapability {
    int WaveInCount;
    int WaveOutCount;
    const WaveCapsTemplate* WaveIn;
    const WaveCapsTemplate* WaveOut;
};

// Rows for channel banks 0-3.
std::span<const BankCapability, BankCount> BankCapabilities();

// A stream of the wave driver library; the tables only hold them.
struct StreamRecord;

struct DeviceRecord {
    std::uint8_t Direction = DirectionIn;
    std::uint8_t Bank = 0;
    std::uint16_t Index = 0; // running index in its table
    std::array<std::uint8_t, DeviceNameSize> Name{};
    std::uint32_t DevNode = 0;
    std::int32_t FormatSet = 0;
    drvdefs::StreamFormatRequest Format{};
    std::int32_t OpenValue = 0;
    std::list<StreamRecord*> Streams;
    HANDLE Handle = nullptr; // null or INVALID_HANDLE_VALUE while not open
};

// The process's tables. Card row c's device i is wave-in record 6c + i and
// wave-out record 8c + i.
std::span<DeviceRecord, WaveInRecords> WaveInTable();
std::span<DeviceRecord, WaveOutRecords> WaveOutTable();
DeviceRecord& WaveInRecord(int cardRow, int device);
DeviceRecord& WaveOutRecord(int cardRow, int device);

// Clears both tables (names, handles and all) and numbers their records card
// row by card row, bank by bank. The tables' handles are not closed here:
// whoever opened them closes them first. False when memory ran out.
bool BuildDeviceTables();

} // namespace devtab
