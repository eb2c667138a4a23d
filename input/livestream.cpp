/*
 * Plays a live source on the decode thread. run() calls play() on the open session, and while
 * play() reports a lost connection, reopenAfterLoss() opens new sessions until one opens or a stop
 * comes. play() reads packets either straight from the input or, for an isDshow session without a
 * separate microphone, from readerQueue, which readerLoop() fills on its own thread. Sound packets
 * go to the session's sound decoder; video packets go through receivePictures(), which keeps only
 * the newest picture of a turn. play() joins the reader before it returns, so the session the
 * reader reads can then be dropped.
 */
#include "input/livestream.h"

#include "input/inputsource.h"
#include "input/livesoundsync.h"
#include "input/mediatime.h"
#include "input/pictureoutlet.h"
#include "input/playbackrequest.h"
#include "input/reopenbackoff.h"
#include "input/soundqueue.h"
#include "net/streamurl.h"
#include "platform/threadpriority.h"

#include <QDebug>

#include <chrono>

namespace {

// Each wait is short, so a stop, a pause or a seek is seen within about one turn; kReaderWait
// bounds how long readPacket() waits on an empty reader queue before answering EAGAIN.
constexpr auto kReaderWait = std::chrono::milliseconds(25);
constexpr auto kPausedTurn = std::chrono::milliseconds(25);
constexpr auto kEndedTurn = std::chrono::milliseconds(20);
constexpr auto kReadRetryWait = std::chrono::milliseconds(1);
constexpr auto kReaderRetryWait = std::chrono::milliseconds(3);
// A lost source's failed attempts are logged once, then every this many.
constexpr int kLogEveryAttempts = 30;

// Sources are logged only through streamurl::redactUrl.
QString redacted(const QString& source) { return QString::fromUtf8(streamurl::redactUrl(source.toUtf8())); }

} // namespace

// context is kept by reference and must outlive the stream; a failed allocation of newest is
// reported by run(), not here.
LiveStream::LiveStream(const SourceContext& lent, std::unique_ptr<SourceSession> opened)
    : context(lent), session(std::move(opened)), newest(av_frame_alloc())
{
}

// The reader thread captures this, so it is joined before the members it uses go away.
LiveStream::~LiveStream() { stopReader(); }

void LiveStream::run()
{
    if (!newest) {
        context.decodeError(QStringLiteral("alloc frame/packet failed"));
        return;
    }
    // play() returns true only when a network source's connection was lost; the stop check keeps a
    // lost source from being opened again after a stop, and a null session from reopenAfterLoss()
    // ends the run.
    while (play() && !context.request.stopRequested) {
        session = reopenAfterLoss();
        if (!session)
            return;
    }
}

std::unique_ptr<SourceSession> LiveStream::reopenAfterLoss()
{
    // Copied first, because the session that holds them is released on the next line.
    const QString source = session->source;
    const QString microphone = session->microphone;
    session.reset();
    const std::atomic<bool>& stop = context.request.stopRequested;
    const ReopenBackOff backOff(context.clock);
    // Attempts count from 1; the loop ends as soon as waitForAttempt(), which is given the stop
    // flag, returns false.
    for (int attempt = 1; backOff.waitForAttempt(attempt, stop); ++attempt) {
        auto reopened = std::make_unique<SourceSession>(context, source, microphone, true);
        // Each attempt is a new source, so no origin and no sound from the lost one carry over.
        context.liveSync.restart();
        if (reopened->open()) {
            qInfo().noquote() << "FFmpegVideoDecoder: opened again after" << attempt << "attempt(s):"
                              << redacted(source);
            return reopened;
        }
        // A stop ends the attempts without logging. Otherwise attempts 1, 30, 60 and so on are
        // logged.
        if (stop)
            break;
        // Once, then now and then while the source stays away.
        if (attempt == 1 || attempt % kLogEveryAttempts == 0)
            qInfo().noquote() << "FFmpegVideoDecoder: opening again failed, attempt" << attempt << "-"
                              << reopened->reopenFailure.step << av::errorText(reopened->reopenFailure.error)
                              << ":" << redacted(source);
    }
    // Null tells run() to return.
    return nullptr;
}

bool LiveStream::play()
{
    PlaybackRequest& request = context.request;
    SourceSession& s = *session;
    // The reader thread is used only for an isDshow session with no separate microphone, and only
    // then can the device's own sound lead.
    readerUsed = s.isDshow && s.microphone.isEmpty();
    context.liveSync.setDeviceSoundLeads(readerUsed && s.sound.isOpen());
    // Restarted before the reader thread starts, since LiveSoundSync's origin may be reset only
    // while no worker runs.
    context.liveSync.restart();
    if (readerUsed)
        // Thread owner: FFmpegVideoDecoder
        reader = std::thread([this] { readerLoop(); });
    // A byte stream whose connection ended still hands out what its demuxer
    // held back, the last picture's packets; a live one knows it ended only
    // when the connection says so, which for SRT is its peer's idle
    // timeout, seconds after the sender died. Pictures that old are no
    // signal: once the stream has ended, the source is lost.
    const AVIOContext* const stream = s.input ? s.input->pb : nullptr;
    // A stream already at its end when play() starts is not taken as ended by streamEndedSince();
    // only an end reached after this point counts.
    const bool streamEndedAtOpen = stream && stream->eof_reached;
    auto streamEndedSince = [&] { return stream && !streamEndedAtOpen && stream->eof_reached; };
    // A live stream has no end: when its sender or server went away, it is
    // opened again.
    const bool reopens = !s.isDshow && inputSourceForm(s.source) == InputSourceForm::NetworkUrl;

    bool lost = false;
    AVPacket* packet = s.packet.get();
    while (!request.stopRequested) {
        // exchange() consumes the request, so each flush clears the queue once.
        if (request.flushAudioRequested.exchange(false))
            context.sound.clear(false);

        if (!request.playing) {
            showPausedPosition();
            continue;
        }

        // Set to -1 so that the next pause scrubs to its position even if that position has not
        // changed.
        request.lastShownMs = -1;
        if (request.seekRequested.exchange(false))
            jump();

        // The previous turn's packet is released here, before the read, so every continue path
        // leaves it freed.
        av_packet_unref(packet);
        const int r = readPacket(packet);
        // EAGAIN comes only from the reader path, when its queue stayed empty for kReaderWait.
        if (r == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(kReadRetryWait);
            continue;
        }
        int ended = r;
        // A read that still hands out packets counts as an end once the connection has reached its
        // end since open. Example: an SRT sender dies, the demuxer keeps returning held-back
        // packets, eof_reached becomes set, and ended is AVERROR_EOF. This check is skipped with
        // the reader, which reads the input on its own thread.
        if (r >= 0 && !readerUsed && streamEndedSince())
            ended = stream->error < 0 ? stream->error : AVERROR_EOF;
        // Only a network URL source that is not isDshow is opened again; AVERROR_EXIT and a stop
        // never lead to a reopen.
        if (ended < 0 && ended != AVERROR_EXIT && !request.stopRequested && reopens) {
            qWarning().noquote() << "FFmpegVideoDecoder: the live source"
                                 << (ended == AVERROR_EOF ? QStringLiteral("ended") : av::errorText(ended))
                                 << "- opening it again:" << redacted(s.source);
            lost = true;
            break;
        }
        // The end of a source that is not opened again; the loop goes on, so an ended source waits
        // in turns until a stop or a seek.
        if (r == AVERROR_EOF) {
            finishPlaythrough();
            continue;
        }
        // Any other failure ends play() with false, so run() returns; the failure is told only
        // when no stop was asked.
        if (r < 0) {
            if (request.stopRequested)
                break;
            s.tellReadFailure(r);
            break;
        }

        // Sound packets go to the decoder only when it is open; packets of any other stream are
        // ignored, and a video packet the decoder refuses is skipped.
        if (s.sound.isOpen() && packet->stream_index == s.audioIndex) {
            s.sound.decode(packet);
        } else if (packet->stream_index == s.videoIndex) {
            if (avcodec_send_packet(s.video.get(), packet) < 0)
                continue;
            receivePictures();
        }
    }
    stopReader();
    return lost;
}

// Re-decodes only when positionMs has changed since it was last shown: a jump, then a scrub read
// through readPacket() (and so through the reader queue when it is used), then the sound queue is
// cleared. Each call sleeps for kPausedTurn.
void LiveStream::showPausedPosition()
{
    PlaybackRequest& request = context.request;
    const qint64 position = request.positionMs.load();
    if (position != request.lastShownMs.load()) {
        jump();
        request.lastShownMs = position;
        session->scrub([this](AVPacket* out) { return readPacket(out); });
        context.sound.clear(false);
    }
    std::this_thread::sleep_for(kPausedTurn);
}

void LiveStream::jump()
{
    // Steps: a new sync origin; the reader queue is emptied so that packets read before the jump
    // never reach the decoders; the decoders are flushed; the resampler is dropped; the sound
    // queue is cleared.
    context.request.shownMs = -1;
    context.liveSync.restart();
    if (readerUsed) {
        std::lock_guard lock(readerMutex);
        readerQueue.clear();
        readerBytes = 0;
    }
    session->flushDecoders();
    session->sound.dropResampler();
    context.sound.clear(true);
}

void LiveStream::finishPlaythrough()
{
    PlaybackRequest& request = context.request;
    // Drained first, so the decoder's last pictures come out before the end is handled.
    drainVideoDecoder();
    if (request.stopRequested || !request.playing)
        return;
    // Looping plays on after a jump, and endedOnce is cleared so that a later end is reported
    // again.
    if (request.looping) {
        request.endedOnce = false;
        jump();
        return;
    }
    if (request.endOnce())
        context.playbackEnded();
    // Keeps an ended, non-looping source from spinning on repeated EOF reads.
    std::this_thread::sleep_for(kEndedTurn);
}

void LiveStream::drainVideoDecoder()
{
    // A decoder that refuses to drain is left as it is and is not flushed.
    if (avcodec_send_packet(session->video.get(), nullptr) < 0)
        return;
    receivePictures();
    // A drained decoder accepts packets again only after a flush.
    avcodec_flush_buffers(session->video.get());
}

void LiveStream::receivePictures()
{
    const PlaybackRequest& request = context.request;
    SourceSession& s = *session;
    bool got = false;
    // Only the last picture of the turn is kept. If a packet yields two pictures, the first is
    // released unshown when the second moves into newest. A pause or a stop mid-loop releases the
    // pending picture and ends the loop.
    while (avcodec_receive_frame(s.video.get(), s.decoded.get()) == 0) {
        if (request.stopRequested || !request.playing) {
            av_frame_unref(s.decoded.get());
            break;
        }
        av_frame_unref(newest.get());
        av_frame_move_ref(newest.get(), s.decoded.get());
        got = true;
    }
    if (got)
        context.outlet.pictureCame(); // a signal, even when this picture is not shown
    if (got && request.playing && !request.stopRequested) {
        // frameTimeUs gives 0 for a picture with no time stamp.
        const std::int64_t t = mediatime::frameTimeUs(newest.get(), s.videoStream);
        if (!context.liveSync.dropsPicture(t))
            context.outlet.convertAndDeliver(newest.get(), s.conversion, context.outlet.effectiveOutputSize(), false);
    }
    // newest is left empty between turns.
    av_frame_unref(newest.get());
}

int LiveStream::readPacket(AVPacket* out)
{
    if (!readerUsed)
        return av_read_frame(session->input.get(), out);
    // The reader path: waits at most kReaderWait. It gives the oldest queued packet (0),
    // AVERROR_EOF once readerStop is set and the queue is empty, and otherwise EAGAIN. A reader
    // session is isDshow, so play() takes its EOF to finishPlaythrough() and never to a reopen.
    std::unique_lock lock(readerMutex);
    // Bounded, so a camera that goes quiet never holds up a stop.
    readerCondition.wait_for(lock, kReaderWait, [&] {
        return !readerQueue.empty() || session->readerStop || context.request.stopRequested;
    });
    if (!readerQueue.empty()) {
        av::PacketPtr queued = std::move(readerQueue.front());
        readerQueue.pop_front();
        // Subtracted before the move, while the packet's size is still set, so readerBytes matches
        // what the queue holds.
        readerBytes -= std::uint64_t(queued->size);
        // The lock is released before the packet is moved out.
        lock.unlock();
        av_packet_move_ref(out, queued.get());
        return 0;
    }
    return session->readerStop ? AVERROR_EOF : AVERROR(EAGAIN);
}

void LiveStream::readerLoop()
{
    // Runs on the packet-reader thread. AVERROR_EXIT, which an interrupt gives, ends the loop.
    // Other read failures are retried after kReaderRetryWait.
    platform::applyThreadRole(platform::ThreadRole::Air, "packet reader");
    av::PacketPtr packet(av_packet_alloc());
    if (!packet)
        return;
    while (!session->readerStop) {
        const int r = av_read_frame(session->input.get(), packet.get());
        if (r == AVERROR_EXIT)
            break;
        if (r < 0) {
            std::this_thread::sleep_for(kReaderRetryWait);
            continue;
        }
        av::PacketPtr queued(av_packet_alloc());
        // A failed allocation drops the packet just read.
        if (!queued) {
            av_packet_unref(packet.get());
            continue;
        }
        // The data moves into a new packet, so packet is empty for the next read.
        av_packet_move_ref(queued.get(), packet.get());
        {
            std::lock_guard lock(readerMutex);
            appendBounded(readerQueue, readerBytes, std::move(queued));
        }
        // Notified after the lock is released.
        readerCondition.notify_one();
    }
}

void LiveStream::stopReader()
{
    // Does nothing when no reader runs.
    if (!reader.joinable())
        return;
    {
        // Set under readerMutex, so a readPacket() that is checking its predicate cannot miss it
        // and sleep through the stop.
        std::lock_guard lock(readerMutex);
        session->readerStop = true; // also makes the interrupt callback abandon a blocked read
    }
    readerCondition.notify_all();
    // Joined before the queue is cleared, so the reader cannot append after the clear.
    reader.join();
    std::lock_guard lock(readerMutex);
    readerQueue.clear();
    readerBytes = 0;
}

void LiveStream::appendBounded(std::deque<av::PacketPtr>& queue, std::uint64_t& bytes, av::PacketPtr packet)
{
    const auto size = std::uint64_t(packet->size);
    // Drops the oldest packets until the new one fits both bounds. Example: with 300 packets
    // queued, one is dropped and the new one becomes the 300th. On an empty queue a packet is
    // pushed whatever its size. bytes never goes below zero, because each dropped packet's size
    // was added when it was pushed.
    while (!queue.empty() && (bytes + size > kReaderQueueMaxBytes || queue.size() >= kReaderQueueMaxPackets)) {
        bytes -= std::uint64_t(queue.front()->size);
        queue.pop_front();
    }
    queue.push_back(std::move(packet));
    bytes += size;
}
