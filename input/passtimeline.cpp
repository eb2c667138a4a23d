#include "input/passtimeline.h"

#include "input/mediatime.h"

#include <algorithm>
#include <utility>

void PassTimeline::setPassOffset(std::int64_t us)
{
    offsetUs = us;
    videoPasses.assign(1, VideoPass{INT64_MIN, offsetTs(us), us});
}

void PassTimeline::runOnIntoPass(std::int64_t us, std::int64_t startTs)
{
    offsetUs = us;
    const std::int64_t ts = offsetTs(us);
    videoPasses.push_back(VideoPass{startTs + ts, ts, us});
    // A clip shorter than the decoder's pictures in flight is the most
    // this keeps passes for.
    constexpr std::size_t kMostPasses = 64;
    while (videoPasses.size() > kMostPasses)
        videoPasses.pop_front();
}

std::int64_t PassTimeline::offsetTs(std::int64_t us) const
{
    return stream ? mediatime::streamTimeFromUs(us, stream->time_base) : 0;
}

const PassTimeline::VideoPass& PassTimeline::passOfPicture(std::int64_t ts)
{
    while (videoPasses.size() > 1 && ts != AV_NOPTS_VALUE && ts >= videoPasses[1].fromTs)
        videoPasses.pop_front();
    return videoPasses.front();
}

std::int64_t PassTimeline::timelineUs(const AVPacket& packet) const
{
    if (packet.pts == AV_NOPTS_VALUE || !stream)
        return kNoTime;
    return mediatime::usFromStreamTime(packet.pts, stream->time_base);
}

void PassTimeline::placePacket(AVPacket& packet)
{
    if (!stream)
        return;
    if (std::exchange(checkPassStart, false))
        startsAnew = startsCodedSequence(*stream->codecpar, packet);
    if (const std::int64_t ts = videoPasses.back().offsetTs; ts != 0) {
        if (packet.pts != AV_NOPTS_VALUE)
            packet.pts += ts;
        if (packet.dts != AV_NOPTS_VALUE)
            packet.dts += ts;
    }
    if (const std::int64_t atUs = timelineUs(packet); atUs != kNoTime)
        lastPictureUs = lastPictureUs == kNoTime ? atUs : std::max(lastPictureUs, atUs);
}

// Given after the pictures of another pass, such a picture is
// decoded as in a stream cut together: the decoder gives every picture
// before it first and none refers back. An HEVC CRA picture starting the
// file is not: its leading pictures, passed over at the file's start,
// would be decoded against the other pass's.
bool PassTimeline::startsCodedSequence(const AVCodecParameters& codec, const AVPacket& packet)
{
    if (const AVCodecDescriptor* d = avcodec_descriptor_get(codec.codec_id); d && (d->props & AV_CODEC_PROP_INTRA_ONLY))
        return true;
    const bool hevc = codec.codec_id == AV_CODEC_ID_HEVC;
    if (!hevc && codec.codec_id != AV_CODEC_ID_H264)
        return false;
    // Its first picture's slice: NAL units length-prefixed as the
    // extradata's configuration record says, else after start codes.
    const std::uint8_t* extra = codec.extradata;
    int lengthSize = 0;
    if (extra && codec.extradata_size > 0 && extra[0] == 1)
        lengthSize = hevc ? (codec.extradata_size > 21 ? (extra[21] & 3) + 1 : 0)
                          : (codec.extradata_size > 4 ? (extra[4] & 3) + 1 : 0);
    const std::uint8_t* p = packet.data;
    const std::uint8_t* const end = packet.data + packet.size;
    while (p && p < end) {
        const std::uint8_t* nal = nullptr;
        const std::uint8_t* next = end;
        if (lengthSize > 0) {
            if (end - p < lengthSize)
                return false;
            std::size_t size = 0;
            for (int i = 0; i < lengthSize; ++i)
                size = (size << 8) | p[i];
            nal = p + lengthSize;
            if (size > std::size_t(end - nal))
                return false;
            next = nal + size;
        } else {
            const std::uint8_t* q = p;
            while (q + 3 <= end && !(q[0] == 0 && q[1] == 0 && q[2] == 1))
                ++q;
            if (q + 3 > end)
                return false;
            nal = q + 3;
            next = nal;
            while (next + 3 <= end && !(next[0] == 0 && next[1] == 0 && next[2] == 1))
                ++next;
            if (next + 3 > end)
                next = end;
        }
        if (nal < next) {
            if (hevc) {
                const int type = (nal[0] >> 1) & 0x3f;
                if (type < 32) // the first slice
                    return type >= 16 && type <= 20;
            } else {
                const int type = nal[0] & 0x1f;
                if (type >= 1 && type <= 5)
                    return type == 5;
            }
        }
        p = next;
    }
    return false;
}
