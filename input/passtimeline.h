#pragma once

#include <cstdint>
#include <deque>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// A file's video packets placed on the timeline of its passes: a loop's
// later passes go on along the first one's timeline, each pass's packets
// read with its offset added (in the stream's time base), so that when the
// decoder runs on from one pass into the next, the pictures of each come
// out on its own pass's time. Also whether the file's first picture starts
// a coded sequence of its own, after which the decoder can run on into the
// next pass without being drained.
//
// Threads: the decode thread alone.
class PassTimeline {
public:
    static constexpr std::int64_t kNoTime = AV_NOPTS_VALUE;

    // A pass whose pictures may still come out of the video decoder: from
    // fromTs (the stream's time base, offset added) on, offsetTs was added
    // to its packets: offsetUs as the stream's time base puts it.
    struct VideoPass {
        std::int64_t fromTs = INT64_MIN;
        std::int64_t offsetTs = 0;
        std::int64_t offsetUs = 0;
    };

    // The file's video stream (owned by its input), before the first packet.
    void setStream(const AVStream* videoStream) { stream = videoStream; }

    // Added to the media times of the pass being read, for its pacing and
    // its sound: 0 from a seek on.
    std::int64_t passOffsetUs() const { return offsetUs; }
    // The decoder is flushed: its next pictures are of the pass with this
    // offset.
    void setPassOffset(std::int64_t us);
    // The decoder runs on into a pass with this offset, whose first picture
    // is at startTs (the stream's time base) in the file.
    void runOnIntoPass(std::int64_t us, std::int64_t startTs);
    // The pass of the picture stamped ts (the stream's time base, offset
    // added); forgets the passes before it, whose pictures all came first.
    const VideoPass& passOfPicture(std::int64_t ts);

    // A video packet just read from the file: moved onto the timeline by
    // its pass's offset, and the newest time of the pass kept.
    void placePacket(AVPacket& packet);
    // A file's video packet's time on the timeline (read with its pass's
    // offset); kNoTime when it has none.
    std::int64_t timelineUs(const AVPacket& packet) const;
    // The newest time on the timeline among the video packets of this pass
    // read (its last picture, once the input's end is read); kNoTime before
    // one, and after forgetPassEnd().
    std::int64_t passLastPictureUs() const { return lastPictureUs; }
    void forgetPassEnd() { lastPictureUs = kNoTime; }

    // Whether the next video packet read is the file's first (an open, a
    // seek to its start).
    void setNextPacketFirst(bool first) { checkPassStart = first; }
    // Whether the file's first video packet starts a coded sequence of its
    // own (an IDR picture), after which the decoder gives every picture
    // before it first: a loop's seam then runs the decoder on into the next
    // pass. False until that packet is read.
    bool fileStartsAnew() const { return startsAnew.value_or(false); }

    // Whether a video packet starts a coded sequence of its own: an H.264
    // IDR picture, an HEVC IDR or BLA picture, or any picture of an
    // intra-only codec.
    static bool startsCodedSequence(const AVCodecParameters& codec, const AVPacket& packet);

private:
    std::int64_t offsetTs(std::int64_t us) const;

    const AVStream* stream = nullptr; // owned by the input
    std::int64_t offsetUs = 0;
    // Oldest first; one after a flush of the decoder, more while it runs on
    // from one pass into the next.
    std::deque<VideoPass> videoPasses{VideoPass{}};
    std::int64_t lastPictureUs = kNoTime;
    std::optional<bool> startsAnew;
    bool checkPassStart = false;
};
