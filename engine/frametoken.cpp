#include "engine/frametoken.h"

bool isValidFrameToken(const FrameToken& token)
{
    if (token.pixelFormat != FrameToken::kRgba8888 || token.width <= 0 || token.height <= 0)
        return false;
    const std::int64_t minStride = std::int64_t(token.width) * 4;
    if (token.bytesPerLine < minStride)
        return false;
    return std::int64_t(token.data.size()) >= std::int64_t(token.bytesPerLine) * token.height;
}

FrameTokenPtr restampedFrame(const FrameTokenPtr& frame, std::int64_t ptsUs)
{
    if (!frame || frame->ptsUs == ptsUs)
        return frame;
    auto* copy = new FrameToken(*frame);
    copy->ptsUs = ptsUs;
    // The deleter releases the copy, and with it its share of the buffer,
    // before the captured original goes back to its pool.
    return FrameTokenPtr(copy, [original = frame](FrameToken* token) { delete token; });
}

void registerFrameTokenMetaType()
{
    qRegisterMetaType<FrameTokenPtr>("FrameTokenPtr");
}
