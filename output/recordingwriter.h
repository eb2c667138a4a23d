#pragma once

#include "output/muxtarget.h"
#include "output/recordingfile.h"
#include "output/recordingfilelist.h"
#include "output/segmentoptions.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class Clock;

// The recording of an output run, written beside the encode thread: the
// encode thread hands each packet over and goes on, and a thread of its own
// writes the packets to the RecordingFile (segments, failed-write streak).
// A disk that fills or stalls takes its time on that thread only: a full
// disk may take tens of milliseconds to refuse each write, and the encode
// thread that feeds the stream destinations must never wait for it.
//
// Threads:
// - Encode thread: every public function.
// - The writer: the RecordingFile from the end of open() until finish() or
//   the destructor joins it (the encode thread has it before and after).
class RecordingWriter {
public:
    // A disk that has taken nothing for this long ends the recording.
    static constexpr std::int64_t kStalledForNs = 5'000'000'000LL;

    // The stall and the streak of failed writes are judged on `clock` (not
    // owned; outlives the writer).
    RecordingWriter(const QString& recordPath, const SegmentOptions& options,
                    std::shared_ptr<RecordingFileList> files, MuxOpenOptions openOptions, const Clock& clock);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Opens the first file on the calling thread, then starts the writer.
    // A file that does not open leaves the failure to failedFile() and
    // failedError(), and no writer.
    bool open(const MuxStreams& streams);
    // Queues a copy of the packet (in the encoder's time base) with
    // the media time it was made at; returns at once.
    void write(const AVPacket* packet, const QueuedPacket& descriptor, std::int64_t mediaMs, bool closing);
    // Queues a hand-over of what the file's I/O buffered to the system.
    void flush();
    // True once after the writer found a segment due: the next picture
    // should be a key frame.
    bool takeKeyframeRequest() { return keyframeWanted.exchange(false); }
    // The recording cannot go on: its writes keep failing, a segment did
    // not open, or the disk has taken nothing for a while.
    bool failed() const { return failedFlag.load(); }
    // The file and FFmpeg error of the failure (or of the failed open).
    QString failedFile() const;
    int failedError() const;
    // Ends the recording without waiting: what is queued is dropped, and
    // the writer closes the file as far as the disk took it once its
    // current write returns.
    void abandon();
    // Writes what is queued, then the trailer, and waits for both.
    void finish();

    // Tests: waits until the writer has taken everything queued so far.
    void waitUntilWritten();

private:
    struct Job {
        QueuedPacket entry; // the packet's clone with its stamping facts; no packet: a flush
        std::int64_t mediaMs = 0;
        bool closing = false;
        std::int64_t queuedNs = 0; // on `clock`; every job has it, the stall is judged from it
        std::size_t bytes = 0;
    };

    void run();
    void writeJob(Job& job);
    void noteFailure(const QString& path, int error);

    const Clock& clock;
    RecordingFile file;
    MuxOpenOptions options;
    MuxStreams fileStreams; // the encoders' parameters at open, for each segment

    std::atomic<bool> keyframeWanted{false};
    std::atomic<bool> failedFlag{false};

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex.
    std::deque<Job> queue;
    std::size_t queuedBytes = 0;
    bool stop = false;      // finish: write what is queued, then end
    bool abandoned = false; // abandon: drop what is queued, then end
    bool busy = false;      // the writer holds a job
    QString currentPath; // the file the writer writes now
    QString failurePath;
    int failureError = 0;

    std::thread writer; // joined by finish, at the latest on destruction

};
