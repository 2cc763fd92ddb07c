// A small WavePci miniport of the port class tests' own: a filter of a
// render pin, a capture pin and a bridge pin, a volume node with a property
// and an event and a mute node, and a log of what the port asked of it.
#pragma once

#include <portcls.h>

#include <string>
#include <vector>

namespace pctest {

struct FakeMiniportLog {
    std::vector<std::string> calls; // "Init", "GetDescription", "Service", "Power 1", ...
    PPORTWAVEPCI port = nullptr;
    NTSTATUS initStatus = STATUS_SUCCESS;
    PSERVICEGROUP serviceGroup = nullptr; // handed to the port at Init when set
    // The last property request a node handler saw.
    ULONG lastNode = ULONG(-1);
    ULONG lastVerb = 0;
    ULONG lastInstanceSize = 0;
    LONG lastChannel = 0;
    LONG volume[2] = {0, 0};
    PKSEVENT_ENTRY lastEvent = nullptr;
    // Intersection: the client ranges it was given, by their channel count.
    std::vector<ULONG> intersected;
};

// A new fake with one reference, writing to the log.
PUNKNOWN NewFakeMiniport(FakeMiniportLog* log, bool renderOnly = false);

// Its pins and nodes, as the tests' filter description has them.
constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 1;
constexpr ULONG kBridgePin = 2;
constexpr ULONG kVolumeNode = 0;
constexpr ULONG kMuteNode = 1;

} // namespace pctest
