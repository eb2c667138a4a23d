#pragma once

// The decode thread's state for one open source, shared by the files of
// FFmpegVideoDecoder (the loop, the source opening, the audio path). Not
// for use outside the decoder.

#include "avglue/avptr.h"
#include "engine/bandworkers.h"
#include "input/ffmpegvideodecoder.h"
#include "input/filepass.h"
#include "net/sockstcprelay.h"

#include <QSize>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace decodersession {

constexpr std::size_t kLiveHeldBackLimit = 8;
constexpr std::size_t kFileHeldBackLimit = 200;

// A camera or microphone that FFmpeg could not open (error: FFmpeg's code),
// with the reason told in a device's terms.
MediaFailure deviceOpenFailure(const QString& source, int error, const QString& step);

// What the interrupt callback of an input reads.
struct InterruptFlags {
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* readerStop = nullptr; // may be null
};

// One interrupt callback per input, installed before the open and never
// swapped: it answers "abort" once the decoder stops or the reader is told
// to end, so no open, probe or read outlives a stop request by much.
inline int interruptRequested(void* opaque)
{
    const auto* flags = static_cast<const InterruptFlags*>(opaque);
    return (flags->stop->load() || (flags->readerStop && flags->readerStop->load())) ? 1 : 0;
}

// A picture's or sound frame's time in microseconds; 0 without one.
inline std::int64_t frameTimeUs(const AVFrame* frame, const AVStream* stream)
{
    if (!stream || frame->best_effort_timestamp == AV_NOPTS_VALUE)
        return 0;
    return av_rescale_q(frame->best_effort_timestamp, stream->time_base, AVRational{1, 1000000});
}

} // namespace decodersession

// Everything the decode thread holds for one open source. Members are
// declared so that they go in the right order: the reader thread first (it
// reads the input), then decoders and frames, then the input, then the flags
// its interrupt callback reads.
struct FFmpegVideoDecoder::AudioDecodeState {
    av::CodecContextPtr context;
    AVStream* stream = nullptr; // owned by the input
    av::FramePtr frame;
    av::SwrPtr resampler;
    // Parameters the resampler was built for.
    int inRate = 0;
    AVSampleFormat inFormat = AV_SAMPLE_FMT_NONE;
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    std::vector<std::uint8_t> sampleBuffer;
    std::vector<float> floatBuffer;
    // Added to the media times of the sound decoded: a loop's later passes
    // go on along the timeline of the first (the pictures' offset).
    std::int64_t mediaOffsetUs = 0;
    // Sound before this media time is dropped, up to the first sample at or
    // after it (a loop's next pass starts there); kNoPts: none.
    std::int64_t startsAtUs = AV_NOPTS_VALUE;

    AudioDecodeState() { av_channel_layout_default(&outLayout, 2); }
    ~AudioDecodeState()
    {
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
    }
    AudioDecodeState(const AudioDecodeState&) = delete;
    AudioDecodeState& operator=(const AudioDecodeState&) = delete;

    void dropResampler()
    {
        resampler.reset();
        inRate = 0;
    }
    // Rebuilds the resampler when the frame's rate, format or layout differ
    // from what it was built for; false when none can be built.
    bool fitResampler(const AVFrame& frame);
};

struct FFmpegVideoDecoder::Session {
    explicit Session(FFmpegVideoDecoder* d) : decoder(d), pass(*d->clock) {}
    ~Session()
    {
        stopReader();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void stopReader()
    {
        if (!reader.joinable())
            return;
        {
            std::lock_guard lock(readerMutex);
            readerStop = true; // also makes the interrupt callback abandon a blocked read
        }
        readerCondition.notify_all();
        reader.join();
        std::lock_guard lock(readerMutex);
        readerQueue.clear();
        readerBytes = 0;
    }

    FFmpegVideoDecoder* const decoder;
    // Read by the interrupt callback on any thread that is inside FFmpeg.
    std::atomic<bool> readerStop{false};
    const decodersession::InterruptFlags interruptFlags{&decoder->stopRequested, &readerStop};

    QString source;     // as received
    QString microphone; // "audioSource" value
    QString openString; // without "audioSource"
    // Opened again after a loss: a failed open is not told (the loss is).
    bool reopening = false;
    MediaFailure reopenFailure; // why the last such open failed
    // A live network source whose connection ended or failed: it is opened
    // again instead of ending.
    bool lost = false;
    bool live = false;
    bool isDshow = false;
    std::size_t heldBackLimit = decodersession::kFileHeldBackLimit;

    // The SOCKS relay of a bridged input, declared before the input so that
    // it stops after the input is closed.
    std::unique_ptr<SocksTcpRelay> relay;
    av::InputPtr input;

    int videoIndex = -1;
    AVStream* videoStream = nullptr; // owned by the input
    av::BufferRefPtr hwDevice;
    AVPixelFormat hwPixelFormat = AV_PIX_FMT_NONE; // the video context's opaque points here
    av::CodecContextPtr video;
    int audioIndex = -1;
    AudioDecodeState audio;

    av::FramePtr decoded;
    av::FramePtr newest;
    av::FramePtr software;
    // A file's last picture handed out, in system memory, the size it was
    // converted at and the time it was due: when the channel's size changes
    // (it is cut to the program, or taken off it) while the next picture
    // waits for its time, this one goes out again at the new size at once.
    av::FramePtr shown;
    QSize shownSize;
    std::int64_t shownDueNs = 0;
    std::uint64_t shownPictureId = 0; // what it was handed out as last

    av::PacketPtr packet;
    av::SwsPtr scaler; // cached between pictures
    // Share the RGBA conversion of a picture with the decode thread; sized
    // when the video decoder opens.
    std::unique_ptr<BandWorkers> conversionBands;

    std::deque<av::PacketPtr> heldBack; // video packets read ahead while waiting
    // The input's end was read while pictures waited: what is held back is
    // the rest of the pass. Cleared by a seek.
    bool inputEnded = false;
    // The time on the pass's timeline of the newest picture given to the
    // decoder (a file's); AV_NOPTS_VALUE before one.
    std::int64_t lastVideoPacketUs = AV_NOPTS_VALUE;
    FilePass pass; // a file's pacing and late pictures
    // Added to the media times of the pass being read, for its pacing and
    // its sound (audio.mediaOffsetUs): a loop's later passes go on along
    // the first one's timeline. 0 from a seek on. A file's video packets
    // are read with it added (in the stream's time base), so that when the
    // decoder runs on from one pass into the next, the pictures of each
    // come out on its own pass's time.
    std::int64_t passOffsetUs = 0;
    // A pass whose pictures may still come out of the video decoder: from
    // fromTs (the stream's time base, offset added) on, offsetTs was added
    // to its packets: offsetUs as the stream's time base puts it.
    struct VideoPass {
        std::int64_t fromTs = INT64_MIN;
        std::int64_t offsetTs = 0;
        std::int64_t offsetUs = 0;
    };
    // Oldest first; one after a flush of the decoder, more while it runs on
    // from one pass into the next.
    std::deque<VideoPass> videoPasses{VideoPass{}};
    // The newest time on the timeline among the video packets of this pass
    // read (its last picture, once the input's end is read); AV_NOPTS_VALUE
    // before one.
    std::int64_t passLastPictureUs = AV_NOPTS_VALUE;
    // Whether the file's first video packet starts a coded sequence of its
    // own (an IDR picture), after which the decoder gives every picture
    // before it first: a loop's seam then runs the decoder on into the
    // next pass. Unknown until that packet is read; checkPassStart: the next
    // video packet read is it.
    std::optional<bool> fileStartsAnew;
    bool checkPassStart = false;

    // The decoder is flushed: its next pictures are of the pass with this offset.
    void setPassOffset(std::int64_t us)
    {
        passOffsetUs = us;
        audio.mediaOffsetUs = us;
        videoPasses.assign(1, VideoPass{INT64_MIN, offsetTs(us), us});
    }
    // The decoder runs on into a pass with this offset, whose first picture
    // is at startTs (the stream's time base) in the file.
    void runOnIntoPass(std::int64_t us, std::int64_t startTs)
    {
        passOffsetUs = us;
        audio.mediaOffsetUs = us;
        const std::int64_t ts = offsetTs(us);
        videoPasses.push_back(VideoPass{startTs + ts, ts, us});
        // A clip shorter than the decoder's pictures in flight is the most
        // this keeps passes for.
        constexpr std::size_t kMostPasses = 64;
        while (videoPasses.size() > kMostPasses)
            videoPasses.pop_front();
    }
    std::int64_t offsetTs(std::int64_t us) const
    {
        return videoStream ? av_rescale_q(us, AVRational{1, 1000000}, videoStream->time_base) : 0;
    }
    // The pass of the picture stamped ts (the stream's time base, offset
    // added); forgets the passes before it, whose pictures all came first.
    const VideoPass& passOfPicture(std::int64_t ts)
    {
        while (videoPasses.size() > 1 && ts != AV_NOPTS_VALUE && ts >= videoPasses[1].fromTs)
            videoPasses.pop_front();
        return videoPasses.front();
    }
    // A file's video packet's time on the timeline (read with its pass's
    // offset); AV_NOPTS_VALUE when it has none.
    std::int64_t timelineUs(const AVPacket& p) const
    {
        if (p.pts == AV_NOPTS_VALUE || !videoStream)
            return AV_NOPTS_VALUE;
        return av_rescale_q(p.pts, videoStream->time_base, AVRational{1, 1000000});
    }

    // Packet reader of live cameras. readerQueue and readerBytes are guarded
    // by readerMutex.
    bool readerUsed = false;
    std::mutex readerMutex;
    std::condition_variable readerCondition;
    std::deque<av::PacketPtr> readerQueue;
    std::uint64_t readerBytes = 0;
    std::thread reader;
};
