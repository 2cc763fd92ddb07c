// A small WavePci miniport of the port class tests' own: a filter of a
// render pin, a capture pin and a bridge pin, a volume node with a property
// and an event and a mute node, and a log of what the port asked of it.
#pragma once

#include <portcls.h>

#include <string>
#include <vector>

namespace pctest {

// What the fake's stream did: the states it was set to, the mappings it
// holds (in the order it got them) and what it was told.
struct FakeMapping {
    PVOID tag;
    UCHAR* data;
    ULONG bytes;
    ULONG flags;
};

struct FakeStreamLog {
    bool created = false;
    bool released = false;
    ULONG pin = ULONG(-1);
    bool capture = false;
    ULONG formatSize = 0;
    std::vector<KSSTATE> states;
    PPORTWAVEPCISTREAM port = nullptr;
    std::vector<FakeMapping> mappings;
    ULONG nextTag = 0;
    ULONG revoked = 0;             // mappings it gave back on a revoke
    ULONG mappingAvailable = 0;    // times it was told of new packets
    ULONGLONG position = 0;        // what GetPosition answers
    bool running = false;
    // When set, each mapping is given back as soon as it is taken (a
    // capture mapping filled with `fill` first), as a card that moves data
    // at once would.
    bool autoRelease = false;
    UCHAR fill = 0;
    ULONGLONG readSum = 0; // of the render bytes it read
    // Takes every mapping the port has (as the card's refill would).
    void Fetch();
    // Gives the oldest mapping back (as the card does when it has moved it).
    NTSTATUS ReleaseOldest();
};

struct FakeMiniportLog {
    FakeStreamLog stream;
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
