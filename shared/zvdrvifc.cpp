// The parameter interface over the parameter handle of the driver-wide
// control device.
#include "zvdrvifc.h"

#include "drvconn.h"

#include <algorithm>
#include <cstring>

namespace zvdrvifc {
namespace {

using drvdefs::ParamReply;
using drvdefs::ParamRequest;

// Payload bytes of a request for a caller's buffer of size bytes.
std::uint32_t PayloadBytes(std::int32_t size) {
    // A negative size gives 0 and a size past the request's data area is cut to it, so 300 sends
    // 268 bytes; Send relies on this, since it copies payloadBytes without a check of its own.
    return static_cast<std::uint32_t>(std::clamp<std::int32_t>(size, 0, drvdefs::ParamRequestDataBytes));
}

// The reply buffer offered: 8 bytes more than the caller's, at most a whole reply.
DWORD ReplyBytes(std::int32_t size) {
    // The sum is formed in 64 bits so that a size near the 32-bit maximum cannot wrap. A size of 4
    // offers 12 bytes, a negative one just the 8 of the header.
    const std::int64_t bytes = std::int64_t{std::max<std::int32_t>(size, 0)} + drvdefs::ParamReplyHeaderBytes;
    return static_cast<DWORD>(std::min<std::int64_t>(bytes, sizeof(ParamReply)));
}

// It starts out as a failure, so each early return in Send reports StatusRequestFailed with
// nothing copied.
struct Exchange {
    std::int32_t Status = StatusRequestFailed;
    std::uint32_t Copied = 0; // reply data bytes copied into the caller's buffer
};

// One parameter request on the parameter handle; with copyBack the reply's
// data go into the caller's buffer.
Exchange Send(DWORD code, std::int32_t card, std::int32_t paramId, const void* payload,
              std::uint32_t payloadBytes, void* buffer, std::int32_t size, bool copyBack) {
    ParamRequest request{};
    request.ParamId = paramId;
    request.Card = card;
    // A null payload comes with a count of 0, and memcpy must not be given a null source.
    if (payloadBytes)
        std::memcpy(request.Data, payload, payloadBytes);
    ParamReply reply{};
    DWORD returned = 0;
    Exchange exchange;
    const HANDLE handle = drvconn::ParameterDevice().Handle();
    if (!drvconn::IsValidHandle(handle) ||
        !DeviceIoControl(handle, code, &request, drvdefs::ParamRequestHeaderBytes + payloadBytes, &reply,
                         ReplyBytes(size), &returned, nullptr))
        return exchange;
    if (returned < drvdefs::ParamReplyHeaderBytes)
        return exchange; // no Result to pass on
    exchange.Status = reply.Result;
    // The copy does not depend on Result: data that came with a status other than 1 still reach
    // the buffer, so a caller that needs success has to look at Status as well.
    if (copyBack && buffer) {
        exchange.Copied = ReplyDataBytes(reply, returned, size);
        std::memcpy(buffer, reply.Data, exchange.Copied);
    }
    return exchange;
}

} // namespace

std::uint32_t ReplyDataBytes(const ParamReply& reply, DWORD returned, std::int32_t size) {
    // These tests come first because the arithmetic below is unsigned: a negative Length or a
    // reply shorter than its header would turn into a huge count.
    if (returned <= drvdefs::ParamReplyHeaderBytes || reply.Length <= 0 || size <= 0)
        return 0;
    std::uint32_t bytes = static_cast<std::uint32_t>(reply.Length);
    // With Length 100, 28 bytes returned and a buffer of 64, 28 - 8 leaves 20 bytes of data, and
    // 20 is the result.
    bytes = std::min(bytes, static_cast<std::uint32_t>(returned - drvdefs::ParamReplyHeaderBytes));
    bytes = std::min(bytes, static_cast<std::uint32_t>(size));
    return std::min(bytes, drvdefs::ParamReplyDataBytes);
}

std::int32_t ReadParameter(std::int32_t card, std::int32_t paramId, void* buffer, std::int32_t size) {
    return Send(drvdefs::IOCTL_SYS_READ_PARAMETER, card, paramId, nullptr, 0, buffer, size, true).Status;
}

std::int32_t WriteParameter(std::int32_t card, std::int32_t paramId, void* buffer, std::int32_t size) {
    // A null buffer sends the header alone and gets no data back.
    return Send(drvdefs::IOCTL_SYS_WRITE_PARAMETER, card, paramId, buffer, buffer ? PayloadBytes(size) : 0,
                buffer, size, true)
        .Status;
}

std::int32_t AccessParameter(std::int32_t card, std::int32_t paramId, void* buffer, std::int32_t size,
                             bool write) {
    const DWORD code = write ? drvdefs::IOCTL_SYS_WRITE_PARAMETER : drvdefs::IOCTL_SYS_READ_PARAMETER;
    // The copy back is tied to a read, which is what leaves the buffer of a write untouched.
    return Send(code, card, paramId, buffer, buffer ? PayloadBytes(size) : 0, buffer, size, !write).Status;
}

std::int32_t SetParameter(std::int32_t card, std::int32_t paramId, const void* buffer, std::int32_t size) {
    // The cast holds because a write passes copyBack as false, so Send only reads from the buffer.
    return AccessParameter(card, paramId, const_cast<void*>(buffer), size, true);
}

std::int32_t AccessRegister(std::int32_t card, std::uint8_t op, std::int32_t reg, std::int32_t& value) {
    drvdefs::RegisterAccess access{};
    access.Op = op;
    access.Register = reg;
    // The same structure is payload and reply buffer; Send has copied the payload into its own
    // request before it writes the reply here. The read code is sent whatever op is.
    const Exchange exchange = Send(drvdefs::IOCTL_SYS_READ_PARAMETER, card, drvdefs::ParamRegister, &access,
                                   sizeof access, &access, sizeof access, true);
    // Only a reply that reached the Value field gives it; else 0, never what was sent.
    value = exchange.Copied >= sizeof access ? access.Value : 0;
    return exchange.Status;
}

std::int32_t ReadRegister(std::int32_t card, std::int32_t reg, std::int32_t& value) {
    return AccessRegister(card, drvdefs::RegisterRead, reg, value);
}

std::int32_t WriteRegister(std::int32_t card, std::int32_t reg, std::int32_t value) {
    drvdefs::RegisterAccess access{};
    access.Op = drvdefs::RegisterWrite;
    access.Register = reg;
    access.Value = value;
    // This goes out with the write code and brings no value back, unlike AccessRegister.
    return AccessParameter(card, drvdefs::ParamRegister, &access, sizeof access, true);
}

std::int32_t ReadCardCount() {
    std::int32_t count = 0;
    const Exchange exchange = Send(drvdefs::IOCTL_SYS_READ_PARAMETER, 0, drvdefs::ParamCardCount, nullptr, 0,
                                   &count, sizeof count, true);
    // A short reply would leave count only partly filled, so status 1 alone is not enough.
    if (exchange.Status != 1 || exchange.Copied < sizeof count)
        return -1;
    return count;
}

std::uint32_t Configurable() {
    std::uint32_t idle = 0;
    if (!drvconn::IoctlOut(drvconn::ParameterDevice().Handle(), drvdefs::IOCTL_SYS_QUERY_IDLE, &idle, sizeof idle))
        throw drvconn::EInOutError(ConfigurableFailedText);
    return idle;
}

} // namespace zvdrvifc
