#include "input/ffmpegvideodecoder.h"

#include "avglue/avptr.h"
#include "base/handover.h"
#include "engine/framepool.h"
#include "engine/outputsizepolicy.h"
#include "input/decodedpicture.h"
#include "input/decodersession.h"
#include "input/filepacer.h"
#include "input/inputsource.h"
#include "input/playbackrules.h"
#include "net/streamurl.h"
#include "platform/threadpriority.h"

#include <QDebug>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr auto kReaderWait = std::chrono::milliseconds(25);
constexpr int kPausedTurnMs = 25;
constexpr std::int64_t kDeviceAudioLeadUs = 10000;
constexpr std::int64_t kMicrophoneLagUs = 32000;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

using namespace decodersession;

FFmpegVideoDecoder::FFmpegVideoDecoder(FramePool* framePool, QObject* parent) : QObject(parent), pool(framePool)
{
    signalWatch = new QTimer(this);
    signalWatch->setInterval(kSignalWatchIntervalMs);
    connect(signalWatch, &QTimer::timeout, this, &FFmpegVideoDecoder::watchSignal);
    // Thread owner: FFmpegVideoDecoder
    controlThread = std::thread([this] { controlLoop(); });
}

FFmpegVideoDecoder::~FFmpegVideoDecoder() { shutdown(); }

void FFmpegVideoDecoder::shutdown()
{
    if (!controlThread.joinable())
        return;
    stopRequested = true;
    waitIdle();
    // No command is taken from here on, so no worker starts again.
    {
        std::lock_guard lock(mailboxMutex);
        exitRequested = true;
    }
    workCondition.notify_all();
    controlThread.join();
    stopWorkers();
}

// ---------------------------------------------------------------- control

void FFmpegVideoDecoder::postCommand(std::function<void()>&& command)
{
    std::function<void()> replaced;
    {
        std::lock_guard lock(mailboxMutex);
        if (exitRequested)
            return;
        replaced = std::exchange(pendingCommand, std::move(command));
    }
    workCondition.notify_one();
}

void FFmpegVideoDecoder::controlLoop()
{
    platform::applyThreadRole(platform::ThreadRole::Air, "decoder control");
    for (;;) {
        std::function<void()> command;
        {
            std::unique_lock lock(mailboxMutex);
            workCondition.wait(lock, [this] { return bool(pendingCommand) || exitRequested; });
            if (!pendingCommand)
                return;
            command = std::exchange(pendingCommand, nullptr);
            commandRunning = true;
        }
        command();
        {
            std::lock_guard lock(mailboxMutex);
            commandRunning = false;
            if (!pendingCommand)
                idleCondition.notify_all();
        }
    }
}

void FFmpegVideoDecoder::waitIdle()
{
    std::unique_lock lock(mailboxMutex);
    idleCondition.wait(lock, [this] { return !commandRunning && !pendingCommand; });
}

void FFmpegVideoDecoder::setSource(const QString& source)
{
    restartSignalWatch(source);
    postCommand([this, source] { applySource(source); });
}

void FFmpegVideoDecoder::restartSignalWatch(const QString& source)
{
    if (signalState.restart(clock->nowUs()))
        emit noSignalChanged(false);
    // Files and captures have no sender that can go quiet.
    if (!source.isEmpty() && inputSourceForm(source) == InputSourceForm::NetworkUrl)
        signalWatch->start();
    else
        signalWatch->stop();
}

void FFmpegVideoDecoder::watchSignal()
{
    // The wait as it is now (tests shorten it while a source plays).
    signalState.setQuietAfterUs(std::int64_t(noSignalAfterMs) * 1000);
    // Paused, ended, failed or still opening: no picture is due.
    if (signalState.look(clock->nowUs(), playing && decoding && sourceOpen, lastPictureUs.load()))
        emit noSignalChanged(signalState.signalLost());
}

void FFmpegVideoDecoder::applySource(const QString& source)
{
    {
        std::lock_guard lock(urlMutex);
        if (source == url && !stopRequested)
            return;
    }
    durationMs = -1;
    stopWorkers();
    clearAudio(false);
    {
        std::lock_guard lock(urlMutex);
        url = source;
    }
    if (source.isEmpty() || !pool) {
        std::lock_guard lock(urlMutex);
        audioSource.clear();
        separateAudio = false;
        liveDeviceAudioMaster = false;
        return;
    }
    const QString microphone = audioSourceOf(source);
    {
        std::lock_guard lock(urlMutex);
        audioSource = microphone;
    }
    separateAudio = !microphone.isEmpty();

    std::lock_guard lock(threadMutex);
    lastShownMs = -1;
    lastRequestedMs = -1;
    shownMs = -1;
    endedOnce = false;
    seekRequested = true;
    videoOriginUs = kNoPts;
    clockOriginFrames = kNoPts;
    codedSize = 0;
    displaySize = 0;
    ++generation;
    stopRequested = false;
    sourceOpen = false;
    decoding = true;
    // Thread owner: FFmpegVideoDecoder
    decodeThread = std::thread([this] { threadFunc(); });
    if (!microphone.isEmpty())
        // Thread owner: FFmpegVideoDecoder
        microphoneThread = std::thread([this] { runMicrophoneCapture(); });
}

void FFmpegVideoDecoder::stopWorkers()
{
    std::lock_guard lock(threadMutex);
    stopRequested = true;
    if (microphoneThread.joinable())
        microphoneThread.join();
    if (decodeThread.joinable())
        decodeThread.join();
}

void FFmpegVideoDecoder::requestStop() { stopRequested = true; }

void FFmpegVideoDecoder::requestSeek() { seekRequested = true; }

void FFmpegVideoDecoder::setPlayback(qint64 requestedMs, bool wantPlaying)
{
    playbackrules::PlaybackState state;
    state.durationMs = durationMs.load();
    state.positionMs = positionMs.load();
    state.playing = playing.load();
    state.lastRequestedMs = lastRequestedMs.load();
    state.shownMs = shownMs.load();
    state.endedOnce = endedOnce.load();
    state.looping = looping.load();
    const playbackrules::PlaybackOutcome next = playbackrules::applyRequest(state, requestedMs, wantPlaying);
    // The seek and flush flags are only ever raised here; the decode thread
    // lowers them once it has acted.
    if (next.leaveEnded)
        endedOnce = false;
    positionMs = next.positionMs;
    playing = next.playing;
    if (next.flushAudio)
        flushAudioRequested = true;
    if (next.requestSeek) {
        // The pictures shown so far no longer say where the playback is.
        shownMs = -1;
        seekRequested = true;
    }
    lastRequestedMs = next.positionMs;
}

qint64 FFmpegVideoDecoder::playingAtMs() const
{
    return playing.load() ? shownMs.load() : -1;
}

void FFmpegVideoDecoder::setLooping(bool on)
{
    looping = on;
    if (on)
        endedOnce = false;
}

void FFmpegVideoDecoder::setFrameCallback(std::function<void(FrameTokenPtr)>&& callback)
{
    frameCallback = std::move(callback);
}

void FFmpegVideoDecoder::setOutputSize(int width, int height)
{
    if (!pool)
        return;
    const auto [pw, ph] = pool->frameSize();
    requestedSize = packSize(std::max(1, std::min(width, pw)), std::max(1, std::min(height, ph)));
}

QSize FFmpegVideoDecoder::effectiveOutputSize() const
{
    const std::uint64_t requested = requestedSize.load();
    if (requested != 0)
        return unpackSize(requested);
    if (!pool)
        return {};
    const auto [w, h] = pool->frameSize();
    return QSize(w, h);
}

void FFmpegVideoDecoder::setAudioClock(std::shared_ptr<std::function<long long()>> clock)
{
    std::lock_guard lock(audioClockMutex);
    audioClock = std::move(clock);
}

// ---------------------------------------------------------------- publishing

void FFmpegVideoDecoder::updateSourceInfo(int codedWidth, int codedHeight, int displayWidth, int displayHeight)
{
    if (codedWidth < 1 || codedHeight < 1 || displayWidth < 1 || displayHeight < 1)
        return;
    const std::uint64_t oldCoded = codedSize.exchange(packSize(codedWidth, codedHeight));
    const std::uint64_t oldDisplay = displaySize.exchange(packSize(displayWidth, displayHeight));
    if (oldCoded != packSize(codedWidth, codedHeight) || oldDisplay != packSize(displayWidth, displayHeight))
        emit sourceVideoInfoChanged(codedWidth, codedHeight, displayWidth, displayHeight, generation.load());
}

void FFmpegVideoDecoder::deliverFrame(FrameTokenPtr&& frame)
{
    if (frame) {
        frame->generation = generation.load();
        if (frame->dueNs <= 0)
            frame->dueNs = clock->nowNs();
        shownMs = frame->ptsUs / 1000;
        lastPictureUs = clock->nowUs();
    }
    if (frameCallback)
        frameCallback(std::move(frame));
}

void FFmpegVideoDecoder::postPlaybackEnded()
{
    QMetaObject::invokeMethod(this, handedOver([this] { emit playbackEndedNaturally(); }), Qt::QueuedConnection);
}

void FFmpegVideoDecoder::postDecodeError(const QString& message)
{
    QMetaObject::invokeMethod(this, handedOver([this, message] { emit decodeError(message); }), Qt::QueuedConnection);
}

void FFmpegVideoDecoder::postSourceFailed(const MediaFailure& failure)
{
    QMetaObject::invokeMethod(this, handedOver([this, failure] { emit sourceFailed(failure); }), Qt::QueuedConnection);
}

std::int64_t FFmpegVideoDecoder::readAudioClock()
{
    // Called under the lock so that clearing the clock waits for a read in
    // progress: the clock's owner may be destroyed right after.
    std::lock_guard lock(audioClockMutex);
    if (!audioClock || !*audioClock)
        return kNoPts;
    return (*audioClock)();
}

// ---------------------------------------------------------------- open

void FFmpegVideoDecoder::threadFunc()
{
    platform::applyThreadRole(platform::ThreadRole::Air, "decode");
    struct LeaveDecoding {
        std::atomic<bool>& flag;
        ~LeaveDecoding() { flag = false; }
    } leave{decoding};
    QString source;
    QString microphone;
    {
        std::lock_guard lock(urlMutex);
        source = url;
        microphone = audioSource;
    }
    if (source.isEmpty())
        return;
    liveDeviceAudioMaster = false;
    newestAudioPtsUs = kNoPts;
    const QString scheme = QUrl(source, QUrl::TolerantMode).scheme().toLower();
    if (scheme == QLatin1String("desktop")) {
        sourceOpen = true;
        runDesktopCapture(source);
        return;
    }
    if (scheme == QLatin1String("wgc")) {
        sourceOpen = true;
        runWindowCapture(source);
        return;
    }
    auto s = std::make_unique<Session>(this);
    s->source = source;
    s->microphone = microphone;
    s->openString = openStringOf(source);
    if (!openSource(*s))
        return;
    sourceOpen = true;
    for (;;) {
        runDecodeLoop(*s);
        if (stopRequested || !s->lost)
            return;
        s.reset();
        s = reopenAfterLoss(source, microphone);
        if (!s)
            return;
    }
}

std::unique_ptr<FFmpegVideoDecoder::Session> FFmpegVideoDecoder::reopenAfterLoss(const QString& source,
                                                                                const QString& microphone)
{
    const QString shown = QString::fromUtf8(streamurl::redactUrl(source.toUtf8()));
    for (int attempt = 1; !stopRequested; ++attempt) {
        const int waitMs = attempt <= kReopenQuickAttempts ? kReopenEveryMs : kReopenLaterEveryMs;
        for (int waitedMs = 0; waitedMs < waitMs && !stopRequested; waitedMs += kPausedTurnMs)
            sleepMs(kPausedTurnMs);
        if (stopRequested)
            break;
        auto s = std::make_unique<Session>(this);
        s->source = source;
        s->microphone = microphone;
        s->openString = openStringOf(source);
        s->reopening = true;
        videoOriginUs = kNoPts;
        clockOriginFrames = kNoPts;
        if (openSource(*s)) {
            qInfo().noquote() << "FFmpegVideoDecoder: opened again after" << attempt << "attempt(s):" << shown;
            return s;
        }
        if (stopRequested)
            break;
        // Once, then now and then while the source stays away.
        if (attempt == 1 || attempt % 30 == 0)
            qInfo().noquote() << "FFmpegVideoDecoder: opening again failed, attempt" << attempt << "-"
                              << s->reopenFailure.step << av::errorText(s->reopenFailure.error) << ":" << shown;
    }
    return nullptr;
}

// ---------------------------------------------------------------- decode loop

static_assert(FilePass::kMostFrameThreads >= FFmpegVideoDecoder::kMostFrameThreads);

int FFmpegVideoDecoder::videoDecoderThreads(int width, int height, bool live, int cores)
{
    // One software thread decodes up to about 720p in real time; the work
    // grows with the pixels, so 1080p gets 2 threads. Up to 1080p no
    // decoder takes more than half the machine: four channels and four
    // overlays share it with the compositor and the encoder. A file larger
    // than that (a phone's 4K clip) may take the whole machine: with half,
    // it decoded at half the ffmpeg CLI's rate.
    //
    // Each frame thread holds one picture sent ahead of the one waiting for
    // its time, and decodes it while that one waits: the frame threads are
    // the lead of decoded pictures a clip has over its pacing. A 4K clip's
    // key picture takes about eight intervals on one core, and the pictures
    // after it are decoded only as it is. From 3 cores on, two threads a
    // core (at most 8) carry a 4K clip over it, and the decoder's surplus
    // catches up within a few pictures. On 2 cores such a clip decodes
    // near real time beside the program's own encoder: with 4 threads,
    // every key picture at a loop's seam used up the lead, the pictures
    // after it were late and left out, and a loop of it showed 0.84 of the
    // CLI's rate; with 12, most passes show every picture, at about 0.92.
    // Each thread costs memory (a picture of its own, about 36 MB for a
    // 10-bit 4K clip) and delays the first picture after an open or a seek
    // (the decoder gives none before each thread has a packet, and they
    // all share the cores with the first): 0.8 s with 4 threads, 1.6 s
    // with 12 on 2 cores. Frame threads add one picture of delay each,
    // which a file hides behind its pacing; a live source keeps at most 2.
    const std::int64_t pixels = std::int64_t(std::max(width, 1)) * std::max(height, 1);
    if (pixels > 1920 * 1080 && !live)
        return cores == 2 ? kMostFrameThreads : std::clamp(2 * cores, 2, 8);
    return pixels <= 1280 * 720 ? 1 : 2;
}

int FFmpegVideoDecoder::conversionThreads(int width, int height, int cores)
{
    // The conversion is bound by memory more than by arithmetic: a 1080p
    // picture alone on the decode thread costs about a seventh of its
    // decode, and one helper hides most of it. More helpers do not pay on
    // a busy machine: a helper preempted inside its band holds the picture
    // back (a 4K60 channel delivered fewer pictures with three). Like the
    // decoder's threads, never more than half the machine, so a small
    // machine keeps converting on the decode thread alone.
    const std::int64_t pixels = std::int64_t(std::max(width, 1)) * std::max(height, 1);
    const int wanted = pixels <= 1280 * 720 ? 1 : 2;
    return std::clamp(std::max(cores, 1) / 2, 1, wanted);
}

void FFmpegVideoDecoder::runDecodeLoop(Session& s)
{
    s.readerUsed = s.live && s.isDshow && s.microphone.isEmpty();
    liveDeviceAudioMaster = s.readerUsed && s.audio.context;
    newestAudioPtsUs = kNoPts;
    if (s.readerUsed)
        // Thread owner: FFmpegVideoDecoder
        s.reader = std::thread([this, &s] { packetReaderLoop(s); });
    {
        std::lock_guard lock(audioMutex);
        soundFollowsPictures = !s.live;
    }
    s.pass.setSoundFollows(!s.live && s.audio.context);
    restartPacing(s);
    // The first video packet of a file just opened is its first.
    s.checkPassStart = !s.live;
    // A byte stream whose connection ended still hands out what its demuxer
    // held back, the last picture's packets; a live one knows it ended only
    // when the connection says so, which for SRT is its peer's idle
    // timeout, seconds after the sender died. Pictures that old are no
    // signal: once the stream has ended, the source is lost.
    const AVIOContext* const stream = s.input ? s.input->pb : nullptr;
    const bool streamEndedAtOpen = stream && stream->eof_reached;
    auto streamEndedSince = [&] { return stream && !streamEndedAtOpen && stream->eof_reached; };

    AVPacket* packet = s.packet.get();
    while (!stopRequested) {
        if (flushAudioRequested.exchange(false))
            clearAudio(false);

        if (!playing) {
            showPausedPosition(s);
            continue;
        }

        lastShownMs = -1;
        if (seekRequested.exchange(false)) {
            seekTo(s, positionMs.load());
            restartPacing(s);
        }

        av_packet_unref(packet);
        const int r = readPacket(s, packet);
        if (r == AVERROR(EAGAIN)) {
            sleepMs(1);
            continue;
        }
        int ended = r;
        if (r >= 0 && !s.readerUsed && streamEndedSince())
            ended = stream->error < 0 ? stream->error : AVERROR_EOF;
        if (ended < 0 && ended != AVERROR_EXIT && !stopRequested && s.live && !s.isDshow
            && inputSourceForm(s.source) == InputSourceForm::NetworkUrl) {
            // A live stream has no end: its sender or server went away. It
            // is opened again until it comes back; the signal watch tells
            // the loss meanwhile.
            qWarning().noquote() << "FFmpegVideoDecoder: the live source"
                                 << (ended == AVERROR_EOF ? QStringLiteral("ended") : av::errorText(ended))
                                 << "- opening it again:"
                                 << QString::fromUtf8(streamurl::redactUrl(s.source.toUtf8()));
            s.lost = true;
            break;
        }
        if (r == AVERROR_EOF) {
            finishPlaythrough(s);
            continue;
        }
        if (r < 0) {
            if (stopRequested)
                break;
            const QString text = av::errorText(r);
            qWarning() << "FFmpegVideoDecoder: read failed:" << text;
            postSourceFailed(MediaFailure{MediaTask::ReadSource, s.source, r, failureReasonFor(r),
                                           QStringLiteral("av_read_frame failed: %1").arg(text)});
            break;
        }

        if (s.audio.context && packet->stream_index == s.audioIndex) {
            decodeAudioPacket(s.audio, packet);
        } else if (packet->stream_index == s.videoIndex) {
            const std::int64_t sendFromUs = clock->nowUs();
            if (avcodec_send_packet(s.video.get(), packet) < 0)
                continue;
            // The decoder kept this thread (decoding the picture, or with its
            // frame threads all busy), and no sound was read meanwhile.
            if (!s.live)
                s.pass.decoderHeld(clock->nowUs() - sendFromUs);
            if (!s.live && packet->pts != AV_NOPTS_VALUE)
                s.lastVideoPacketUs = s.timelineUs(*packet);
            if (s.live)
                receiveLivePictures(s);
            else
                receiveFilePictures(s);
        }
    }
    s.stopReader();
    std::lock_guard lock(audioMutex);
    soundFollowsPictures = false;
}

void FFmpegVideoDecoder::restartPacing(Session& s)
{
    s.pass.restart();
    if (s.video)
        s.video->skip_frame = AVDISCARD_DEFAULT;
    s.setPassOffset(0);
    std::lock_guard lock(audioMutex);
    pictureClock.reset();
}

// Paused: show the picture at the requested position once each time it
// changes, and otherwise idle.
void FFmpegVideoDecoder::showPausedPosition(Session& s)
{
    s.heldBack.clear();
    const qint64 position = positionMs.load();
    if (position != lastShownMs.load()) {
        seekTo(s, position);
        lastShownMs = position;
        restartPacing(s);
        scrubTo(s);
        clearAudio(false);
    }
    sleepMs(kPausedTurnMs);
}

void FFmpegVideoDecoder::receiveLivePictures(Session& s)
{
    bool got = false;
    while (avcodec_receive_frame(s.video.get(), s.decoded.get()) == 0) {
        if (stopRequested || !playing) {
            av_frame_unref(s.decoded.get());
            break;
        }
        av_frame_unref(s.newest.get());
        av_frame_move_ref(s.newest.get(), s.decoded.get());
        got = true;
    }
    if (got)
        lastPictureUs = clock->nowUs(); // a signal, even when this picture is not shown
    if (got && playing && !stopRequested) {
        const std::int64_t t = frameTimeUs(s.newest.get(), s.videoStream);
        if (!shouldDropFrame(t))
            convertAndDeliver(s.newest.get(), s.software.get(), s.videoStream, s.scaler, s.conversionBands.get(), pool,
                              effectiveOutputSize(), this, false);
    }
    av_frame_unref(s.newest.get());
}

bool FFmpegVideoDecoder::drainVideoDecoder(Session& s)
{
    if (avcodec_send_packet(s.video.get(), nullptr) < 0)
        return false;
    bool complete = true;
    if (s.live)
        receiveLivePictures(s);
    else
        complete = receiveFilePictures(s);
    // A drained decoder accepts packets again only after a flush.
    avcodec_flush_buffers(s.video.get());
    return complete;
}

void FFmpegVideoDecoder::scrubTo(Session& s)
{
    AVPacket* packet = s.packet.get();
    AVCodecContext* video = s.video.get();
    const QSize target = effectiveOutputSize();
    auto deliverOne = [&] {
        bool delivered = false;
        while (avcodec_receive_frame(video, s.decoded.get()) == 0) {
            if (!delivered)
                delivered = convertAndDeliver(s.decoded.get(), s.software.get(), s.videoStream, s.scaler,
                                              s.conversionBands.get(), pool, target, this, true)
                    != 0;
            av_frame_unref(s.decoded.get());
        }
        return delivered;
    };
    while (!stopRequested) {
        av_packet_unref(packet);
        const int r = readPacket(s, packet);
        if (r == AVERROR(EAGAIN))
            continue;
        if (r == AVERROR_EOF) {
            // Near the end the picture may still sit in the decoder.
            if (avcodec_send_packet(video, nullptr) >= 0)
                deliverOne();
            avcodec_flush_buffers(video);
            break;
        }
        if (r < 0)
            break;
        if (packet->stream_index != s.videoIndex || avcodec_send_packet(video, packet) < 0)
            continue;
        if (deliverOne())
            break;
    }
    av_packet_unref(packet);
}

void FFmpegVideoDecoder::seekTo(Session& s, qint64 position, bool keepSound)
{
    s.heldBack.clear();
    s.inputEnded = false;
    s.lastVideoPacketUs = kNoPts;
    s.passLastPictureUs = kNoPts;
    // Back to the file's start, the next video packet is its first.
    s.checkPassStart = !s.live && position == 0;
    shownMs = -1;
    videoOriginUs = kNoPts;
    clockOriginFrames = kNoPts;
    newestAudioPtsUs = kNoPts;
    if (s.readerUsed) {
        std::lock_guard lock(s.readerMutex);
        s.readerQueue.clear();
        s.readerBytes = 0;
    }
    auto flushDecoders = [&] {
        avcodec_flush_buffers(s.video.get());
        s.setPassOffset(s.passOffsetUs);
        if (s.audio.context)
            avcodec_flush_buffers(s.audio.context.get());
    };
    if (s.live || (s.video && seekInput(s, position, keepSound)))
        flushDecoders();
    s.audio.dropResampler();
    if (!keepSound) {
        clearAudio(true);
        // Not where the file stands any more: a loop's seam runs on from it.
        if (s.shown)
            av_frame_unref(s.shown.get());
    }
}

int FFmpegVideoDecoder::readPacket(Session& s, AVPacket* out)
{
    if (!s.heldBack.empty()) {
        av_packet_move_ref(out, s.heldBack.front().get());
        s.heldBack.pop_front();
        return 0;
    }
    if (!s.readerUsed)
        return readInputPacket(s, out);
    std::unique_lock lock(s.readerMutex);
    // Bounded, so a camera that goes quiet never holds up a stop.
    s.readerCondition.wait_for(lock, kReaderWait,
                               [&] { return !s.readerQueue.empty() || s.readerStop || stopRequested; });
    if (!s.readerQueue.empty()) {
        av::PacketPtr queued = std::move(s.readerQueue.front());
        s.readerQueue.pop_front();
        s.readerBytes -= std::uint64_t(queued->size);
        lock.unlock();
        av_packet_move_ref(out, queued.get());
        return 0;
    }
    return s.readerStop ? AVERROR_EOF : AVERROR(EAGAIN);
}

bool FFmpegVideoDecoder::seekInput(Session& s, qint64 position, bool keepSound)
{
    if (!s.input || !s.videoStream)
        return false;
    const std::int64_t ts = av_rescale_q(position, AVRational{1, 1000}, s.videoStream->time_base);
    // A loop's seam in an MP4 or Matroska file goes back by the sound
    // to before the file's start: the demuxer then restarts every stream
    // at its first packet (the pictures at their first key picture), and
    // the sound's first frame is decoded after the encoder's priming, as
    // when the file opened. A seek by the pictures to their start lands
    // the sound on its first frame at or after the first key picture
    // (Matroska passes over the sound before it): decoded without the
    // frame before it, that frame starts from near silence.
    const bool bySound = keepSound && s.audio.context && s.audio.stream && s.input->iformat
        && (std::strstr(s.input->iformat->name, "mp4") != nullptr
            || std::strstr(s.input->iformat->name, "matroska") != nullptr);
    const std::int64_t soundTs =
        bySound ? av_rescale_q(position - 1000, AVRational{1, 1000}, s.audio.stream->time_base) : 0;
    return (bySound && av_seek_frame(s.input.get(), s.audioIndex, soundTs, AVSEEK_FLAG_BACKWARD) >= 0)
        || av_seek_frame(s.input.get(), s.videoIndex, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

int FFmpegVideoDecoder::readInputPacket(Session& s, AVPacket* out)
{
    return s.live ? av_read_frame(s.input.get(), out) : readFilePacket(s, out);
}

void FFmpegVideoDecoder::packetReaderLoop(Session& s)
{
    platform::applyThreadRole(platform::ThreadRole::Air, "packet reader");
    av::PacketPtr packet(av_packet_alloc());
    if (!packet)
        return;
    while (!s.readerStop) {
        const int r = av_read_frame(s.input.get(), packet.get());
        if (r == AVERROR_EXIT)
            break;
        if (r < 0) {
            sleepMs(3);
            continue;
        }
        av::PacketPtr queued(av_packet_alloc());
        if (!queued) {
            av_packet_unref(packet.get());
            continue;
        }
        av_packet_move_ref(queued.get(), packet.get());
        {
            std::lock_guard lock(s.readerMutex);
            appendBounded(s.readerQueue, s.readerBytes, std::move(queued));
        }
        s.readerCondition.notify_one();
    }
}

void FFmpegVideoDecoder::appendBounded(std::deque<av::PacketPtr>& queue, std::uint64_t& bytes, av::PacketPtr packet)
{
    const auto size = std::uint64_t(packet->size);
    while (!queue.empty() && (bytes + size > kReaderQueueMaxBytes || queue.size() >= kReaderQueueMaxPackets)) {
        bytes -= std::uint64_t(queue.front()->size);
        queue.pop_front();
    }
    queue.push_back(std::move(packet));
    bytes += size;
}

bool FFmpegVideoDecoder::shouldDropFrame(qint64 ptsUs)
{
    if (liveDeviceAudioMaster) {
        const std::int64_t newestAudio = newestAudioPtsUs.load();
        return newestAudio != kNoPts && newestAudio + kDeviceAudioLeadUs < ptsUs;
    }
    if (!separateAudio)
        return false;
    const std::int64_t c = readAudioClock();
    if (c == kNoPts)
        return false;
    if (videoOriginUs == kNoPts) {
        videoOriginUs = ptsUs;
        clockOriginFrames = c;
        return false;
    }
    const std::int64_t audioElapsed = (c - clockOriginFrames) * 1000000 / kOutputSampleRate;
    const std::int64_t videoElapsed = ptsUs - videoOriginUs;
    return videoElapsed - audioElapsed < -kMicrophoneLagUs;
}

// ---------------------------------------------------------------- conversion

std::uint64_t FFmpegVideoDecoder::convertAndDeliver(AVFrame* frame, AVFrame* softwareFrame, AVStream* stream,
                                                    av::SwsPtr& scaler, BandWorkers* bands, FramePool* framePool,
                                                    QSize target, FFmpegVideoDecoder* decoder, bool blockingAcquire,
                                                    std::int64_t dueNs, std::uint64_t standsFor)
{
    FrameTokenPtr token = convertPicture(frame, softwareFrame, stream, scaler, bands, framePool, target, decoder,
                                         blockingAcquire, dueNs, standsFor);
    if (!token)
        return 0;
    const std::uint64_t id = token->pictureId;
    decoder->deliverFrame(std::move(token));
    return id;
}

FrameTokenPtr FFmpegVideoDecoder::convertPicture(AVFrame* frame, AVFrame* softwareFrame, AVStream* stream,
                                                 av::SwsPtr& scaler, BandWorkers* bands, FramePool* framePool,
                                                 QSize target, FFmpegVideoDecoder* decoder, bool blockingAcquire,
                                                 std::int64_t dueNs, std::uint64_t standsFor)
{
    if (!frame || !framePool || !decoder)
        return nullptr;
    // A picture with no time of its own to be seen is due when it is taken
    // up, before its conversion's time.
    if (dueNs <= 0)
        dueNs = decoder->clock->nowNs();
    frame = decodedpicture::inSystemMemory(frame, softwareFrame);
    if (!frame)
        return nullptr;

    const int q = decodedpicture::quarterTurns(stream);
    const QSize display = decodedpicture::displaySize(frame->width, frame->height, frame->sample_aspect_ratio,
                                                      stream ? stream->sample_aspect_ratio : AVRational{0, 1}, q);
    decoder->updateSourceInfo(frame->width, frame->height, display.width(), display.height());

    if (target.width() < 1 || target.height() < 1)
        return nullptr;
    const QSize fitted = fitEvenSize(display, target, true);
    if (fitted.width() <= 0 || fitted.height() <= 0 || fitted.width() > target.width()
        || fitted.height() > target.height())
        return nullptr;
    if (!decodedpicture::prepareScaler(*frame, scaler, (q % 2) ? fitted.transposed() : fitted))
        return nullptr;

    FrameTokenPtr token = blockingAcquire ? framePool->acquire() : framePool->tryAcquire();
    if (!token)
        return nullptr;
    decodedpicture::drawInto(*frame, scaler.get(), bands, q, fitted, target, *token);
    token->ptsUs = frameTimeUs(frame, stream);
    token->dueNs = dueNs;
    token->sourceIntervalNs = decodedpicture::nominalIntervalNs(stream);
    token->replacesPictureId = standsFor;
    return token;
}
