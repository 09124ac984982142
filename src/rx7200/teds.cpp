// Reading and burning the attached sensor's TEDS memory.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "protocol/commands.h"
#include "protocol/crc.h"
#include "protocol/teds.h"
#include "rx7200/source.h"

namespace tamrel::rx7200 {

namespace {

// The instrument reads the one-wire memory before it answers, and a burn
// writes and checks it cell by cell.
constexpr std::chrono::milliseconds kTedsReadTimeout{4000};
// The commit gets twice the read timeout because the one request covers the burn of the whole
// image.
constexpr std::chrono::milliseconds kTedsCommitTimeout{8000};
constexpr std::uint8_t kTedsAbsent = 1;  // error byte: no memory answered
constexpr std::size_t kBurnChunk = 8;
constexpr std::size_t kBurnPage = 32;
constexpr std::size_t kBurnLimit = 128;

// Every firmware that can burn can also return raw pages, so the read-back after a burn is not
// limited to the 64-byte summary.
constexpr std::uint32_t kRawPagesFrom = versionCode(0, 17, 17);
constexpr std::uint32_t kBurnFrom = versionCode(0, 17, 18);

}  // namespace

// The flag and serial that the driver holds are replaced only after all requests and decoding have
// succeeded. If one of them throws, both keep the values from the previous read.
TedsReadout Source::readTeds()
{
    if (streaming)
        throw std::logic_error("请先停止采集再读取 TEDS");
    TedsReadout readout = decodeTeds(request(CMD_READ_TEDS, FRAME_TEDS, 0, 0, 0, kTedsReadTimeout));

    // The summary carries at most 64 bytes; newer firmware hands out the
    // whole memory in two pages.
    if (firmware >= kRawPagesFrom && readout.errorCode != kTedsAbsent) {
        const Frame first = request(CMD_READ_TEDS_PAGE, FRAME_TEDS_PAGE, 0);
        TedsPage page = decodeTedsPage(first, engine.sequence(), 0);
        std::vector<std::uint8_t> memory = std::move(page.data);
        // The second page is requested only when the reported total exceeds what one page can
        // hold.
        if (page.totalLength > kTedsPageDataLimit) {
            const Frame second = request(CMD_READ_TEDS_PAGE, FRAME_TEDS_PAGE, 1);
            const TedsPage next = decodeTedsPage(second, engine.sequence(), 1);
            memory.insert(memory.end(), next.data.begin(), next.data.end());
        }
        // The summary's image is kept when the pages brought fewer bytes than it already has.
        if (memory.size() >= readout.image.size())
            readout.image = std::move(memory);
    }

    // Template id 0 in the summary counts as not identified, so the id is looked for in the image
    // itself, which by now may be the longer one from the pages.
    if (readout.errorCode == 0 && readout.templateId == 0 && readout.image.size() > 9) {
        if (const std::uint8_t id = extractTedsTemplateId(readout.image); id != 0) {
            readout.templateId = id;
            readout.templateName = tedsTemplateName(id);
        }
    }
    if (readout.errorCode == 0 && readout.templateId == kTedsBridgeTemplateId)
        readout.bridge = decodeTedsBridgeTemplate(readout.image);

    const bool read = readout.present && readout.errorCode == 0;
    status.tedsPresent = read;
    // A serial number of 0 counts as none, so a serial from an earlier sensor is not carried over.
    if (read && readout.serialNumber != 0)
        tedsSerial = std::to_string(readout.serialNumber);
    else
        tedsSerial.reset();
    return readout;
}

// The image is sent in pieces, committed as a whole and then read back through readTeds(), which
// also refreshes the driver's TEDS state.
TedsReadout Source::writeTeds(std::span<const std::uint8_t> image)
{
    if (streaming)
        throw std::logic_error("请先停止采集再烧写 TEDS");
    if (firmware < kBurnFrom)
        throw std::runtime_error("烧写 TEDS 需要 RX7200 固件 0.17.18 及以上版本");
    if (image.size() < kBurnPage || image.size() > kBurnLimit || image.size() % kBurnPage != 0)
        throw std::invalid_argument("TEDS 烧写数据长度须为 32 至 128 字节且为 32 字节整数倍");

    // Each request carries its offset and two 32-bit words, so a 32-byte image takes four requests
    // at offsets 0, 8, 16 and 24. The multiple-of-32 check above keeps the read at offset + 4
    // inside the image.
    for (std::size_t offset = 0; offset < image.size(); offset += kBurnChunk)
        request(CMD_TEDS_WRITE_CHUNK, FRAME_ACK, static_cast<std::uint32_t>(offset), readU32(image, offset),
                readU32(image, offset + 4));
    // Length and CRC describe the complete image, so this has to follow the last chunk.
    request(CMD_TEDS_COMMIT, FRAME_ACK, static_cast<std::uint32_t>(image.size()), portableCrc(image), 0,
            kTedsCommitTimeout);

    TedsReadout readBack = readTeds();
    // Only the leading bytes are compared, since the memory read back may be longer than the
    // image. The size test comes before std::equal, which would otherwise run past a shorter
    // read-back.
    const bool same = readBack.present && readBack.errorCode == 0 && readBack.image.size() >= image.size() &&
                      std::equal(image.begin(), image.end(), readBack.image.begin());
    if (!same)
        throw std::runtime_error("TEDS 烧写后回读校验不一致");
    status.tedsPresent = true;
    return readBack;
}

}  // namespace tamrel::rx7200
