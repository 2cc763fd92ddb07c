// The wave-out and wave-in messages of the multimedia layer: device counts
// and capabilities, the streams' open, buffers, transport and positions, and
// the private messages of the manager and the wave applications.
#pragma once

#include "mmdefs.h"

#include <cstdint>

namespace hcxeusr {

// Private wave-out messages (parameter 1 is the value or the reply buffer).
inline constexpr UINT WODM_GET_MUTE = 0x4001;
inline constexpr UINT WODM_SET_MUTE = 0x4002;
inline constexpr UINT WODM_GET_RESERVED_PAIR0 = 0x4003;
inline constexpr UINT WODM_SET_RESERVED_PAIR0 = 0x4004;
inline constexpr UINT WODM_GET_RESERVED_PAIR1 = 0x4005;
inline constexpr UINT WODM_SET_RESERVED_PAIR1 = 0x4006;
inline constexpr UINT WODM_ATTACH_METER = 0x4007;
inline constexpr UINT WODM_RELEASE_METER = 0x4008;
inline constexpr UINT WODM_READ_METER = 0x4009;
inline constexpr UINT WODM_GET_ROUTE = 0x400A;
inline constexpr UINT WODM_SET_ROUTE = 0x400B;
inline constexpr UINT WODM_GET_CLOCK_RATE = 0x400C;
inline constexpr UINT WODM_GET_DIGITAL_STATUS = 0x400D;
inline constexpr UINT WODM_SET_DIGITAL_FLAG = 0x400E;
inline constexpr UINT WODM_UNSUPPORTED = 0x400F;
inline constexpr UINT WODM_NOP = 0x4010;
inline constexpr UINT WODM_GET_DEVNODE = 0x4011;

// Private wave-in messages.
inline constexpr UINT WIDM_GET_GAIN = 0x4032;
inline constexpr UINT WIDM_SET_GAIN = 0x4033;
inline constexpr UINT WIDM_GET_VOLUME = 0x4034;
inline constexpr UINT WIDM_SET_VOLUME = 0x4035;
inline constexpr UINT WIDM_GET_PITCH = 0x4036;
inline constexpr UINT WIDM_SET_PITCH = 0x4037;
inline constexpr UINT WIDM_ATTACH_METER = 0x4038;
inline constexpr UINT WIDM_RELEASE_METER = 0x4039;
inline constexpr UINT WIDM_READ_METER = 0x403A;
inline constexpr UINT WIDM_GET_RESERVED_PAIR0 = 0x403B;
inline constexpr UINT WIDM_SET_RESERVED_PAIR0 = 0x403C;
inline constexpr UINT WIDM_GET_RESERVED_PAIR1 = 0x403D;
inline constexpr UINT WIDM_SET_RESERVED_PAIR1 = 0x403E;
inline constexpr UINT WIDM_GET_CLOCK_RATE = 0x403F;
inline constexpr UINT WIDM_GET_DIGITAL_STATUS = 0x4040;
inline constexpr UINT WIDM_SET_DIGITAL_FLAG = 0x4041;
inline constexpr UINT WIDM_GET_MUTE = 0x4042;
inline constexpr UINT WIDM_SET_MUTE = 0x4043;
inline constexpr UINT WIDM_UNSUPPORTED = 0x4044;
inline constexpr UINT WIDM_NOP = 0x4045;
inline constexpr UINT WIDM_GET_DEVNODE = 0x4046;

// The driver's answer of a private request as the message's result.
DWORD MapPrivateResult(std::int32_t driverResult);

DWORD WaveOutMessage(UINT deviceId, UINT message, DWORD_PTR instance, DWORD_PTR parameter1, DWORD_PTR parameter2);
DWORD WaveInMessage(UINT deviceId, UINT message, DWORD_PTR instance, DWORD_PTR parameter1, DWORD_PTR parameter2);

} // namespace hcxeusr
