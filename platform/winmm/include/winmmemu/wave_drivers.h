// Control of the multimedia layer's wave drivers on this host (for the
// machine tool and tests; not part of the Windows API).
//
// A process loads its wave drivers at its first wave call: the aliases
// "wave", "wave1" .. "wave9" under
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Drivers32 name driver
// files ("hcxeusr.dll"); the file "NAME.dll" (or .drv) stands for the host
// library "libNAME.so" in the driver directory (found ignoring case). A
// value with a folder, a drive or any character beyond letters, digits,
// '_', '-' and one '.' is refused: the registry never chooses a path.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace winmmemu {

// The folder the driver libraries are taken from; empty (the default): the
// folder of the multimedia layer's own library (the build's lib folder).
// Takes effect for processes that load their drivers afterwards.
void SetWaveDriverDirectory(const std::filesystem::path& directory);
std::filesystem::path WaveDriverDirectory();

// What the loader did with each alias, in order, for every process.
struct WaveDriverEvent {
    DWORD processId = 0;
    std::string alias;   // "wave1"
    std::string value;   // the registry's value as read
    bool loaded = false;
    std::string outcome; // "loaded libhcxeusr.so", or why it was refused
};
std::vector<WaveDriverEvent> WaveDriverEvents();
void ClearWaveDriverEvents();

// The process's exit as far as the layer is concerned (what ExitProcess
// does on Windows): every driver of the calling process gets DRV_CLOSE,
// DRV_DISABLE and DRV_FREE, then its process detach, and is unloaded; wave
// handles still open are forgotten. A process that ends without it (a
// fault, say) only has its tables dropped: the drivers' copies stay
// mapped, since threads of theirs may not have unwound yet. The next wave
// call of the process loads the drivers again.
void DetachProcess();

} // namespace winmmemu
