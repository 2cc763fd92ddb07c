// The parameter interface: the driver's parameter requests and single card
// registers, sent on the parameter handle of the driver-wide control device
// (drvconn::OpenControlDevice / CloseControlDevice).
#pragma once

#include "drvdefs.h"

#include <windows.h>

#include <cstdint>

namespace zvdrvifc {

// Every operation answers the driver's Result (1 success), or this when the
// device request itself failed.
inline constexpr std::int32_t StatusRequestFailed = -49;

inline constexpr char ConfigurableFailedText[] = "zvdrvifc_Configurable: Kernel Driver Communication FAILED.";

// Reads a parameter: the request is the header only; up to size reply data
// bytes come back into buffer (nothing on a failed request).
std::int32_t ReadParameter(std::int32_t card, std::int32_t paramId, void* buffer, std::int32_t size);
// Writes a parameter with up to 268 bytes of buffer; the reply's data come
// back into buffer as with a read.
std::int32_t WriteParameter(std::int32_t card, std::int32_t paramId, void* buffer, std::int32_t size);
// A read with a payload (the reply's data come back into buffer), or a write
// with one (buffer stays as it is).
std::int32_t AccessParameter(std::int32_t card, std::int32_t paramId, void* buffer, std::int32_t size,
                             bool write);
std::int32_t SetParameter(std::int32_t card, std::int32_t paramId, const void* buffer, std::int32_t size);

// A register of the card's window through the register parameter. The value
// is the reply's Value field: 0 when the request failed or the reply did not
// carry it.
std::int32_t AccessRegister(std::int32_t card, std::uint8_t op, std::int32_t reg, std::int32_t& value);
std::int32_t ReadRegister(std::int32_t card, std::int32_t reg, std::int32_t& value);
std::int32_t WriteRegister(std::int32_t card, std::int32_t reg, std::int32_t value);

// The number of cards the driver counts; -1 when the request failed, the
// driver answered another status than 1 or its reply carried no count.
std::int32_t ReadCardCount();
// Non-zero when no card is busy (the driver settings may be changed);
// throws drvconn::EInOutError with ConfigurableFailedText when the request
// fails.
std::uint32_t Configurable();

// The reply data bytes to copy into a caller's buffer of size bytes: what
// the reply states, held to what the driver really returned (returned bytes
// in all, header included) and to the buffer; never negative.
std::uint32_t ReplyDataBytes(const drvdefs::ParamReply& reply, DWORD returned, std::int32_t size);

} // namespace zvdrvifc
