// Kernel streaming as its clients and drivers both see it: the request codes,
// the identifiers of properties, methods and events, the records of pins,
// data formats, states, stream headers and topology.
//
// The records that cross from user mode to the kernel keep the sizes they
// have on the 32-bit platform (a property identifier is 24 bytes, a pin
// connection 64, a stream header 48): such a request carries plain data, so
// a handle is a 32-bit value and the one pointer a stream header holds on
// that platform is a 32-bit byte offset here (see KSSTREAM_HEADER). The
// descriptor tables a driver hands to its port stay in the kernel and use
// native pointers.
#pragma once

#include <ntdef.h>

#ifndef DEFINE_GUID
// Ids are values defined where they are declared.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                         \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

#ifndef CTL_CODE
#error "ntdef.h provides CTL_CODE"
#endif
#ifndef FILE_DEVICE_KS
#define FILE_DEVICE_KS 0x0000002f
#endif
#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0
#endif
#ifndef FILE_READ_ACCESS
#define FILE_READ_ACCESS 0x0001
#endif
#ifndef FILE_WRITE_ACCESS
#define FILE_WRITE_ACCESS 0x0002
#endif

// ---- requests ------------------------------------------------------------------------------------
// Property, method and event requests: the input buffer is the identifier
// record (KSPROPERTY or a larger record that starts with one), the output
// buffer the value (read by a set, written by a get). Stream requests: the
// output buffer holds the stream headers and the frames' data (see
// KSSTREAM_HEADER); no input buffer.
#define IOCTL_KS_PROPERTY       CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_ENABLE_EVENT   CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_DISABLE_EVENT  CTL_CODE(FILE_DEVICE_KS, 0x002, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_METHOD         CTL_CODE(FILE_DEVICE_KS, 0x003, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_WRITE_STREAM   CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS)
#define IOCTL_KS_READ_STREAM    CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS)
#define IOCTL_KS_RESET_STATE    CTL_CODE(FILE_DEVICE_KS, 0x006, METHOD_NEITHER, FILE_ANY_ACCESS)

// ---- identifiers ------------------------------------------------------------------------------------
// A property, method or event: its set, its id within the set and the flags
// of the request (KSPROPERTY_TYPE_*, KSEVENT_TYPE_*).
typedef struct KSIDENTIFIER {
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;
static_assert(sizeof(KSIDENTIFIER) == 24);

typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;

#define KSPROPERTY_TYPE_GET            0x00000001
#define KSPROPERTY_TYPE_SET            0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT     0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT   0x00000200
#define KSPROPERTY_TYPE_RELATIONS      0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET   0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET 0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW   0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW 0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE  0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES  0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY       0x10000000

#define KSMETHOD_TYPE_NONE         0x00000000
#define KSMETHOD_TYPE_READ         0x00000001
#define KSMETHOD_TYPE_WRITE        0x00000002
#define KSMETHOD_TYPE_SEND         0x00000001
#define KSMETHOD_TYPE_SETSUPPORT   0x00000100
#define KSMETHOD_TYPE_BASICSUPPORT 0x00000200
#define KSMETHOD_TYPE_TOPOLOGY     0x10000000

#define KSEVENT_TYPE_ENABLE         0x00000001
#define KSEVENT_TYPE_ONESHOT        0x00000002
#define KSEVENT_TYPE_ENABLEBUFFERED 0x00000004
#define KSEVENT_TYPE_SETSUPPORT     0x00000100
#define KSEVENT_TYPE_BASICSUPPORT   0x00000200
#define KSEVENT_TYPE_QUERYBUFFER    0x00000400
#define KSEVENT_TYPE_TOPOLOGY       0x10000000

// A property (event) addressed to a node of the filter's topology
// (KSPROPERTY_TYPE_TOPOLOGY / KSEVENT_TYPE_TOPOLOGY set) or to a pin.
typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;
static_assert(sizeof(KSP_NODE) == 32);

typedef struct {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32);

typedef struct {
    KSEVENT Event;
    ULONG NodeId;
    ULONG Reserved;
} KSE_NODE, *PKSE_NODE;
static_assert(sizeof(KSE_NODE) == 32);

typedef struct {
    KSEVENT Event;
    ULONG PinId;
    ULONG Reserved;
} KSE_PIN, *PKSE_PIN;
static_assert(sizeof(KSE_PIN) == 32);

// The head of a value made of Count items; Size counts the header too.
typedef struct {
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// ---- property descriptions (basic support) -------------------------------------------------------
typedef USHORT VARTYPE;
#ifndef VT_EMPTY
#define VT_EMPTY 0
#define VT_I2    2
#define VT_I4    3
#define VT_BOOL  11
#define VT_UI1   17
#define VT_UI2   18
#define VT_UI4   19
#define VT_I8    20
#define VT_UI8   21
#endif

DEFINE_GUID(KSPROPTYPESETID_General, 0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

// DescriptionSize counts this record and the member lists that follow it.
typedef struct {
    ULONG AccessFlags; // KSPROPERTY_TYPE_GET | _SET | _BASICSUPPORT ...
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet; // {KSPROPTYPESETID_General, VT_*, 0}
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

#define KSPROPERTY_MEMBER_RANGES       0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES       0x00000003

#define KSPROPERTY_MEMBER_FLAG_DEFAULT                   0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM      0x00000004

typedef struct {
    ULONG MembersFlags; // KSPROPERTY_MEMBER_*
    ULONG MembersSize;  // bytes of each member
    ULONG MembersCount;
    ULONG Flags;        // KSPROPERTY_MEMBER_FLAG_*
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

typedef union {
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;
static_assert(sizeof(KSPROPERTY_BOUNDS_LONG) == 8);

typedef struct {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// ---- property sets of filters and pins -------------------------------------------------------------
DEFINE_GUID(KSPROPSETID_General, 0x1464EDA5, 0x6A8F, 0x11D1, 0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSPROPSETID_Pin, 0x8C134960, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSPROPSETID_Topology, 0x720D4AC0, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSPROPSETID_Connection, 0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSEVENTSETID_Connection, 0x7F4BCBE0, 0x9EA5, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

// KSPROPSETID_Pin: asked with a KSP_PIN (KSPROPERTY_PIN_CTYPES with a bare KSPROPERTY).
typedef enum {
    KSPROPERTY_PIN_CINSTANCES = 0,           // KSPIN_CINSTANCES
    KSPROPERTY_PIN_CTYPES = 1,               // ULONG: the filter's pin count
    KSPROPERTY_PIN_DATAFLOW = 2,             // KSPIN_DATAFLOW
    KSPROPERTY_PIN_DATARANGES = 3,           // KSMULTIPLE_ITEM + data ranges, each 8-byte aligned
    KSPROPERTY_PIN_DATAINTERSECTION = 4,     // in: KSP_PIN + KSMULTIPLE_ITEM + ranges; out: a KSDATAFORMAT
    KSPROPERTY_PIN_INTERFACES = 5,           // KSMULTIPLE_ITEM + KSPIN_INTERFACEs
    KSPROPERTY_PIN_MEDIUMS = 6,              // KSMULTIPLE_ITEM + KSPIN_MEDIUMs
    KSPROPERTY_PIN_COMMUNICATION = 7,        // KSPIN_COMMUNICATION
    KSPROPERTY_PIN_GLOBALCINSTANCES = 8,     // KSPIN_CINSTANCES
    KSPROPERTY_PIN_NECESSARYINSTANCES = 9,   // ULONG
    KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
    KSPROPERTY_PIN_CATEGORY = 11,            // GUID
    KSPROPERTY_PIN_NAME = 12,                // zero-terminated UTF-16
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES = 13,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14
} KSPROPERTY_PIN;

// KSPROPSETID_Topology: asked with a bare KSPROPERTY (NAME with a KSP_NODE).
typedef enum {
    KSPROPERTY_TOPOLOGY_CATEGORIES = 0,  // KSMULTIPLE_ITEM + GUIDs
    KSPROPERTY_TOPOLOGY_NODES = 1,       // KSMULTIPLE_ITEM + node type GUIDs
    KSPROPERTY_TOPOLOGY_CONNECTIONS = 2, // KSMULTIPLE_ITEM + KSTOPOLOGY_CONNECTIONs
    KSPROPERTY_TOPOLOGY_NAME = 3         // zero-terminated UTF-16
} KSPROPERTY_TOPOLOGY;

// KSPROPSETID_Connection: asked of a pin with a bare KSPROPERTY.
typedef enum {
    KSPROPERTY_CONNECTION_STATE = 0,            // KSSTATE
    KSPROPERTY_CONNECTION_PRIORITY = 1,         // KSPRIORITY
    KSPROPERTY_CONNECTION_DATAFORMAT = 2,       // KSDATAFORMAT and what follows it
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3, // KSALLOCATOR_FRAMING
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT = 4,
    KSPROPERTY_CONNECTION_ACQUIREORDERING = 5,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX = 6,
    KSPROPERTY_CONNECTION_STARTAT = 7
} KSPROPERTY_CONNECTION;

typedef enum {
    KSEVENT_CONNECTION_POSITIONUPDATE = 0,
    KSEVENT_CONNECTION_DATADISCONTINUITY = 1,
    KSEVENT_CONNECTION_TIMEDISCONTINUITY = 2,
    KSEVENT_CONNECTION_PRIORITY = 3,
    KSEVENT_CONNECTION_ENDOFSTREAM = 4
} KSEVENT_CONNECTION;

// ---- pins ---------------------------------------------------------------------------------------------
typedef enum { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 } KSSTATE, *PKSSTATE;
static_assert(sizeof(KSSTATE) == 4);

typedef enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 } KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

typedef struct {
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;
static_assert(sizeof(KSPIN_CINSTANCES) == 8);

typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

DEFINE_GUID(KSINTERFACESETID_Standard, 0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
#define KSINTERFACE_STANDARD_STREAMING 0
#define KSINTERFACE_STANDARD_LOOPED_STREAMING 1
DEFINE_GUID(KSMEDIUMSETID_Standard, 0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
#define KSMEDIUM_TYPE_ANYINSTANCE 0

typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;
static_assert(sizeof(KSPRIORITY) == 8);
#define KSPRIORITY_LOW       0x00000001
#define KSPRIORITY_NORMAL    0x40000000
#define KSPRIORITY_HIGH      0x80000000
#define KSPRIORITY_EXCLUSIVE 0xFFFFFFFF

// The pin a client creates: opened relative to the filter with the name
// KSSTRING_Pin followed by this record and the pin's data format (the
// KSDATAFORMAT and its specifier's structure). PinToHandle is 0 for a pin
// that connects to no other pin; a handle is a 32-bit value.
typedef struct {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    ULONG PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;
static_assert(sizeof(KSPIN_CONNECT) == 64);

DEFINE_GUID(KSNAME_Pin, 0x146F1A80, 0x4791, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
#define KSSTRING_Pin u"{146F1A80-4791-11D0-A5D6-28DB04C10000}"

// ---- data formats and ranges ---------------------------------------------------------------------
// FormatSize counts this record and the specifier's structure that follows it.
typedef union {
    struct {
        ULONG FormatSize;
        ULONG Flags; // KSDATAFORMAT_ATTRIBUTES
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64);

#define KSDATAFORMAT_ATTRIBUTES           0x00000002
#define KSDATARANGE_ATTRIBUTES            0x00000001
#define KSDATARANGE_REQUIRED_ATTRIBUTES   0x00000002

DEFINE_GUID(KSDATAFORMAT_TYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

// ---- time and streams ---------------------------------------------------------------------------------
typedef struct {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;
static_assert(sizeof(KSTIME) == 16);

// One frame of a stream request. The request's output buffer holds the
// headers, one after the other, and then the frames' data: Data is the byte
// offset of this frame's data from the start of that buffer (a 32-bit
// pointer where the platform has one), and the first header's Data tells
// where the headers end, and so how many there are. FrameExtent is the
// bytes the frame may hold, DataUsed the bytes it holds: written by the
// client for a write, by the driver for a read.
typedef struct {
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    ULONG Data;
    ULONG OptionsFlags;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;
static_assert(sizeof(KSSTREAM_HEADER) == 48);

#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT        0x00000001
#define KSSTREAM_HEADER_OPTIONSF_PREROLL            0x00000002
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY  0x00000004
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED        0x00000008
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID          0x00000010
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY  0x00000040
#define KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE       0x00000080
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID      0x00000100
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM        0x00000200
#define KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA         0x80000000

// ---- allocator framing -----------------------------------------------------------------------------
typedef struct {
    union {
        ULONG OptionsFlags;
        ULONG RequirementsFlags; // KSALLOCATOR_REQUIREMENTF_*
    };
    ULONG PoolType; // the kernel's POOL_TYPE
    ULONG Frames;
    ULONG FrameSize;
    ULONG FileAlignment; // FILE_*_ALIGNMENT
    ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY    0x00000002
#define KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY  0x00000004
#define KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE    0x00000008
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000

// ---- events -------------------------------------------------------------------------------------------
#define KSEVENTF_EVENT_HANDLE     0x00000001
#define KSEVENTF_SEMAPHORE_HANDLE 0x00000002
#define KSEVENTF_EVENT_OBJECT     0x00000004
#define KSEVENTF_SEMAPHORE_OBJECT 0x00000008
#define KSEVENTF_DPC              0x00000010
#define KSEVENTF_WORKITEM         0x00000020
#define KSEVENTF_KSWORKITEM       0x00000080

// How the driver signals an enabled event: the client's event (or
// semaphore) handle, a 32-bit value. The record is also the event's key:
// the client disables the event by passing the same record again.
typedef struct {
    ULONG NotificationType; // KSEVENTF_EVENT_HANDLE or KSEVENTF_SEMAPHORE_HANDLE
    union {
        struct {
            ULONG Event;
            ULONG Reserved[2];
        } EventHandle;
        struct {
            ULONG Semaphore;
            ULONG Reserved;
            LONG Adjustment;
        } SemaphoreHandle;
        ULONG Alignment[3];
    };
} KSEVENTDATA, *PKSEVENTDATA;
static_assert(sizeof(KSEVENTDATA) == 16);

// ---- topology ---------------------------------------------------------------------------------------
// The filter itself in a connection (its pins): the "node" KSFILTER_NODE.
#define KSFILTER_NODE ((ULONG)-1)
#define KSALL_NODES   ((ULONG)-1)

typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16);

// A pin type of a filter as its driver describes it (kernel tables).
typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
typedef const KSPIN_DESCRIPTOR* PCKSPIN_DESCRIPTOR;
// 48 bytes where pointers are 32 bits.
static_assert(sizeof(void*) != 4 || sizeof(KSPIN_DESCRIPTOR) == 48);
