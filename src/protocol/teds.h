// The TEDS codec, decoding side: the two TEDS frames the RX7200 sends, the
// search for a standard template identifier in a raw memory image, the bridge
// template (template 33) with its optional fields, calibration block and
// user-data text, and the name tables for presenting TEDS data.
//
// A TEDS memory comes from the sensor and is untrusted: the template decoder
// reads only inside the image, runs in time linear in its length and answers
// a malformed image with an empty result, never with an exception.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model.h"

namespace tamrel::rx7200 {

inline constexpr std::uint8_t kTedsBridgeTemplateId = 33;
// Selector, template id, unit, physical range, representation and the
// electrical range: what a bridge template cannot do without.
inline constexpr std::size_t kMinBridgeTemplateBits = 146;
inline constexpr std::size_t kTedsPageDataLimit = 64;   // data bytes in one FRAME_TEDS_PAGE
inline constexpr std::size_t kTedsMemoryLimit = 128;    // whole memory, two pages
// The instrument maker's own manufacturer identifier in Basic TEDS.
inline constexpr std::uint16_t kTamrelManufacturerId = 1188;

// Force units the instrument adds to the TEDS unit enumeration. A TEDS stores
// them as newtons with a UNIT entry in its user data.
struct ExtendedForceUnit {
    std::uint8_t code;
    const char *name;
    double newtonsPerUnit;
};
inline constexpr std::array<ExtendedForceUnit, 5> kExtendedForceUnits{{
    {46, "gf", 0.00980665},
    {47, "kN", 1000.0},
    {48, "tf", 9806.65},
    {49, "ozf", 0.2780138509537812},
    {50, "mN", 0.001},
}};

// One raw page of the TEDS memory (FRAME_TEDS_PAGE).
struct TedsPage {
    std::uint8_t errorCode = 0;  // copied, not interpreted
    std::uint8_t page = 0;
    std::uint8_t length = 0;     // data bytes in this page, at most 64
    std::uint16_t totalLength = 0;  // of the whole memory, at most 128
    std::vector<std::uint8_t> data;

    bool operator==(const TedsPage &) const = default;
};

// FRAME_TEDS. Throws std::invalid_argument "Unexpected TEDS response shape",
// "Unexpected short TEDS error frame", "Truncated TEDS frame" or "TEDS payload
// length mismatch". A non-zero error code is a valid readout, not an error.
// When the firmware found no template, the image is searched for one; a
// bridge template is decoded into `bridge` (which stays empty when the image
// holds no usable one).
TedsReadout decodeTeds(std::span<const std::uint8_t> frame);

// FRAME_TEDS_PAGE of the request with this sequence number for this page (0
// or 1). Throws std::invalid_argument "Unexpected response shape" for a wrong
// length or kind, "Invalid RX7200 TEDS page response" for a broken field rule.
TedsPage decodeTedsPage(std::span<const std::uint8_t> frame, std::uint16_t sequence, std::uint8_t page);

// The standard template identifier (25 to 43) that follows the Basic TEDS,
// at byte 8 or, in a paged memory, at byte 9; 0 when there is none. A paged
// memory (its first 32 bytes sum to 0 modulo 256) is looked at byte 9 first,
// since its byte 8 is a checksum.
std::uint8_t extractTedsTemplateId(std::span<const std::uint8_t> image) noexcept;

// The bridge template of a plain or paged memory image, with `valid` set;
// empty when the image holds no usable template 33.
std::optional<TedsBridgeTemplate> decodeTedsBridgeTemplate(std::span<const std::uint8_t> image);

// "YYYY-MM-DD" of a TEDS date (days since 1998-01-01); empty for 0.
std::string tedsDateText(std::uint16_t days);

// Names for presenting TEDS data; each returns a static text for any input.
const char *tedsTemplateName(std::uint8_t templateId) noexcept;
const char *tedsManufacturerName(std::uint16_t manufacturerId) noexcept;
const char *tedsFamilyName(std::uint8_t family) noexcept;
const char *tedsBridgeTypeName(std::uint8_t bridgeType) noexcept;

}  // namespace tamrel::rx7200
