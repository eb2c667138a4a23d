/*
 * Feeds a RecordingFile from a writer thread through a queue. write() clones each packet on the
 * encode thread and queues it with its time and byte count. run() takes the jobs one at a time and
 * writeJob() writes or rotates. The first failure is kept by noteFailure() and read through
 * failed(). finish() drains the queue and joins, while abandon() drops the queue.
 */
#include "output/recordingwriter.h"

#include "avglue/avptr.h"
#include "base/clock.h"
#include "platform/threadpriority.h"

#include <QDebug>

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <utility>

namespace {

// A disk that has taken nothing for kStalledForNs, or this much waiting for
// it, ends the recording: as long as a streak of failed writes may last
// (RecordingFile), and far more than a healthy disk ever lags.
constexpr std::size_t kMaxQueuedBytes = std::size_t(256) << 20;

} // namespace

RecordingWriter::RecordingWriter(const QString& recordPath, const SegmentOptions& segmentOptions,
                                 std::shared_ptr<RecordingFileList> files, MuxOpenOptions openOptions,
                                 const Clock& clock)
    : clock(clock), file(recordPath, segmentOptions, clock), options(std::move(openOptions))
{
    file.listOpenedFilesIn(std::move(files));
}

RecordingWriter::~RecordingWriter()
{
    // Only a started writer needs finishing; without one the RecordingFile's own destructor waits
    // for its closer.
    if (writer.joinable())
        finish();
}

bool RecordingWriter::open(const MuxStreams& streams)
{
    // Kept so each later segment opens with the same encoder parameters.
    fileStreams = streams.copy();
    if (!file.open(fileStreams, options)) {
        noteFailure(file.currentFile(), file.lastError());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Read under the lock by write() when it reports a stall.
        currentPath = file.currentFile();
    }
    // Thread owner: RecordingWriter
    writer = std::thread([this] { run(); });
    return true;
}

void RecordingWriter::write(const AVPacket* packet, const QueuedPacket& descriptor, std::int64_t mediaMs,
                            bool closing)
{
    av::PacketPtr clone(av::copyPacket(packet));
    // A packet that cannot be copied is dropped without any report.
    if (!clone)
        return;
    const std::int64_t now = clock.nowNs();
    Job job{QueuedPacket{std::move(clone), descriptor.isVideo, descriptor.timeBase, descriptor.codecId,
                         descriptor.frameRate, descriptor.sampleRate, descriptor.frameSize},
            mediaMs, closing, now, std::size_t(packet->size)};
    std::unique_lock<std::mutex> lock(mutex);
    if (abandoned || stop)
        return;
    // A disk that takes nothing any more (a write that does not return)
    // must not grow the queue for ever: the recording is given up.
    const bool stalled = !queue.empty() && now - queue.front().queuedNs > kStalledForNs;
    if ((stalled || queuedBytes > kMaxQueuedBytes) && !failedFlag.load()) {
        const QString path = currentPath;
        // The queue is not empty here, because queuedBytes above 256 MiB means jobs are waiting.
        const std::int64_t waitedMs = (now - queue.front().queuedNs) / 1000000;
        const std::size_t waitingBytes = queuedBytes;
        // noteFailure() takes the same non-recursive mutex, so it is released first; calling with
        // the lock held would deadlock.
        lock.unlock();
        qWarning() << "FfmpegEncoderSink: recording stopped; the disk took nothing for" << waitedMs << "ms ("
                   << qulonglong(waitingBytes) << "bytes waiting)";
        noteFailure(path, AVERROR(EIO));
        return;
    }
    queuedBytes += job.bytes;
    queue.push_back(std::move(job));
    wake.notify_one();
}

void RecordingWriter::flush()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (abandoned || stop || !writer.joinable())
        return;
    // The stall check reads the time of the job at the front, a flush too.
    Job job;
    // A job without a packet is a flush marker; writeJob() tells it apart by the null packet.
    job.queuedNs = clock.nowNs();
    queue.push_back(std::move(job));
    wake.notify_one();
}

QString RecordingWriter::failedFile() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return failurePath;
}

int RecordingWriter::failedError() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return failureError;
}

void RecordingWriter::noteFailure(const QString& path, int error)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first failure is kept; later ones would hide its cause.
    if (failedFlag.load())
        return;
    failurePath = path;
    failureError = error;
    failedFlag = true;
}

void RecordingWriter::abandon()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        abandoned = true;
        queue.clear();
        queuedBytes = 0;
        wake.notify_all();
    }
    // No writer: nothing can be writing the file.
    if (!writer.joinable())
        file.abandon();
}

void RecordingWriter::finish()
{
    if (writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            wake.notify_all();
        }
        // run() returns only when the queue is empty, so the join waits until everything queued is
        // written.
        writer.join();
    }
    // An abandoned file was closed by the writer; finish then only waits
    // for a segment still being finished.
    file.finish();
}

void RecordingWriter::waitUntilWritten()
{
    std::unique_lock<std::mutex> lock(mutex);
    // The writer notifies on each pass of its loop and at its end, so this wakes when it is idle
    // or gone.
    wake.wait(lock, [this] { return (queue.empty() && !busy) || !writer.joinable(); });
}

void RecordingWriter::run()
{
    platform::applyThreadRole(platform::ThreadRole::Air, "recording");
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Clearing busy and notifying lets waitUntilWritten() see that the previous job is
            // done.
            busy = false;
            wake.notify_all();
            wake.wait(lock, [this] { return !queue.empty() || stop || abandoned; });
            // Checked before the queue, so jobs still queued after abandon() are dropped.
            if (abandoned)
                break;
            if (queue.empty())
                return; // stopped, everything written
            job = std::move(queue.front());
            queue.pop_front();
            queuedBytes -= job.bytes;
            busy = true;
        }
        writeJob(job);
    }
    file.abandon();
    std::lock_guard<std::mutex> lock(mutex);
    busy = false;
    wake.notify_all();
}

void RecordingWriter::writeJob(Job& job)
{
    // Flush markers still run after a failure; only packets are skipped.
    if (!job.entry.packet) {
        file.flush();
        return;
    }
    if (failedFlag.load())
        return;
    AVPacket* packet = job.entry.packet.get();
    // Rotation comes before the write, so the key frame that triggered it opens the new segment.
    if (file.rotationDueAt(packet, job.entry.isVideo, job.closing)) {
        const bool rotated = file.rotate(fileStreams, options, packet, job.entry.timeBase, job.mediaMs);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Updated even when the rotation fails, so the failure names the file that did not
            // open.
            currentPath = file.currentFile();
        }
        if (!rotated) {
            qWarning() << "FfmpegEncoderSink: recording segment rotation failed:" << file.currentFile()
                       << av::errorText(file.lastError());
            noteFailure(file.currentFile(), file.lastError());
            return;
        }
    }
    const RecordingFile::Written written = file.write(packet, job.entry, job.mediaMs, job.closing);
    if (written.keyframeWanted)
        keyframeWanted = true;
    if (written.givenUp)
        noteFailure(file.currentFile(), file.lastError());
}
