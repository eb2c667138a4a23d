// The decoder's passes through a file: each picture paced to its time,
// late ones shown or passed over, the pictures read ahead jumped over to a
// key frame to catch up with the sound, and a loop's seam. FilePass takes
// the decisions; this file does what they say to the session.

#include "input/ffmpegvideodecoder.h"

#include "input/decodersession.h"
#include "input/filepass.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

using namespace decodersession;

namespace {

constexpr int kEndedTurnMs = 20;
// A wait for a picture's time looks at the stop and seek requests this often.
constexpr std::int64_t kPacingStepUs = 10000;

int frameThreads(const AVCodecContext* video) { return video ? std::max(1, video->thread_count) : 1; }

// Whether a video packet starts a coded sequence of its own: an H.264 IDR
// picture, an HEVC IDR or BLA picture, or any picture of an intra-only
// codec. Given after the pictures of another pass, such a picture is
// decoded as in a stream cut together: the decoder gives every picture
// before it first and none refers back. An HEVC CRA picture starting the
// file is not: its leading pictures, passed over at the file's start,
// would be decoded against the other pass's.
bool startsCodedSequence(const AVCodecParameters& codec, const AVPacket& packet)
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

} // namespace

int FFmpegVideoDecoder::readFilePacket(Session& s, AVPacket* out)
{
    int r = av_read_frame(s.input.get(), out);
    if (r == AVERROR_EOF && looping && playing && !stopRequested && runOnIntoNextPass(s))
        r = av_read_frame(s.input.get(), out);
    if (r < 0 || out->stream_index != s.videoIndex || !s.videoStream)
        return r;
    if (std::exchange(s.checkPassStart, false))
        s.fileStartsAnew = startsCodedSequence(*s.videoStream->codecpar, *out);
    if (const std::int64_t offsetTs = s.videoPasses.back().offsetTs; offsetTs != 0) {
        if (out->pts != AV_NOPTS_VALUE)
            out->pts += offsetTs;
        if (out->dts != AV_NOPTS_VALUE)
            out->dts += offsetTs;
    }
    if (const std::int64_t atUs = s.timelineUs(*out); atUs != kNoPts)
        s.passLastPictureUs = s.passLastPictureUs == kNoPts ? atUs : std::max(s.passLastPictureUs, atUs);
    return r;
}

bool FFmpegVideoDecoder::runOnIntoNextPass(Session& s)
{
    // Draining the decoder at every seam and starting it over empties its
    // frame threads: the picture then holds for as long as they take to
    // fill again, and the pictures after it are late. Where the file starts
    // a coded sequence of its own, the next pass is read on from the
    // input's end instead, its packets moved onto their place on the
    // timeline, and the decoder gives the pictures of both passes in turn.
    // The pictures and sound read ahead of the ones playing go on into the
    // next pass as they do within one.
    if (!s.fileStartsAnew.value_or(false) || s.pass.passedOverToUs() != FilePass::kNone || !s.videoStream
        || s.passLastPictureUs == kNoPts)
        return false;
    const std::int64_t nextUs = s.pass.runOnIntoNextPass(s.passLastPictureUs);
    if (nextUs == FilePacer::kNoTimeline || !seekInput(s, 0, true))
        return false;
    // The sound of this pass is all read: it ends where the next pass's
    // first picture is due, and the next pass's starts there.
    if (s.audio.context) {
        drainAudioDecoder(s.audio);
        endSoundPassAt(nextUs);
    }
    s.audio.dropResampler();
    const std::int64_t startTs = s.videoStream->start_time != AV_NOPTS_VALUE ? s.videoStream->start_time : 0;
    s.runOnIntoPass(nextUs - av_rescale_q(startTs, s.videoStream->time_base, AVRational{1, 1000000}), startTs);
    s.passLastPictureUs = kNoPts;
    s.audio.startsAtUs = nextUs;
    return true;
}

// The end of the file: start again when looping, otherwise report the end
// once and idle until told otherwise.
void FFmpegVideoDecoder::finishPlaythrough(Session& s)
{
    // The decoder still holds the last pictures: show them first, unless
    // the pass's end is being passed over for its sound's sake.
    if (s.pass.passedOverToUs() == FilePass::kNone)
        drainVideoDecoder(s);
    if (stopRequested || !playing)
        return;
    if (looping) {
        endedOnce = false;
        startNextPass(s);
        return;
    }
    bool expected = false;
    if (endedOnce.compare_exchange_strong(expected, true)) {
        playing = false;
        postPlaybackEnded();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kEndedTurnMs));
}

void FFmpegVideoDecoder::startNextPass(Session& s)
{
    const std::int64_t nextUs = s.pass.startNextPass();
    if (nextUs == FilePacer::kNoTimeline) {
        // Nothing of this pass was paced: the next one starts as a seek does.
        seekTo(s, 0);
        restartPacing(s);
        return;
    }
    // The clip goes on from its start along the same timeline: its first
    // picture one interval after the last, its sound from this pass's last
    // sample on (not faded in again), cut or filled to where the pictures
    // of the next pass begin.
    if (s.audio.context) {
        drainAudioDecoder(s.audio);
        endSoundPassAt(nextUs);
    }
    const std::int64_t startUs = s.videoStream && s.videoStream->start_time != AV_NOPTS_VALUE
        ? av_rescale_q(s.videoStream->start_time, s.videoStream->time_base, AVRational{1, 1000000})
        : 0;
    s.setPassOffset(nextUs - startUs);
    seekTo(s, 0, true);
    s.audio.startsAtUs = nextUs;
    // The next pass's first sound is read before its first picture is
    // decoded, so the sound runs on while the decoder starts over: its
    // frame threads give the first picture only once each has one, which
    // for a decoder near real time takes as long as that many pictures.
    if (s.audio.context)
        readAheadWhileWaiting(s, s.pass.seamSoundLeadUs(nextUs, frameThreads(s.video.get())));
}

bool FFmpegVideoDecoder::receiveFilePictures(Session& s)
{
    while (avcodec_receive_frame(s.video.get(), s.decoded.get()) == 0) {
        if (const std::int64_t extraUs = extraDecodeUs.load(std::memory_order_relaxed); extraUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(extraUs));
        if (!showFilePicture(s))
            return false;
    }
    return true;
}

bool FFmpegVideoDecoder::showFilePicture(Session& s)
{
    AVFrame* frame = s.decoded.get();
    if (stopRequested || !playing) {
        av_frame_unref(frame);
        return false;
    }
    // The picture goes out stamped with its time in the file, and is paced
    // by its time on the timeline.
    const Session::VideoPass& pass = s.passOfPicture(frame->best_effort_timestamp);
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        frame->best_effort_timestamp -= pass.offsetTs;
    const std::int64_t t = frameTimeUs(frame, s.videoStream) + pass.offsetUs;
    // The picture that starts the timeline is made ready to hand out first,
    // and the timeline (the sound's too) starts once it is: the first
    // conversion (its scaler and buffers made) takes long for a large clip,
    // and the frame threads, still filling, decode on meanwhile; counted on
    // the timeline, that time made the pictures after it late.
    FrameTokenPtr ready;
    QSize readySize;
    if (s.pass.startsTimeline()) {
        readySize = effectiveOutputSize();
        ready = convertPicture(frame, s.software.get(), s.videoStream, s.scaler, s.conversionBands.get(), pool,
                               readySize, this, true);
    }
    s.pass.pictureArrives(t);
    if (s.pass.justAnchored()) {
        // From here on the sound is heard by this picture's clock.
        std::lock_guard lock(audioMutex);
        pictureClock = s.pass.timeline();
    }
    if (s.audio.context) {
        if (!s.pass.late()) {
            readAheadWhileWaiting(s, s.pass.dueInUs() + s.pass.soundLeadUs());
        } else {
            // Pictures behind their time must not starve the sound: audio
            // is read on ahead of them, and the pictures jump to a key frame
            // read ahead to catch up instead of the sound stopping.
            readAheadWhileWaiting(s, std::max(FilePass::kLateSoundLeadUs, s.pass.soundLeadUs()));
            if (s.inputEnded)
                passOverPassEndIfLate(s);
            if (const std::int64_t bound = s.pass.jumpBoundUs(s.heldBack.size(), s.heldBackLimit);
                bound != FilePass::kNone)
                skipHeldBackToKeyFrame(s, bound);
        }
    }
    const std::int64_t waitUs = s.pass.waitUs();
    // The wait ends at the picture's time, however long its conversion takes.
    const std::int64_t untilUs = clock->nowUs() + waitUs;
    // Takes effect from the next packet sent.
    s.video->skip_frame = s.pass.leavesOutUnreferenced() ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    // A late picture is passed over (the time its hand-over takes goes to
    // catching up), unless the decoder is slower than real time.
    const bool shows = s.pass.shows();
    const std::int64_t dueNs = s.pass.handOutUs() * 1000;
    // A picture that waits for its time is converted first: it is then
    // handed out at its time, and the program, which has an interval or
    // two from then to take it, does not also wait for its conversion.
    if (ready) {
        ready->dueNs = dueNs;
    } else if (shows && waitUs > 0) {
        readySize = effectiveOutputSize();
        ready = convertPicture(frame, s.software.get(), s.videoStream, s.scaler, s.conversionBands.get(), pool,
                               readySize, this, true, dueNs);
    }
    if (waitUs > 0) {
        for (std::int64_t nowUs = clock->nowUs(); nowUs < untilUs && !stopRequested && !seekRequested;
             nowUs = clock->nowUs()) {
            showAgainIfResized(s);
            std::this_thread::sleep_for(std::chrono::microseconds(std::min(untilUs - nowUs, kPacingStepUs)));
        }
        if (stopRequested) {
            av_frame_unref(frame);
            return false;
        }
    }
    if (shows) {
        const QSize target = effectiveOutputSize();
        std::uint64_t id = 0;
        if (ready && readySize == target) {
            id = ready->pictureId;
            deliverFrame(std::move(ready));
        } else {
            // Not converted yet (it did not wait), or the channel was
            // resized while it waited.
            ready.reset();
            id = convertAndDeliver(frame, s.software.get(), s.videoStream, s.scaler, s.conversionBands.get(), pool,
                                   target, this, true, dueNs);
        }
        if (id) {
            // A picture in a device's memory is kept as its system copy.
            av_frame_unref(s.shown.get());
            if (av_frame_ref(s.shown.get(), frame->hw_frames_ctx ? s.software.get() : frame) == 0) {
                s.shownSize = target;
                s.shownDueNs = dueNs;
                s.shownPictureId = id;
            }
        }
    }
    s.pass.pictureDone();
    av_frame_unref(frame);
    return true;
}

void FFmpegVideoDecoder::showAgainIfResized(Session& s)
{
    if (!s.shown || !s.shown->buf[0])
        return;
    const QSize target = effectiveOutputSize();
    if (target == s.shownSize)
        return;
    // At its own due time: the program takes it in the next slot, as the
    // picture the channel shows at the cut, rather than repeating the old
    // source's last one until the channel's next picture is due. It stands
    // for the same picture at the old size: composed from that one already,
    // the program takes it in that one's place.
    s.shownSize = target;
    if (const std::uint64_t id = convertAndDeliver(s.shown.get(), s.software.get(), s.videoStream, s.scaler,
                                                   s.conversionBands.get(), pool, target, this, true, s.shownDueNs,
                                                   s.shownPictureId))
        s.shownPictureId = id;
}

void FFmpegVideoDecoder::readAheadWhileWaiting(Session& s, std::int64_t waitUs)
{
    // Keeps the audio queue fed while a picture waits for its time. Reads
    // only from the input (never the held-back packets), and only until the
    // queued audio covers the wait or the held-back limit is reached.
    const std::int64_t wantedFrames = waitUs * kOutputSampleRate / 1000000;
    while (!stopRequested && playing && s.heldBack.size() < s.heldBackLimit && queuedAudioFrames() < wantedFrames) {
        av::PacketPtr packet(av_packet_alloc());
        if (!packet)
            return;
        if (const int r = readInputPacket(s, packet.get()); r < 0) {
            s.inputEnded = r == AVERROR_EOF;
            return;
        }
        if (packet->stream_index == s.audioIndex)
            decodeAudioPacket(s.audio, packet.get());
        else if (packet->stream_index == s.videoIndex)
            s.heldBack.push_back(std::move(packet));
    }
}

void FFmpegVideoDecoder::passOverPassEndIfLate(Session& s)
{
    // The decoder's frame threads hold pictures of their own: those are
    // owed too, and one more for the seam itself.
    std::int64_t lastUs = s.lastVideoPacketUs == kNoPts ? FilePass::kNone : s.lastVideoPacketUs;
    for (const av::PacketPtr& p : s.heldBack) {
        const std::int64_t atUs = s.timelineUs(*p);
        if (atUs != kNoPts)
            lastUs = lastUs == FilePass::kNone ? atUs : std::max(lastUs, atUs);
    }
    const std::int64_t soundUs = queuedAudioFrames() * 1000000 / kOutputSampleRate;
    if (s.pass.passOverPassEnd(s.heldBack.size(), frameThreads(s.video.get()), soundUs, lastUs))
        s.heldBack.clear();
}

void FFmpegVideoDecoder::skipHeldBackToKeyFrame(Session& s, std::int64_t notAfterUs)
{
    std::vector<FilePass::HeldPicture> held;
    held.reserve(s.heldBack.size());
    for (const av::PacketPtr& p : s.heldBack) {
        const std::int64_t atUs = s.timelineUs(*p);
        held.push_back({atUs == kNoPts ? FilePass::kNone : atUs, (p->flags & AV_PKT_FLAG_KEY) != 0});
    }
    const std::size_t jumped = FilePass::picturesJumpedOver(held, notAfterUs);
    s.heldBack.erase(s.heldBack.begin(), s.heldBack.begin() + std::ptrdiff_t(jumped));
}
