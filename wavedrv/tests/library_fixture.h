// The library's tests run its units inside a user process of the emulated
// PC, against the real driver and simulated cards.
#pragma once

#include "drvproc.h"
#include "libconn.h"
#include "libmsg.h"

#include "machine_test.h"

#include <win32emu/shell.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hcxeusr_test {

// Every wave device of card row row has its handle open.
inline bool RowOpen(int row) {
    for (int i = 0; i < devtab::WaveInPerCard; ++i)
        if (!hcxeusr::IsValidHandle(devtab::WaveInRecord(row, i).Handle))
            return false;
    for (int i = 0; i < devtab::WaveOutPerCard; ++i)
        if (!hcxeusr::IsValidHandle(devtab::WaveOutRecord(row, i).Handle))
            return false;
    return true;
}

// The whole-stack fixture, with the library's state fresh for each test.
class LibraryTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        hcxeusr::Library() = {};
        win32emu::ResetShellRecords();
    }
    void TearDown() override {
        win32emu::SetMessageBoxDisplay(nullptr);
        MachineTest::TearDown();
    }
    void Boot(unsigned cards) { MachineTest::Boot(std::vector<machine::CardSettings>(cards)); }

    // Runs body as the main thread of a fresh user process; whatever the
    // library set up goes before the process ends, as DRV_FREE would do it.
    void AsUserProgram(const std::function<void()>& body, bool administrator = false) {
        ntemu::ProcessOptions options;
        options.isAdministrator = administrator;
        PEPROCESS process = ntemu::CreateUserProcess(options);
        {
            ntemu::EmulatedThread user(process, [&body] {
                body();
                hcxeusr::TearDownLibrary();
            });
            user.join();
        }
        ntemu::EndProcess(process, STATUS_SUCCESS);
    }
};

} // namespace hcxeusr_test
