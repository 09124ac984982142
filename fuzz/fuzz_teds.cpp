// Arbitrary bytes as a TEDS memory image through extractTedsTemplateId and
// decodeTedsBridgeTemplate, and as a frame through decodeTeds and
// decodeTedsPage. The template decoder never throws; a template it accepts
// keeps every rule it checks, and describes a sensor the image encoder
// either refuses with one of its messages or writes as an image that
// decodes again.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "core/units.h"
#include "fuzz_checks.h"
#include "protocol/framing.h"
#include "protocol/teds.h"
#include "protocol/teds_image.h"

using namespace tamrel;
using namespace tamrel::rx7200;
using tamrel::fuzz::expectThrown;
using tamrel::fuzz::require;

namespace {

bool printable(const std::string &text)
{
    for (const char c : text)
        if (c < 32 || c > 126)
            return false;
    return true;
}

void checkTemplate(const TedsBridgeTemplate &t, std::size_t imageSize)
{
    require(t.valid, "a decoded template is valid");
    require(sensorUnit(t.unitCode) != nullptr, "unit in the table");
    require(std::isfinite(t.minPhysical) && std::isfinite(t.maxPhysical) && t.minPhysical < t.maxPhysical,
            "physical range finite and increasing");
    require(t.fullScale == std::max(std::fabs(t.minPhysical), std::fabs(t.maxPhysical)) && t.fullScale > 0,
            "full scale from the range");
    const double s = std::fabs(t.sensitivityMvPerV);
    require(std::isfinite(s) && s >= 0.000001 && s <= 1000.0, "sensitivity within its bounds");
    require(t.bridgeType <= 3 || t.bridgeType == 0xFF, "bridge type from two bits");
    require(t.calibrationInitials.size() <= 3, "at most three initials");
    require(t.extensionText.size() <= imageSize * 8 / 7, "user text no longer than the image holds");
    require(printable(t.extensionText) && printable(t.manufacturerText) && printable(t.modelText) &&
                printable(t.typeText) && printable(t.calibrationInitials),
            "texts are printable ASCII");
    require(t.calibrationDateText.empty() == (t.calibrationDate == 0), "a date text for every date");
}

// The decoded sensor written again: refused by a rule, or an image that decodes.
void checkReencodes(const TedsBridgeTemplate &t)
{
    TedsBridgeDescription description;
    description.manufacturerId = kTamrelManufacturerId;
    description.manufacturerText = t.manufacturerText;
    description.modelText = t.modelText;
    description.typeText = t.typeText;
    description.unitCode = t.unitCode;
    description.minPhysical = t.minPhysical;
    description.maxPhysical = t.maxPhysical;
    description.sensitivityMvPerV = t.sensitivityMvPerV;
    description.bridgeType = t.bridgeType == 0xFF ? 2 : t.bridgeType;
    description.impedanceOhms = t.impedanceOhms;
    description.responseTimeSeconds = t.responseTimeSeconds;
    description.excitationNominalVolts = t.excitationNominalVolts;
    description.excitationMinVolts = t.excitationMinVolts;
    description.excitationMaxVolts = t.excitationMaxVolts;
    description.calibrationDate = t.calibrationDate;
    description.calibrationInitials = t.calibrationInitials;
    description.calibrationPeriodDays = t.calibrationPeriodDays;
    description.measurementId = t.measurementId;
    try {
        const TedsImage image = encodeTedsBridgeImage(description);
        const std::optional<TedsBridgeTemplate> again = decodeTedsBridgeTemplate(image);
        require(again.has_value(), "an encoded image decodes");
        require(again->unitCode == t.unitCode, "the unit survives re-encoding");
    } catch (const std::exception &e) {
        // What a decoded template may still hold that the encoder refuses: an
        // extended unit's range beyond binary32 once in newtons, a range so
        // narrow that binary32 cannot give its output, bridge type 3.
        expectThrown<std::invalid_argument>(e, {"TEDS 量程上限必须大于下限",
                                                "TEDS 灵敏度须在 ±0.000001 至 ±1000 mV/V 之间", "TEDS 桥型无效"});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);

    const std::uint8_t id = extractTedsTemplateId(bytes);
    require(id == 0 || (id >= 25 && id <= 43), "a standard template or none");

    try {
        if (const std::optional<TedsBridgeTemplate> t = decodeTedsBridgeTemplate(bytes)) {
            checkTemplate(*t, size);
            checkReencodes(*t);
        }
    } catch (const std::exception &e) {
        tamrel::fuzz::finding("the template decoder threw", e.what());
    }

    try {
        const TedsReadout r = decodeTeds(bytes);
        require(r.present, "a decoded readout is present");
        if (r.errorCode != 0) {
            require(size == kTedsErrorLength && r.image.empty(), "an error report is four bytes");
        } else {
            require(r.image.size() <= kMaxTedsPayload && size == kTedsHeaderLength + r.image.size(),
                    "the image is the frame's tail");
            require(!r.bridge || r.templateId == kTedsBridgeTemplateId, "a bridge only for template 33");
            if (r.bridge)
                checkTemplate(*r.bridge, r.image.size());
        }
    } catch (const std::exception &e) {
        expectThrown<std::invalid_argument>(e, {"Unexpected TEDS response shape", "Unexpected short TEDS error frame",
                                                "Truncated TEDS frame", "TEDS payload length mismatch"});
    }

    // The sequence and page the frame itself echoes, so that well-formed
    // pages get through.
    const std::uint16_t sequence = size >= 4 ? readU16(bytes, 2) : 0;
    const std::uint8_t page = size >= 5 ? bytes[4] : 0;
    try {
        const TedsPage p = decodeTedsPage(bytes, sequence, page);
        require(p.page <= 1 && p.length <= kTedsPageDataLimit && p.data.size() == p.length &&
                    p.totalLength <= kTedsMemoryLimit,
                "a page keeps its field rules");
    } catch (const std::exception &e) {
        expectThrown<std::invalid_argument>(e, {"Unexpected response shape", "Invalid RX7200 TEDS page response"});
    }
    return 0;
}
