// What the wave tests share: the fixture (an administrator's user process,
// so that the tests install their drivers under Drivers32 themselves), the
// test drivers' record of what they were sent, and a few small helpers.
#pragma once

#include "win32_fixture.h"

#include <mmddk.h>
#include <winmmemu/wave_drivers.h>

#include <string>
#include <utility>
#include <vector>

namespace w32test {

// What the test drivers told FakeWaveDriverRecord, in order.
std::vector<std::string> DriverRecords();
// The records that contain every one of the parts.
std::vector<std::string> DriverRecords(const std::vector<std::string>& parts);
void ClearDriverRecords();

// Writes these aliases (name, value) under Drivers32 and deletes the other "wave" aliases.
void InstallWaveAliases(const std::vector<std::pair<std::string, std::string>>& aliases);
// HKLM\SOFTWARE\FakeWave\<driver>: a setting of a test driver ("OutDevices", ...).
void SetFakeSetting(const std::string& driver, const std::string& name, DWORD value);

// 16-bit stereo PCM at 48 kHz.
WAVEFORMATEX StereoFormat(DWORD rate = 48000);

class WaveTest : public Win32Test {
protected:
    MachineOptions Options() const override { return {.administrator = true}; }
    void SetUp() override;
    void TearDown() override;
};

} // namespace w32test
