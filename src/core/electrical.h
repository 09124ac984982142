// Host-side electrical voltage of a bridge channel: the bridge output
// computed from raw codes with the instrument's electrical table (carried by
// the channel's voltage companion), the same arithmetic the instrument uses,
// and the check that a voltage block delivered with the data is exactly that.
#pragma once

#include <memory>

#include "core/model.h"

namespace tamrel {

// Whether `candidate` can be the voltage block of `primary`: channel id
// primary + "/voltage", same first index, size, rate (as a fraction), time
// anchor, sample period and device counter. Flags and values are not compared.
bool isVoltageCompanion(const SampleBlock &primary, const SampleBlock &candidate);

// The voltage block (nanovolts, doubles) of a block of raw codes, or null when
// it cannot be formed: the block is not primaryChannel's or holds no raw codes,
// companionChannel is not its voltage companion or carries no usable table
// (fewer than 2 points, another gain, another rate unless the table is valid
// at every rate, points the instrument's fixed point cannot hold).
// Inside the table the value is interpolated in the instrument's fixed point
// (codes x 256, nanovolts, truncating division); outside it is extrapolated
// along the end segment in floating point and flagged 0x08; a clip code or an
// alarm gives NaN flagged 0x10.
std::shared_ptr<const SampleBlock> reconstructElectricalVoltage(const SampleBlock &primary,
                                                                const ChannelDescriptor &primaryChannel,
                                                                const ChannelDescriptor &companionChannel);

// Whether `candidate` is bit for bit the voltage block the host computes for
// `primary` (flags included; two NaNs count as equal).
bool canReconstructElectricalVoltage(const SampleBlock &primary, const SampleBlock &candidate,
                                     const ChannelDescriptor &primaryChannel,
                                     const ChannelDescriptor &companionChannel);

}  // namespace tamrel
