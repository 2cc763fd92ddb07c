// The mixer and meter interface: single mixer values of a card and the
// card's meter image, sent on the mixer handle of the driver-wide control
// device (drvconn::OpenMixerDevice / CloseMixerDevice).
#pragma once

#include "drvdefs.h"

#include <cstdint>

namespace mxdrvifc {

// The answer when the device request itself failed.
inline constexpr std::int32_t StatusRequestFailed = -49;

// The reply's Result; value receives the reply's Value (unchanged on -49).
std::int32_t MixerGetValue(std::int32_t card, std::int32_t section, std::int32_t channel, std::int32_t control,
                           std::int32_t subControl, std::int32_t& value);
std::int32_t MixerSetValue(std::int32_t card, std::int32_t section, std::int32_t channel, std::int32_t control,
                           std::int32_t subControl, std::int32_t value);

// The image is sent and received in place; the answer is its Status after
// the request (what the driver wrote there, or what it held when the
// driver returned nothing), or -49.
std::int32_t MixerAttachMeters(drvdefs::MeterImage& image);
std::int32_t MixerReadMeters(drvdefs::MeterImage& image);
std::int32_t MixerReleaseMeters(drvdefs::MeterImage& image);

} // namespace mxdrvifc
