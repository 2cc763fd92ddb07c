/*
 * Collects the lines the test drivers report and sets up the registry values and formats the wave
 * tests need. Drivers append through an exported C function and tests read copies, with one mutex
 * guarding the shared list on both sides. The fixture empties the list during set-up, so a test
 * starts without the lines of the one before.
 */
#include "wave_test_support.h"

#include <algorithm>
#include <mutex>

namespace {
std::mutex g_recordsLock;
std::vector<std::string> g_records;
} // namespace

// Called by the test drivers (found in the test program by its name).
extern "C" __attribute__((visibility("default"))) void FakeWaveDriverRecord(const char* line) {
    std::lock_guard guard(g_recordsLock);
    // The text is copied into the list, so the caller may reuse its buffer afterwards.
    g_records.emplace_back(line);
}

namespace w32test {

std::vector<std::string> DriverRecords() {
    std::lock_guard guard(g_recordsLock);
    return g_records;
}

std::vector<std::string> DriverRecords(const std::vector<std::string>& parts) {
    std::vector<std::string> matching;
    // The search runs over a copy, so the lock is held only while copying. An empty list of parts
    // matches each record.
    for (const std::string& record : DriverRecords())
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& part) { return record.find(part) != std::string::npos; }))
            matching.push_back(record);
    return matching;
}

void ClearDriverRecords() {
    std::lock_guard guard(g_recordsLock);
    g_records.clear();
}

void InstallWaveAliases(const std::vector<std::pair<std::string, std::string>>& aliases) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Old aliases go first, "wave" and "wave1" to "wave9", so none outlives the test that wrote
    // it. The result is ignored because a value that is not there needs no deleting.
    for (int number = 0; number <= 9; ++number)
        RegDeleteValueA(key, number == 0 ? "wave" : ("wave" + std::to_string(number)).c_str());
    // The size counts the terminating null, which belongs to REG_SZ data.
    for (const auto& [alias, value] : aliases)
        ASSERT_EQ(RegSetValueExA(key, alias.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetFakeSetting(const std::string& driver, const std::string& name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\FakeWave\\" + driver).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

WAVEFORMATEX StereoFormat(DWORD rate) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 16;
    // Two channels of 2 bytes make a 4-byte frame, so 48000 Hz gives 192000 bytes a second.
    format.nBlockAlign = 4;
    format.nAvgBytesPerSec = rate * 4;
    return format;
}

void WaveTest::SetUp() {
    Win32Test::SetUp();
    winmmemu::SetWaveDriverDirectory(WAVE_TEST_DRIVER_DIR);
    winmmemu::ClearWaveDriverEvents();
    ClearDriverRecords();
}

void WaveTest::TearDown() {
    Win32Test::TearDown();
    winmmemu::SetWaveDriverDirectory({});
}

} // namespace w32test
