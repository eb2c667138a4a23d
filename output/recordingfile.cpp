/*
 * Writes one recording run through a MuxTarget and splits it into segments when segmenting is
 * enabled. write() restamps each packet against the file's start, writes it, and marks a rotation
 * as due once the segment's length or size is reached. A later video key frame then passes through
 * rotationDueAt() and rotate(). rotate() hands the old target to a background thread and opens the
 * next file. Failed writes build a streak that noteWriteFailure() turns into giving up. finish()
 * and the destructor join the background closer.
 */
#include "output/recordingfile.h"

#include "base/clock.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <utility>

namespace {

// The file's start is taken from the decode stamp, or else the presentation stamp, or else 0, in
// microseconds: dts 180000 in 1/90000 gives 2000000.
std::int64_t packetStartUs(const AVPacket* packet, AVRational timeBase)
{
    const std::int64_t t = packet->dts != AV_NOPTS_VALUE ? packet->dts
                           : packet->pts != AV_NOPTS_VALUE ? packet->pts
                                                           : 0;
    return av_rescale_q(t, timeBase, AVRational{1, 1000000});
}

} // namespace

RecordingFile::RecordingFile(const QString& path, const SegmentOptions& segmentOptions, const Clock& failureClock)
    : clock(failureClock), recordPath(path), options(segmentOptions), target(std::make_unique<MuxTarget>())
{
}

// A std::thread still joinable when destroyed ends the program, so the closer of an ended segment
// is joined here.
RecordingFile::~RecordingFile() { waitForEndedSegment(); }

void RecordingFile::finish()
{
    // A trailer cannot be written where the packets could not: the file
    // ends at its last whole packet instead.
    if (failureStreak > 0)
        target->abandon();
    else
        target->close(true);
    waitForEndedSegment();
}

void RecordingFile::abandon() { target->abandon(); }

void RecordingFile::finishInBackground(std::unique_ptr<MuxTarget> ended, bool writesFailing)
{
    // Assigning to a joinable std::thread ends the program, so the previous closer is joined
    // first; at most one ended segment is finishing at any time.
    waitForEndedSegment();
    // Thread owner: RecordingFile
    endedSegmentCloser = std::thread([segment = std::move(ended), writesFailing] {
        if (writesFailing)
            segment->abandon();
        else
            segment->close(true);
    });
}

void RecordingFile::waitForEndedSegment()
{
    if (endedSegmentCloser.joinable())
        endedSegmentCloser.join();
}

void RecordingFile::noteOpening(const QString& path)
{
    // Listed before the file exists, so that nobody finds it on disk
    // before it is listed.
    if (openedFiles)
        openedFiles->add(path);
}

bool RecordingFile::open(const MuxStreams& streams, const MuxOpenOptions& openOptions)
{
    // Set before the open, so currentFile() names the file whose open failed.
    currentPath = segmentFileName(recordPath, options, segmentIndex);
    noteOpening(currentPath);
    if (target->open(currentPath.toUtf8(), {}, streams, openOptions))
        return true;
    lastErrorCode = target->openError();
    return false;
}

bool RecordingFile::rotationDueAt(const AVPacket* packet, bool isVideo, bool closing) const
{
    return isVideo && rotationPending && !closing && (packet->flags & AV_PKT_FLAG_KEY);
}

bool RecordingFile::rotate(const MuxStreams& streams, const MuxOpenOptions& openOptions, const AVPacket* packet,
                           AVRational timeBase, std::int64_t mediaMs)
{
    // The ended target goes to the closer and a fresh one takes its place; a segment whose writes
    // were failing is abandoned rather than given a trailer.
    finishInBackground(std::exchange(target, std::make_unique<MuxTarget>()), failureStreak > 0);
    segmentIndex += 1;
    const QString path = segmentFileName(recordPath, options, segmentIndex);
    currentPath = path;
    // The new file starts with a clean streak; the streak's start time is reset on its next first
    // failure.
    failureStreak = 0;
    noteOpening(path);
    if (!target->open(path.toUtf8(), {}, streams, openOptions)) {
        lastErrorCode = target->openError();
        return false;
    }
    // Stamps of the new file count from this key frame's start.
    rebaseUs = packetStartUs(packet, timeBase);
    rotationPending = false;
    segmentStartMs = mediaMs;
    qInfo() << "FfmpegEncoderSink: recording segment opened" << path;
    return true;
}

RecordingFile::Written RecordingFile::write(AVPacket* packet, const QueuedPacket& descriptor, std::int64_t mediaMs,
                                            bool closing)
{
    Written result;
    // Only a video packet sets the file's start; audio written before the first video packet goes
    // out unshifted.
    if (descriptor.isVideo && rebaseUs < 0)
        rebaseUs = packetStartUs(packet, descriptor.timeBase);
    if (target->isOpen()) {
        if (rebaseUs >= 0) {
            // Stamps before the file's start stay negative rather than
            // being clamped to 0: several packets stamped 0 would break the
            // stream's order (the encoder's priming audio, audio encoded
            // just after a rotation). The muxer shifts or edits them out as
            // its format needs.
            const std::int64_t offset = av_rescale_q(rebaseUs, AVRational{1, 1000000}, descriptor.timeBase);
            if (packet->pts != AV_NOPTS_VALUE)
                packet->pts -= offset;
            if (packet->dts != AV_NOPTS_VALUE)
                packet->dts -= offset;
        }
        const int r = target->write(packet, descriptor);
        if (r >= 0)
            failureStreak = 0;
        else
            result.givenUp = noteWriteFailure(r, closing);
    }
    if (options.enabled && !rotationPending) {
        const bool durationReached = options.durationMs > 0 && mediaMs - segmentStartMs >= options.durationMs;
        // Size is checked only when the duration is not yet reached. With durationMs 60000 and
        // segmentStartMs 0, mediaMs 60000 makes the rotation due.
        const bool sizeReached =
            !durationReached && options.sizeBytes > 0 && target->bytesWritten() >= options.sizeBytes;
        if (durationReached || sizeReached) {
            // Once set, the checks stop until rotate() clears it, so the key frame is asked for
            // only once per segment.
            rotationPending = true;
            result.keyframeWanted = true;
        }
    }
    return result;
}

bool RecordingFile::noteWriteFailure(int error, bool closing)
{
    failureStreak += 1;
    lastErrorCode = error;
    const std::int64_t now = clock.nowNs();
    // The time limit counts from the first failure of this streak; a successful write resets the
    // streak to 0.
    if (failureStreak == 1)
        failureSinceNs = now;
    // Logs the first 12 failures, then every 200th, so a full disk does not flood the log.
    if (failureStreak <= 12 || failureStreak % 200 == 0)
        qWarning() << "FfmpegEncoderSink: file mux write failed (will retry same file, streak" << failureStreak
                   << "):" << av::errorText(error);
    // The same file is retried, but not for ever.
    if (givenUp || closing
        || (failureStreak < kFailureStreakLimit && now - failureSinceNs < kFailureTimeLimitNs))
        return false;
    qWarning() << "FfmpegEncoderSink: recording stopped; file writes keep failing (streak" << failureStreak
               << "):" << av::errorText(error);
    givenUp = true;
    return true;
}

QString RecordingFile::segmentFileName(const QString& recordPath, const SegmentOptions& options, int index)
{
    if (!options.enabled)
        return recordPath;
    const QFileInfo info(recordPath);
    const QString suffix = info.suffix();
    // For example "/rec/show.mp4" at index 2 becomes "/rec/show_<yyyyMMdd_HHmmss>_002.mp4" with
    // the local time of the call. Without a suffix, no dot is added.
    const QString name = QStringLiteral("%1_%2_%3%4")
                             .arg(info.completeBaseName(),
                                  QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")),
                                  QStringLiteral("%1").arg(index, 3, 10, QLatin1Char('0')),
                                  suffix.isEmpty() ? QString() : QStringLiteral(".") + suffix);
    return QDir(info.absolutePath()).filePath(name);
}
