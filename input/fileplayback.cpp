#include "input/fileplayback.h"

#include "input/mediatime.h"
#include "input/pictureoutlet.h"
#include "input/playbackrequest.h"
#include "input/soundqueue.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

using mediatime::usFromStreamTime;

namespace {

constexpr auto kPausedTurn = std::chrono::milliseconds(25);
constexpr auto kEndedTurn = std::chrono::milliseconds(20);
constexpr auto kReadRetryWait = std::chrono::milliseconds(1);
// A wait for a picture's time looks at the stop and seek requests this often.
constexpr std::int64_t kPacingStepUs = 10000;
// A loop's seam that goes back by the sound lands this far before the
// file's start (see seekInput).
constexpr std::int64_t kSoundSeekLeadMs = 1000;
constexpr int kSoundRate = SoundQueue::kOutputSampleRate;

int frameThreads(const AVCodecContext* video) { return video ? std::max(1, video->thread_count) : 1; }

} // namespace

FilePlayback::FilePlayback(const SourceContext& lent, std::unique_ptr<SourceSession> opened)
    : context(lent), session(std::move(opened)), pass(lent.clock), shown(av_frame_alloc())
{
    timeline.setStream(session->videoStream);
}

FilePlayback::~FilePlayback() = default;

void FilePlayback::run()
{
    PlaybackRequest& request = context.request;
    if (!shown) {
        context.decodeError(QStringLiteral("alloc frame/packet failed"));
        return;
    }
    context.sound.followPictures(true);
    pass.setSoundFollows(session->sound.isOpen());
    restartPacing();
    // The first video packet of a file just opened is its first.
    timeline.setNextPacketFirst(true);

    AVPacket* packet = session->packet.get();
    while (!request.stopRequested) {
        if (request.flushAudioRequested.exchange(false))
            context.sound.clear(false);

        if (!request.playing) {
            showPausedPosition();
            continue;
        }

        request.lastShownMs = -1;
        if (request.seekRequested.exchange(false)) {
            seekTo(request.positionMs.load());
            restartPacing();
        }

        av_packet_unref(packet);
        const int r = readPacket(packet);
        if (r == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(kReadRetryWait);
            continue;
        }
        if (r == AVERROR_EOF) {
            finishPlaythrough();
            continue;
        }
        if (r < 0) {
            if (request.stopRequested)
                break;
            session->tellReadFailure(r);
            break;
        }

        if (session->sound.isOpen() && packet->stream_index == session->audioIndex) {
            session->sound.decode(packet);
        } else if (packet->stream_index == session->videoIndex) {
            const std::int64_t sendFromUs = context.clock.nowUs();
            if (avcodec_send_packet(session->video.get(), packet) < 0)
                continue;
            // The decoder kept this thread (decoding the picture, or with its
            // frame threads all busy), and no sound was read meanwhile.
            pass.decoderHeld(context.clock.nowUs() - sendFromUs);
            if (packet->pts != AV_NOPTS_VALUE)
                lastVideoPacketUs = timeline.timelineUs(*packet);
            receivePictures();
        }
    }
    context.sound.followPictures(false);
}

void FilePlayback::restartPacing()
{
    pass.restart();
    session->video->skip_frame = AVDISCARD_DEFAULT;
    setPassOffset(0);
    context.sound.resetPictureClock();
}

void FilePlayback::setPassOffset(std::int64_t us)
{
    timeline.setPassOffset(us);
    session->sound.setMediaOffset(us);
}

void FilePlayback::showPausedPosition()
{
    heldBack.clear();
    const qint64 position = context.request.positionMs.load();
    if (position != context.request.lastShownMs.load()) {
        seekTo(position);
        context.request.lastShownMs = position;
        restartPacing();
        session->scrub([this](AVPacket* out) { return readPacket(out); });
        context.sound.clear(false);
    }
    std::this_thread::sleep_for(kPausedTurn);
}

void FilePlayback::seekTo(qint64 positionMs, bool keepSound)
{
    heldBack.clear();
    keptPictures.clear();
    inputEnded = false;
    lastVideoPacketUs = PassTimeline::kNoTime;
    timeline.forgetPassEnd();
    // Back to the file's start, the next video packet is its first.
    timeline.setNextPacketFirst(positionMs == 0);
    context.request.shownMs = -1;
    if (seekInput(positionMs, keepSound)) {
        session->flushDecoders();
        setPassOffset(timeline.passOffsetUs());
    }
    session->sound.dropResampler();
    if (!keepSound) {
        context.sound.clear(true);
        // Not where the file stands any more: a loop's seam runs on from it.
        av_frame_unref(shown.get());
    }
}

bool FilePlayback::seekInput(qint64 positionMs, bool keepSound)
{
    const SourceSession& s = *session;
    if (!s.input || !s.videoStream)
        return false;
    const std::int64_t ts = mediatime::streamTimeFromMs(positionMs, s.videoStream->time_base);
    // A loop's seam in an MP4 or Matroska file goes back by the sound
    // to before the file's start: the demuxer then restarts every stream
    // at its first packet (the pictures at their first key picture), and
    // the sound's first frame is decoded after the encoder's priming, as
    // when the file opened. A seek by the pictures to their start lands
    // the sound on its first frame at or after the first key picture
    // (Matroska passes over the sound before it): decoded without the
    // frame before it, that frame starts from near silence.
    const AVStream* soundStream = s.sound.stream();
    const bool bySound = keepSound && s.sound.isOpen() && soundStream && s.input->iformat
        && (std::strstr(s.input->iformat->name, "mp4") != nullptr
            || std::strstr(s.input->iformat->name, "matroska") != nullptr);
    const std::int64_t soundTs =
        bySound ? mediatime::streamTimeFromMs(positionMs - kSoundSeekLeadMs, soundStream->time_base) : 0;
    return (bySound && av_seek_frame(s.input.get(), s.audioIndex, soundTs, AVSEEK_FLAG_BACKWARD) >= 0)
        || av_seek_frame(s.input.get(), s.videoIndex, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

int FilePlayback::readPacket(AVPacket* out)
{
    if (!heldBack.empty()) {
        av_packet_move_ref(out, heldBack.front().get());
        heldBack.pop_front();
        return 0;
    }
    return readFilePacket(out);
}

int FilePlayback::readFilePacket(AVPacket* out)
{
    const PlaybackRequest& request = context.request;
    int r = av_read_frame(session->input.get(), out);
    if (r == AVERROR_EOF && request.looping && request.playing && !request.stopRequested && runOnIntoNextPass())
        r = av_read_frame(session->input.get(), out);
    if (r >= 0 && out->stream_index == session->videoIndex)
        timeline.placePacket(*out);
    return r;
}

bool FilePlayback::runOnIntoNextPass()
{
    // Draining the decoder at every seam and starting it over empties its
    // frame threads: the picture then holds for as long as they take to
    // fill again, and the pictures after it are late. Where the file starts
    // a coded sequence of its own, the next pass is read on from the
    // input's end instead, its packets moved onto their place on the
    // timeline, and the decoder gives the pictures of both passes in turn.
    // The pictures and sound read ahead of the ones playing go on into the
    // next pass as they do within one.
    const AVStream* stream = session->videoStream;
    if (!timeline.fileStartsAnew() || pass.passedOverToUs() != FilePass::kNone || !stream
        || timeline.passLastPictureUs() == PassTimeline::kNoTime)
        return false;
    const std::int64_t nextUs = pass.runOnIntoNextPass(timeline.passLastPictureUs());
    if (nextUs == FilePacer::kNoTimeline || !seekInput(0, true))
        return false;
    // The sound of this pass is all read: it ends where the next pass's
    // first picture is due, and the next pass's starts there.
    SoundDecoder& sound = session->sound;
    if (sound.isOpen()) {
        sound.drain();
        context.sound.endPassAt(nextUs);
    }
    sound.dropResampler();
    const std::int64_t startTs = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    const std::int64_t offsetUs = nextUs - usFromStreamTime(startTs, stream->time_base);
    timeline.runOnIntoPass(offsetUs, startTs);
    sound.setMediaOffset(offsetUs);
    timeline.forgetPassEnd();
    sound.startAt(nextUs);
    return true;
}

void FilePlayback::finishPlaythrough()
{
    PlaybackRequest& request = context.request;
    // The decoder still holds the last pictures: show them first, unless
    // the pass's end is being passed over for its sound's sake.
    if (pass.passedOverToUs() == FilePass::kNone)
        drainVideoDecoder();
    if (request.stopRequested || !request.playing)
        return;
    if (request.looping) {
        request.endedOnce = false;
        startNextPass();
        return;
    }
    if (request.endOnce())
        context.playbackEnded();
    std::this_thread::sleep_for(kEndedTurn);
}

void FilePlayback::startNextPass()
{
    const std::int64_t nextUs = pass.startNextPass();
    if (nextUs == FilePacer::kNoTimeline) {
        // Nothing of this pass was paced: the next one starts as a seek does.
        seekTo(0);
        restartPacing();
        return;
    }
    // The clip goes on from its start along the same timeline: its first
    // picture one interval after the last, its sound from this pass's last
    // sample on (not faded in again), cut or filled to where the pictures
    // of the next pass begin.
    SoundDecoder& sound = session->sound;
    if (sound.isOpen()) {
        sound.drain();
        context.sound.endPassAt(nextUs);
    }
    const AVStream* stream = session->videoStream;
    const std::int64_t startUs = stream && stream->start_time != AV_NOPTS_VALUE
        ? usFromStreamTime(stream->start_time, stream->time_base)
        : 0;
    setPassOffset(nextUs - startUs);
    seekTo(0, true);
    sound.startAt(nextUs);
    // The next pass's first sound is read before its first picture is
    // decoded, so the sound runs on while the decoder starts over: its
    // frame threads give the first picture only once each has one, which
    // for a decoder near real time takes as long as that many pictures.
    if (sound.isOpen())
        readAheadWhileWaiting(pass.seamSoundLeadUs(nextUs, frameThreads(session->video.get())));
}

bool FilePlayback::drainVideoDecoder()
{
    if (avcodec_send_packet(session->video.get(), nullptr) < 0)
        return false;
    // A clip shorter than the decoder's frame threads hold: what was kept
    // is all there is.
    const bool complete = receivePictures() && showKeptPictures();
    // A drained decoder accepts packets again only after a flush.
    avcodec_flush_buffers(session->video.get());
    return complete;
}

bool FilePlayback::receivePictures()
{
    AVFrame* decoded = session->decoded.get();
    while (avcodec_receive_frame(session->video.get(), decoded) == 0) {
        if (const std::int64_t extraUs = context.extraDecodeUs.load(std::memory_order_relaxed); extraUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(extraUs));
        if (pass.startsTimeline()) {
            av::FramePtr kept(av_frame_alloc());
            if (!kept) {
                av_frame_unref(decoded);
                return false;
            }
            av_frame_move_ref(kept.get(), decoded);
            keptPictures.push_back(std::move(kept));
            if (keptPictures.size() >= FilePass::picturesBeforeTimeline(frameThreads(session->video.get()))
                && !showKeptPictures())
                return false;
            continue;
        }
        if (!showPicture(decoded))
            return false;
    }
    return true;
}

bool FilePlayback::showKeptPictures()
{
    while (!keptPictures.empty()) {
        const av::FramePtr frame = std::move(keptPictures.front());
        keptPictures.pop_front();
        if (!showPicture(frame.get())) {
            keptPictures.clear();
            return false;
        }
    }
    return true;
}

bool FilePlayback::showPicture(AVFrame* frame)
{
    const PlaybackRequest& request = context.request;
    PictureOutlet& outlet = context.outlet;
    if (request.stopRequested || !request.playing) {
        av_frame_unref(frame);
        return false;
    }
    // The picture goes out stamped with its time in the file, and is paced
    // by its time on the timeline.
    const PassTimeline::VideoPass& ofPass = timeline.passOfPicture(frame->best_effort_timestamp);
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        frame->best_effort_timestamp -= ofPass.offsetTs;
    const std::int64_t t = mediatime::frameTimeUs(frame, session->videoStream) + ofPass.offsetUs;
    // The picture that starts the timeline is made ready to hand out first,
    // and the timeline (the sound's too) starts once it is: the first
    // conversion (its scaler and buffers made) takes long for a large clip,
    // and the frame threads, still filling, decode on meanwhile; counted on
    // the timeline, that time made the pictures after it late.
    FrameTokenPtr ready;
    QSize readySize;
    if (pass.startsTimeline()) {
        readySize = outlet.effectiveOutputSize();
        ready = outlet.convert(frame, session->conversion, readySize, true);
    }
    pass.pictureArrives(t);
    if (pass.justAnchored())
        // From here on the sound is heard by this picture's clock.
        context.sound.setPictureClock(pass.timeline());
    if (session->sound.isOpen()) {
        if (!pass.late()) {
            readAheadWhileWaiting(pass.dueInUs() + pass.soundLeadUs());
        } else {
            // Pictures behind their time must not starve the sound: audio
            // is read on ahead of them, and the pictures jump to a key frame
            // read ahead to catch up instead of the sound stopping.
            readAheadWhileWaiting(std::max(FilePass::kLateSoundLeadUs, pass.soundLeadUs()));
            if (inputEnded)
                passOverPassEndIfLate();
            if (const std::int64_t bound = pass.jumpBoundUs(heldBack.size(), kHeldBackLimit);
                bound != FilePass::kNone)
                skipHeldBackToKeyFrame(bound);
        }
    }
    const std::int64_t waitUs = pass.waitUs();
    // The wait ends at the picture's time, however long its conversion takes.
    const std::int64_t untilUs = context.clock.nowUs() + waitUs;
    // Takes effect from the next packet sent.
    session->video->skip_frame = pass.leavesOutUnreferenced() ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    // A late picture is passed over (the time its hand-over takes goes to
    // catching up), unless the decoder is slower than real time.
    const bool shows = pass.shows();
    const std::int64_t dueNs = timeunits::usToNs(pass.handOutUs());
    // A picture that waits for its time is converted first: it is then
    // handed out at its time, and the program, which has an interval or
    // two from then to take it, does not also wait for its conversion.
    if (ready) {
        ready->dueNs = dueNs;
    } else if (shows && waitUs > 0) {
        readySize = outlet.effectiveOutputSize();
        ready = outlet.convert(frame, session->conversion, readySize, true, dueNs);
    }
    if (waitUs > 0) {
        for (std::int64_t nowUs = context.clock.nowUs();
             nowUs < untilUs && !request.stopRequested && !request.seekRequested; nowUs = context.clock.nowUs()) {
            showAgainIfResized();
            std::this_thread::sleep_for(std::chrono::microseconds(std::min(untilUs - nowUs, kPacingStepUs)));
        }
        if (request.stopRequested) {
            av_frame_unref(frame);
            return false;
        }
    }
    if (shows) {
        const QSize target = outlet.effectiveOutputSize();
        std::uint64_t id = 0;
        if (ready && readySize == target) {
            id = ready->pictureId;
            outlet.deliver(std::move(ready));
        } else {
            // Not converted yet (it did not wait), or the channel was
            // resized while it waited.
            ready.reset();
            id = outlet.convertAndDeliver(frame, session->conversion, target, true, dueNs);
        }
        if (id) {
            // A picture in a device's memory is kept as its system copy.
            av_frame_unref(shown.get());
            if (av_frame_ref(shown.get(), frame->hw_frames_ctx ? session->conversion.software.get() : frame) == 0) {
                shownSize = target;
                shownDueNs = dueNs;
                shownPictureId = id;
            }
        }
    }
    pass.pictureDone();
    av_frame_unref(frame);
    return true;
}

void FilePlayback::showAgainIfResized()
{
    if (!shown->buf[0])
        return;
    const QSize target = context.outlet.effectiveOutputSize();
    if (target == shownSize)
        return;
    // At its own due time: the program takes it in the next slot, as the
    // picture the channel shows at the cut, rather than repeating the old
    // source's last one until the channel's next picture is due. It stands
    // for the same picture at the old size: composed from that one already,
    // the program takes it in that one's place.
    shownSize = target;
    if (const std::uint64_t id = context.outlet.convertAndDeliver(shown.get(), session->conversion, target, true,
                                                                  shownDueNs, shownPictureId))
        shownPictureId = id;
}

void FilePlayback::readAheadWhileWaiting(std::int64_t waitUs)
{
    // Reads only from the input (never the held-back packets), and only
    // until the queued sound covers the wait or the held-back limit is
    // reached.
    const PlaybackRequest& request = context.request;
    const std::int64_t wantedFrames = mediatime::samplesFromUs(waitUs, kSoundRate);
    while (!request.stopRequested && request.playing && heldBack.size() < kHeldBackLimit
           && context.sound.queuedFrames() < wantedFrames) {
        av::PacketPtr packet(av_packet_alloc());
        if (!packet)
            return;
        if (const int r = readFilePacket(packet.get()); r < 0) {
            inputEnded = r == AVERROR_EOF;
            return;
        }
        if (packet->stream_index == session->audioIndex)
            session->sound.decode(packet.get());
        else if (packet->stream_index == session->videoIndex)
            heldBack.push_back(std::move(packet));
    }
}

void FilePlayback::passOverPassEndIfLate()
{
    // The decoder's frame threads hold pictures of their own: those are
    // owed too, and one more for the seam itself.
    std::int64_t lastUs = lastVideoPacketUs == PassTimeline::kNoTime ? FilePass::kNone : lastVideoPacketUs;
    for (const av::PacketPtr& p : heldBack) {
        const std::int64_t atUs = timeline.timelineUs(*p);
        if (atUs != PassTimeline::kNoTime)
            lastUs = lastUs == FilePass::kNone ? atUs : std::max(lastUs, atUs);
    }
    const std::int64_t soundUs = mediatime::usFromSamples(context.sound.queuedFrames(), kSoundRate);
    if (pass.passOverPassEnd(heldBack.size(), frameThreads(session->video.get()), soundUs, lastUs))
        heldBack.clear();
}

void FilePlayback::skipHeldBackToKeyFrame(std::int64_t notAfterUs)
{
    std::vector<FilePass::HeldPicture> held;
    held.reserve(heldBack.size());
    for (const av::PacketPtr& p : heldBack) {
        const std::int64_t atUs = timeline.timelineUs(*p);
        held.push_back({atUs == PassTimeline::kNoTime ? FilePass::kNone : atUs, (p->flags & AV_PKT_FLAG_KEY) != 0});
    }
    const std::size_t jumped = FilePass::picturesJumpedOver(held, notAfterUs);
    heldBack.erase(heldBack.begin(), heldBack.begin() + std::ptrdiff_t(jumped));
}
