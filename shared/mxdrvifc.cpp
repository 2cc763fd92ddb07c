// The mixer and meter interface over the mixer handle of the driver-wide
// control device.
#include "mxdrvifc.h"

#include "drvconn.h"

#include <windows.h>

namespace mxdrvifc {
namespace {

// One request on the mixer handle; false when it failed. returned receives
// the bytes the driver gave back.
bool Send(DWORD code, void* input, DWORD inputBytes, void* output, DWORD outputBytes, DWORD& returned) {
    returned = 0;
    // The handle is looked up anew for each request, so OpenMixerDevice has to come first. Without
    // a valid handle the && stops before the driver is called, and returned stays 0.
    const HANDLE handle = drvconn::MixerDevice().Handle();
    return drvconn::IsValidHandle(handle) &&
           DeviceIoControl(handle, code, input, inputBytes, output, outputBytes, &returned, nullptr);
}

std::int32_t ValueRequest(DWORD code, drvdefs::MixerValueRequest& request, DWORD requestBytes,
                          std::int32_t* value) {
    drvdefs::MixerValueReply reply{};
    DWORD returned = 0;
    // A reply shorter than its record carries no answer.
    if (!Send(code, &request, requestBytes, &reply, sizeof reply, returned) || returned < sizeof reply)
        return StatusRequestFailed;
    // Filled only after a complete reply, so a failed request leaves the caller's variable alone.
    // A complete reply fills it whatever Result says; callers must look at Result first.
    if (value)
        *value = reply.Value;
    return reply.Result;
}

std::int32_t ImageRequest(DWORD code, drvdefs::MeterImage& image) {
    DWORD returned = 0;
    // One buffer is both input and output, so the driver's answer overwrites the image that was
    // sent. The size of the answer is not looked at here, unlike in ValueRequest.
    if (!Send(code, &image, sizeof image, &image, sizeof image, returned))
        return StatusRequestFailed;
    return image.Status;
}

} // namespace

std::int32_t MixerGetValue(std::int32_t card, std::int32_t section, std::int32_t channel, std::int32_t control,
                           std::int32_t subControl, std::int32_t& value) {
    // A get has no value to send, so the last field is 0, and the request's length is
    // MixerGetRequestBytes instead of the record's size.
    drvdefs::MixerValueRequest request{card, section, channel, control, subControl, 0};
    return ValueRequest(drvdefs::IOCTL_SYS_GET_MIXER_VALUE, request, drvdefs::MixerGetRequestBytes, &value);
}

std::int32_t MixerSetValue(std::int32_t card, std::int32_t section, std::int32_t channel, std::int32_t control,
                           std::int32_t subControl, std::int32_t value) {
    drvdefs::MixerValueRequest request{card, section, channel, control, subControl, value};
    // The null pointer drops the Value in the reply; the caller gets only its Result.
    return ValueRequest(drvdefs::IOCTL_SYS_SET_MIXER_VALUE, request, drvdefs::MixerSetRequestBytes, nullptr);
}

std::int32_t MixerAttachMeters(drvdefs::MeterImage& image) {
    return ImageRequest(drvdefs::IOCTL_SYS_METERS_ATTACH, image);
}

std::int32_t MixerReadMeters(drvdefs::MeterImage& image) {
    return ImageRequest(drvdefs::IOCTL_SYS_METERS_READ, image);
}

std::int32_t MixerReleaseMeters(drvdefs::MeterImage& image) {
    return ImageRequest(drvdefs::IOCTL_SYS_METERS_RELEASE, image);
}

} // namespace mxdrvifc
