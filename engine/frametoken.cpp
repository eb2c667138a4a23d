/*
 * Small helpers around FrameToken. Picture ids come from one process-wide relaxed atomic counter.
 * The validity check confirms that size, stride and buffer agree. Picture copies share the pixels
 * and pin the original token. The nearest-neighbour scale builds its column map once per call.
 */
#include "engine/frametoken.h"

#include "engine/picturefit.h"

#include <atomic>
#include <cstring>
#include <vector>

std::uint64_t newPictureId()
{
    static std::atomic<std::uint64_t> last{0};
    // fetch_add returns the previous value, so adding 1 makes the first id 1. Relaxed order is
    // enough here, because only uniqueness matters, not ordering against other memory.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool isValidFrameToken(const FrameToken& token)
{
    if (token.pixelFormat != FrameToken::kRgba8888 || token.width <= 0 || token.height <= 0)
        return false;
    // The stride and buffer products are computed in 64 bits so int32 sizes cannot overflow. For
    // example, width 1920 needs at least 7680 bytes per row, and at height 1080 the buffer must
    // hold at least 8294400 bytes.
    const std::int64_t minStride = std::int64_t(token.width) * 4;
    if (token.bytesPerLine < minStride)
        return false;
    return std::int64_t(token.data.size()) >= std::int64_t(token.bytesPerLine) * token.height;
}

FrameTokenPtr pictureCopy(const FrameTokenPtr& frame, std::int64_t ptsUs, std::int64_t dueNs)
{
    if (!frame)
        return frame;
    // The copy takes every field of the original, including its data, and then gets its own id and
    // times.
    auto* copy = new FrameToken(*frame);
    copy->pictureId = newPictureId();
    copy->replacesPictureId = 0;
    copy->ptsUs = ptsUs;
    copy->dueNs = dueNs;
    // The deleter releases the copy, and with it its share of the buffer,
    // before the captured original goes back to its pool.
    return FrameTokenPtr(copy, [original = frame](FrameToken* token) { delete token; });
}

void scaleFrameNearest(const FrameToken& from, FrameToken& to)
{
    // A source column depends only on x, so the map is built once per call rather than once per
    // row.
    std::vector<std::int32_t> columns(std::size_t(to.width));
    for (std::int32_t x = 0; x < to.width; ++x)
        columns[std::size_t(x)] = picturefit::nearestSource(x, to.width, from.width);
    const char* const source = from.data.constData();
    char* const target = to.data.data();
    for (std::int32_t y = 0; y < to.height; ++y) {
        // Each target row reads the source row under its centre, stepping by the source's own
        // bytesPerLine.
        const char* const in = source + std::int64_t(picturefit::nearestSource(y, to.height, from.height)) * from.bytesPerLine;
        char* const out = target + std::int64_t(y) * to.bytesPerLine;
        for (std::int32_t x = 0; x < to.width; ++x)
            std::memcpy(out + std::int64_t(x) * 4, in + std::int64_t(columns[std::size_t(x)]) * 4, 4);
    }
}

void registerFrameTokenMetaType()
{
    qRegisterMetaType<FrameTokenPtr>("FrameTokenPtr");
}
