// The device tables and the channel banks' capability templates.
#include "devtab.h"

#include <new>

namespace devtab {
namespace {

// These three values go into each of the eight templates below; kSupportVolumes (0x0C) contains
// the SupportVolume bit 0x04 that lets volume messages through.
constexpr std::uint16_t kManufacturerId = 0xD3;
constexpr std::uint32_t kDriverVersion = 0x0200;
constexpr std::uint32_t kSupportVolumes = 0x0C; // volume and left/right volume

// The initializer follows the field order of WaveCapsTemplate: the name stays all zeros, Formats
// is 0 and Channels is 2.
constexpr WaveCapsTemplate Template(std::uint16_t productId, std::uint32_t support) {
    return WaveCapsTemplate{kManufacturerId, productId, kDriverVersion, {}, 0, 2, 0, support};
}

constexpr WaveCapsTemplate kWaveOutTemplates[BankCount] = {
    Template(0x73, kSupportVolumes), Template(0x75, kSupportVolumes), Template(0x77, kSupportVolumes),
    Template(0x79, kSupportVolumes)};
// Bank 0 alone has wave-in volume support; the 0 of the others fails a test for SupportVolume.
constexpr WaveCapsTemplate kWaveInTemplates[BankCount] = {Template(0x74, kSupportVolumes), Template(0x76, 0),
                                                          Template(0x78, 0), Template(0x7A, 0)};

// The counts must add up to WaveInPerCard (1 + 1 + 0 + 4 = 6) and WaveOutPerCard (1 + 1 + 2 + 4 =
// 8). With larger sums BuildDeviceTables would write past the tables, with smaller ones the card
// rows would no longer start at multiples of 6 and 8.
constexpr BankCapability kBanks[BankCount] = {
    {1, 1, &kWaveInTemplates[0], &kWaveOutTemplates[0]},
    {1, 1, &kWaveInTemplates[1], &kWaveOutTemplates[1]},
    {0, 2, &kWaveInTemplates[2], &kWaveOutTemplates[2]},
    {4, 4, &kWaveInTemplates[3], &kWaveOutTemplates[3]},
};

DeviceRecord gWaveIn[WaveInRecords];
DeviceRecord gWaveOut[WaveOutRecords];

void Number(DeviceRecord& record, std::uint8_t direction, int bank, int index) {
    record.Direction = direction;
    record.Bank = static_cast<std::uint8_t>(bank);
    record.Index = static_cast<std::uint16_t>(index);
}

} // namespace

std::span<const BankCapability, BankCount> BankCapabilities() {
    return kBanks;
}

std::span<DeviceRecord, WaveInRecords> WaveInTable() {
    return gWaveIn;
}
std::span<DeviceRecord, WaveOutRecords> WaveOutTable() {
    return gWaveOut;
}

// Nothing checks the range: cardRow must be 0 to 3 and device 0 to 5. Row 2, device 3 is record
// 15.
DeviceRecord& WaveInRecord(int cardRow, int device) {
    return gWaveIn[cardRow * WaveInPerCard + device];
}
DeviceRecord& WaveOutRecord(int cardRow, int device) {
    return gWaveOut[cardRow * WaveOutPerCard + device];
}

bool BuildDeviceTables() {
    // A std::list member may allocate even when empty in some standard libraries, so making a
    // blank record can throw.
    try {
        for (DeviceRecord& record : gWaveIn)
            record = DeviceRecord{};
        for (DeviceRecord& record : gWaveOut)
            record = DeviceRecord{};
        // The counters run on across cards, so Index is unique within a table: the first wave-in
        // of bank 3 on row 1 gets 6 + 2 = 8.
        int inCounter = 0;
        int outCounter = 0;
        for (int row = 0; row < MaxCards; ++row) {
            for (int bank = 0; bank < BankCount; ++bank) {
                for (int i = 0; i < kBanks[bank].WaveInCount; ++i, ++inCounter)
                    Number(gWaveIn[inCounter], DirectionIn, bank, inCounter);
                for (int i = 0; i < kBanks[bank].WaveOutCount; ++i, ++outCounter)
                    Number(gWaveOut[outCounter], DirectionOut, bank, outCounter);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace devtab
