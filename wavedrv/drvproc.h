// The library's driver procedure and its life in a process: enabling,
// the private driver messages, removal and the tear-down.
#pragma once

#include "drvdefs.h"
#include "mmdefs.h"

#include <cstdint>
#include <mutex>

namespace hcxeusr {

// Private driver messages, with the manager's meanings. Parameter 1 is the
// reply or request buffer, parameter 2 its length in bytes.
inline constexpr UINT DM_GET_VERSION = 0x4000;
inline constexpr UINT DM_GET_CARD_STATES = 0x4001;
inline constexpr UINT DM_QUERY_IDLE = 0x4002;
inline constexpr UINT DM_GET_SETTINGS = 0x4003;
inline constexpr UINT DM_SET_SETTINGS = 0x4004;
inline constexpr UINT DM_RESERVED = 0x4005;

inline constexpr std::uint8_t EnableNotYet = 0;
inline constexpr std::uint8_t Enabled = 1;
inline constexpr std::uint8_t EnableFailed = 2;

// The manager's start-up entry that removal deletes.
inline constexpr char RunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char RunValueName[] = "Runhcx824Manager";

struct LibraryState {
    std::uint8_t EnableState = EnableNotYet;
    bool NoService = false;
    std::int32_t EnumerationStatus = 0;
    drvdefs::SettingsBlock Settings{};
    std::int32_t ProcessReferences = 0; // 1 once the loader attached the process
    bool TornDown = false;
};
LibraryState& Library();
// Guards the settings copy (the open path and the card notification read it).
std::mutex& SettingsLock();

LRESULT HandleDriverMessage(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM parameter1, LPARAM parameter2);
// The loader's process and thread notifications.
void HandleProcessNotification(DWORD reason);
// Everything the enabling set up: streams, driver connection, threads.
void TearDownLibrary();

} // namespace hcxeusr
