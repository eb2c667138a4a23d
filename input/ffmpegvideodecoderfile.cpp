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

} // namespace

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
    const std::int64_t t = frameTimeUs(frame, s.videoStream) + s.passOffsetUs;
    s.pass.pictureArrives(t);
    if (s.pass.justAnchored()) {
        // From here on the sound is heard by this picture's clock.
        std::lock_guard lock(audioMutex);
        pictureClock = s.pass.timeline();
    }
    if (s.audio.context) {
        if (!s.pass.late()) {
            readAheadWhileWaiting(s, s.pass.dueInUs() + FilePass::kSoundLeadUs);
        } else {
            // Pictures behind their time must not starve the sound: audio
            // is read on ahead of them, and the pictures jump to a key frame
            // read ahead to catch up instead of the sound stopping.
            readAheadWhileWaiting(s, FilePass::kLateSoundLeadUs);
            if (s.inputEnded)
                passOverPassEndIfLate(s);
            if (const std::int64_t bound = s.pass.jumpBoundUs(s.heldBack.size(), s.heldBackLimit);
                bound != FilePass::kNone)
                skipHeldBackToKeyFrame(s, bound);
        }
    }
    const std::int64_t waitUs = s.pass.waitUs();
    const std::int64_t untilUs = clock->nowUs() + waitUs;
    // A late picture is passed over (the time its hand-over takes goes to
    // catching up), unless the decoder is slower than real time. One that
    // is shown is converted before its wait, not after it: from its due
    // time to its output slot it then only has to be composed, however
    // long a busy machine keeps the conversion's threads waiting.
    FrameTokenPtr picture;
    if (s.pass.shows())
        picture = convertPicture(frame, s.software.get(), s.videoStream, s.scaler, s.conversionBands.get(), pool,
                                 effectiveOutputSize(), this, true, s.pass.handOutUs() * 1000);
    for (std::int64_t nowUs = clock->nowUs(); nowUs < untilUs && !stopRequested && !seekRequested;
         nowUs = clock->nowUs())
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(untilUs - nowUs, kPacingStepUs)));
    if (stopRequested) {
        av_frame_unref(frame);
        return false;
    }
    if (picture)
        deliverFrame(std::move(picture));
    s.pass.pictureDone();
    av_frame_unref(frame);
    return true;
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
