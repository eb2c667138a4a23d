#pragma once

#include "avglue/avptr.h"
#include "avglue/mediafailure.h"
#include "base/clock.h"
#include "engine/frametoken.h"
#include "engine/packedsize.h"
#include "input/filepacer.h"
#include "input/signalwatch.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

class BandWorkers;
class FramePool;
class QTimer;

// Turns one input source string (a file, a network URL, a camera or a
// capture) into pooled RGBA8888 pictures stamped with a presentation time and
// the source generation, handed to the frame callback on a worker thread,
// and into a queue of 48 kHz stereo float audio that the mixer pulls.
//
// Threads:
// - GUI thread (the owner): every public operation except readAudio, and
//   the signal watch's timer, which reads what the workers last delivered.
// - Control thread (lives as long as the object): runs posted source changes
//   one at a time from a one-slot mailbox; a newer command replaces one not
//   yet run.
// - Decode thread (one per applied source): opens the source, decodes,
//   paces, delivers pictures, fills the audio queue.
// - Packet-reader thread (live cameras without a separate microphone) and
//   microphone thread (sources with an "audioSource" item).
// - Conversion helpers (kept while a source runs, none on small machines):
//   take bands of a picture's RGBA conversion while the decode thread waits
//   for them inside convertAndDeliver; they touch only that picture.
// - Capture call thread (a capture through the capture library): the
//   library's calls, and what they write, in a state of its own that it
//   keeps alive; the decode thread waits for each call but leaves one that
//   is still blocked when the decoder stops (see runLibraryCapture).
// - Mixer thread: readAudio.
//
// Lock order: mailboxMutex is never held while another of these locks is
// taken; urlMutex is released before threadMutex is taken; no worker takes
// threadMutex (stopWorkers holds it while joining them).
class FFmpegVideoDecoder : public QObject {
    Q_OBJECT
public:
    static constexpr std::int64_t kNoPts = AV_NOPTS_VALUE;

    explicit FFmpegVideoDecoder(FramePool* pool, QObject* parent = nullptr);
    ~FFmpegVideoDecoder() override;
    FFmpegVideoDecoder(const FFmpegVideoDecoder&) = delete;
    FFmpegVideoDecoder& operator=(const FFmpegVideoDecoder&) = delete;

    // Applies the source on the control thread and returns at once; an empty
    // string stops the decoder.
    void setSource(const QString& url);
    // Stops and joins the worker threads. Blocking.
    void stopWorkers();
    // Ends every thread of this decoder, the control thread too, for good:
    // later sources are ignored, the other operations still answer. Blocking;
    // the destructor calls it.
    void shutdown();
    // Asks the worker threads to end at their next turn.
    void requestStop();
    void requestSeek();
    void setPlayback(qint64 positionMs, bool wantPlaying);
    // Where a playing file stands now, by the picture handed out last;
    // -1 when paused or nothing was handed out since the last seek.
    qint64 playingAtMs() const;
    void setLooping(bool on);
    // Set once, before the first setSource; called on worker threads.
    void setFrameCallback(std::function<void(FrameTokenPtr)>&& callback);
    void setOutputSize(int width, int height);
    QSize effectiveOutputSize() const;
    void setAudioClock(std::shared_ptr<std::function<long long()>> clock);
    // The clock every timing decision of this decoder reads (pictures paced,
    // late ones passed over, a file's sound heard by its pictures, the
    // signal watch) and its pictures are stamped by; the steady clock
    // unless set. GUI thread, before the first source; the clock outlives
    // the decoder.
    void setClock(const Clock& timeSource) { clock = &timeSource; }
    // Mixer thread: writes exactly 2 x frames floats (silence when the queue
    // runs dry) and returns frames.
    int readAudio(float* out, int frames);
    // Blocks until no source change is waiting or running.
    void waitIdle();

    // Snapshots for the owner.
    QSize codedSourceSize() const { return unpackSize(codedSize.load()); }
    QSize displaySourceSize() const { return unpackSize(displaySize.load()); }
    qint64 sourceDurationMs() const { return durationMs.load(); }
    bool isPlaying() const { return playing.load(); }
    bool isLooping() const { return looping.load(); }
    // GUI thread: how long a network source may send nothing.
    int noSignalWaitMs() const { return noSignalAfterMs; }

    // Read and written by the owner directly: it reads generation before
    // setSource and expects the new source's pictures to carry generation+1;
    // it switches audio off for overlay decoders.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> audioEnabled{true};

    // Reader queue bounds.
    static constexpr std::size_t kReaderQueueMaxPackets = 300;
    static constexpr std::uint64_t kReaderQueueMaxBytes = 14680064;

    // The most frame threads a decoder gets: a file larger than 1080p on 2
    // cores.
    static constexpr int kMostFrameThreads = 12;
    // Decoding threads for a picture of width x height on a machine with
    // `cores` logical cores (files, or live network sources when `live`).
    static int videoDecoderThreads(int width, int height, bool live, int cores);
    // Threads, the decode thread included, that convert a picture of
    // width x height to RGBA.
    static int conversionThreads(int width, int height, int cores);

    // A network source that delivers no picture for this long while it plays
    // has lost its signal. The wait starts once the source is open: a slow
    // open is no loss.
    static constexpr int kNoSignalAfterMs = 5000;
    // A live network source whose connection ended or failed is opened again
    // this long after the loss and after each open that failed, until it
    // plays or is replaced or stopped; after the first attempts, less often
    // (each failed attempt also costs a line of the media library's log).
    static constexpr int kReopenEveryMs = 1000;
    static constexpr int kReopenQuickAttempts = 10;
    static constexpr int kReopenLaterEveryMs = 3000;
    static constexpr int kSignalWatchIntervalMs = 250;

    // Audio queue bounds.
    static constexpr int kAudioQueueCapFloats = 768000; // 8 s of 48 kHz stereo
    static constexpr int kFadeInStart = 12288;
    static constexpr int kFadeInStep = 2;
    static constexpr int kOutputSampleRate = 48000;

signals:
    void decodeError(const QString& message);
    // A source that could not be opened or read any further, with what was
    // being done and why; its step is the technical text decodeError would
    // carry. Emitted instead of decodeError for those failures.
    void sourceFailed(const MediaFailure& failure);
    void sourceVideoInfoChanged(int codedWidth, int codedHeight, int displayWidth, int displayHeight,
                                qulonglong generation);
    void playbackEndedNaturally();
    // GUI thread. True: the network source has delivered no picture for
    // kNoSignalAfterMs while playing, counted from its open; a live source
    // whose connection ended and that is being opened again is told so too
    // (a read blocked on a sender that went quiet does not hold the watch
    // up: it runs on a GUI-thread timer).
    // False: pictures came again, or the source was replaced or stopped.
    // Once per change, never repeated while the source stays quiet.
    void noSignalChanged(bool noSignal);

private:
    friend struct FFmpegVideoDecoderProbe; // white-box access for tests

    struct Session;
    struct AudioDecodeState;

    // GUI thread: the watch for a network source that goes quiet.
    void restartSignalWatch(const QString& source);
    void watchSignal();

    // Control thread.
    void postCommand(std::function<void()>&& command);
    void controlLoop();
    void applySource(const QString& source);

    // Decode thread.
    void threadFunc();
    // A live network source that ended or failed: new sessions are opened
    // (see kReopenEveryMs) until one opens (returned) or the decoder stops
    // (null).
    std::unique_ptr<Session> reopenAfterLoss(const QString& source, const QString& microphone);
    void tellOpenFailure(Session& s, const MediaFailure& failure);
    bool openSource(Session& s);
    bool openInput(Session& s);
    bool openVideoDecoder(Session& s);
    void openAudioDecoder(Session& s);
    void runDecodeLoop(Session& s);
    void showPausedPosition(Session& s);
    void finishPlaythrough(Session& s);
    // A looping file's end: the next pass follows on along the timeline,
    // its sound after the last sample of this one.
    void startNextPass(Session& s);
    // A looping file's input ended, and its video decoder can run on into
    // the next pass without being drained: the input is back at its start,
    // read on along the timeline. False when it cannot (the pass then ends
    // as startNextPass says, once the pictures read are played).
    bool runOnIntoNextPass(Session& s);
    // A file's next packet, its video packets on the timeline (see
    // Session::passOffsetUs); at a looping file's end, the next pass's
    // first, when the decoder runs on into it.
    int readFilePacket(Session& s, AVPacket* out);
    // Moves the input to positionMs (see seekTo); false when it cannot.
    bool seekInput(Session& s, qint64 positionMs, bool keepSound);
    // A jump in the file: the sound queued so far is dropped and faded in
    // again after it, unless `keepSound` (a loop's seam, whose sound runs on).
    void seekTo(Session& s, qint64 positionMs, bool keepSound = false);
    // The next picture anchors the pacing anew; the sound waits for it.
    void restartPacing(Session& s);
    int readPacket(Session& s, AVPacket* out);
    int readInputPacket(Session& s, AVPacket* out);
    void packetReaderLoop(Session& s);
    // Appends to the reader queue, dropping the oldest packets beyond its
    // bounds (a single larger packet is still queued).
    static void appendBounded(std::deque<av::PacketPtr>& queue, std::uint64_t& bytes, av::PacketPtr packet);
    bool receiveFilePictures(Session& s);
    void receiveLivePictures(Session& s);
    bool showFilePicture(Session& s);
    // Hands the last picture out again when the requested size changed
    // since it was converted (a file's, while its next picture waits).
    void showAgainIfResized(Session& s);
    bool drainVideoDecoder(Session& s);
    void scrubTo(Session& s);
    void readAheadWhileWaiting(Session& s, std::int64_t waitUs);
    // Drops the held-back packets before the newest key frame among them
    // whose time is notAfterUs at the latest.
    void skipHeldBackToKeyFrame(Session& s, std::int64_t notAfterUs);
    // Late pictures after the input's end: passes over the rest of the pass
    // when decoding it would outlast the sound already read.
    void passOverPassEndIfLate(Session& s);
    bool shouldDropFrame(qint64 ptsUs);
    // bands: null converts on the calling thread alone. standsFor: the
    // pictureId of the picture this one hands out again. Returns the
    // pictureId of the picture handed out, 0 when none was.
    static std::uint64_t convertAndDeliver(AVFrame* frame, AVFrame* softwareFrame, AVStream* stream,
                                           av::SwsPtr& scaler, BandWorkers* bands, FramePool* pool, QSize target,
                                           FFmpegVideoDecoder* decoder, bool blockingAcquire, std::int64_t dueNs = 0,
                                           std::uint64_t standsFor = 0);
    // The conversion alone: the picture ready to hand out, null when none
    // could be made.
    static FrameTokenPtr convertPicture(AVFrame* frame, AVFrame* softwareFrame, AVStream* stream, av::SwsPtr& scaler,
                                        BandWorkers* bands, FramePool* pool, QSize target, FFmpegVideoDecoder* decoder,
                                        bool blockingAcquire, std::int64_t dueNs = 0, std::uint64_t standsFor = 0);
    void runDesktopCapture(const QString& source);
    void runWindowCapture(const QString& source);
    // What one turn of a capture loop got from its source: a packed BGRA
    // picture (stride width x 4, stamped on the steady clock), a wait before
    // the next turn, or the end of the capture.
    struct CaptureTurn {
        enum Kind { Picture, Wait, End };
        Kind kind = Wait;
        const std::uint8_t* bgra = nullptr; // not owned; valid until the next turn
        int width = 0;
        int height = 0;
        std::int64_t timestampUs = 0;
        int waitUs = 0; // Wait: 0 takes the next turn at once

        static CaptureTurn picture(const std::uint8_t* bgra, int width, int height, std::int64_t timestampUs)
        {
            return {Picture, bgra, width, height, timestampUs, 0};
        }
        static CaptureTurn waitFor(int us) { return {Wait, nullptr, 0, 0, 0, us}; }
        static CaptureTurn end() { return {End, nullptr, 0, 0, 0, 0}; }
    };
    // The loop every capture runs on the decode thread: it follows stop,
    // pause (calling whilePaused, if set, each paused turn), seek and audio
    // flush, takes the source's turns from grab, and delivers each picture
    // stamped with its time since startUs unless it is dropped against the
    // sound's clock.
    void runCaptureLoop(std::int64_t startUs, const std::function<CaptureTurn()>& grab,
                        const std::function<void()>& whilePaused = {});
    // How a capture through the capture library ended: stopped or with its
    // failure reported, without a handle from the library (nothing
    // reported), or because the window or monitor is gone (nothing
    // reported).
    enum class LibraryCaptureEnd { Ended, NoHandle, SourceGone };
    // Captures through runCaptureLoop from a capture library handle made for
    // the window or, when `monitor`, the monitor `target`. The library's
    // calls run on a thread of their own, which destroys the handle after
    // the last: a stop, and so the decoder's shutdown, never waits for a
    // call blocked in the library. A picture beyond capacityBytes ends it,
    // reported as a failure to read source. Pictures are stamped with their
    // time since startUs (steady clock).
    LibraryCaptureEnd runLibraryCapture(const QString& source, bool monitor, std::uintptr_t target,
                                        int capacityBytes, int transientWaitUs, std::int64_t startUs);
    // Scales a packed BGRA picture into the target as an RGBA token with
    // black bars; silent when the picture or the pool cannot be used.
    static void deliverCapturedFrame(const std::uint8_t* bgra, int width, int height, int stride, av::SwsPtr& scaler,
                                     FramePool* pool, QSize target, FFmpegVideoDecoder* decoder,
                                     std::int64_t timestampUs);

    // Decode and microphone threads.
    void decodeAudioPacket(AudioDecodeState& a, const AVPacket* packet);
    void receiveAudioFrames(AudioDecodeState& a);
    // Queues `converted` frames from a.sampleBuffer.
    void pushConverted(AudioDecodeState& a, int converted, std::int64_t mediaUs);
    // Decode thread: the sound the decoder and the resampler still hold, at
    // the end of the file.
    void drainAudioDecoder(AudioDecodeState& a);
    void runMicrophoneCapture();
    // Opens the separate microphone with its audio decoder in `a`; null (the
    // error reported) when it cannot.
    av::InputPtr openMicrophone(const QString& microphone, void* interruptOpaque, AudioDecodeState& a, int* index);
    void clearAudio(bool fadeIn);
    // mediaUs: the media time of the first sample, kNoPts when unknown.
    void pushAudio(const float* samples, int frames, std::int64_t mediaUs = kNoPts);
    // Caller holds audioMutex: the sound moved onto the pictures' clock
    // before a read at nowUs; returns the frames of silence that go first.
    int alignSoundLocked(std::int64_t nowUs, int frames);
    // Decode thread, at a loop's seam: the queued sound ends at media time
    // endUs, where the next pass's begins (cut there, or silent up to it
    // when the file's sound ends before its pictures).
    void endSoundPassAt(std::int64_t endUs);
    // Caller holds audioMutex: drops up to `frames` from the head.
    void dropAudioLocked(std::int64_t frames);
    std::int64_t queuedAudioFrames();

    // Worker threads.
    void updateSourceInfo(int codedWidth, int codedHeight, int displayWidth, int displayHeight);
    void deliverFrame(FrameTokenPtr&& frame);
    void postPlaybackEnded();
    void postDecodeError(const QString& message);
    void postSourceFailed(const MediaFailure& failure);
    std::int64_t readAudioClock();

    FramePool* const pool; // not owned; outlives this object
    const Clock* clock = &Clock::steady(); // set before the first source

    // Written by the GUI thread, read by the workers: one 64-bit word each so
    // a pair is always read consistently.
    std::atomic<std::uint64_t> requestedSize{0};
    // Published by the worker threads, reset by the control thread.
    std::atomic<std::uint64_t> codedSize{0};
    std::atomic<std::uint64_t> displaySize{0};

    // Guarded by urlMutex.
    std::mutex urlMutex;
    QString url;
    QString audioSource;

    // Decode thread only while a source runs; reset by the control thread
    // while no worker runs.
    std::int64_t videoOriginUs = kNoPts;
    std::int64_t clockOriginFrames = kNoPts;

    // Set by the control or decode thread, read by the workers.
    std::atomic<bool> separateAudio{false};
    std::atomic<bool> liveDeviceAudioMaster{false};
    std::atomic<std::int64_t> newestAudioPtsUs{kNoPts};
    // Threads of the open video decoder, as libavcodec reports them (tests).
    std::atomic<int> openedVideoThreads{0};
    // Tests: each file picture takes this much longer to decode, as on a
    // machine too slow for the file.
    std::atomic<std::int64_t> extraDecodeUs{0};

    // Guards starting and joining decodeThread and microphoneThread.
    std::mutex threadMutex;

    // Guarded by mailboxMutex.
    std::mutex mailboxMutex;
    std::condition_variable workCondition;
    std::condition_variable idleCondition;
    std::function<void()> pendingCommand;
    bool commandRunning = false;
    bool exitRequested = false;
    std::thread controlThread;

    // Guarded by threadMutex.
    std::thread decodeThread;
    std::thread microphoneThread;

    // Guarded by audioClockMutex.
    std::mutex audioClockMutex;
    std::shared_ptr<std::function<long long()>> audioClock;

    // Written by the GUI and control threads, read by the workers; each read
    // or exchanged on its own.
    std::atomic<bool> stopRequested{true};
    std::atomic<qint64> positionMs{0};
    std::atomic<bool> playing{false};
    std::atomic<qint64> lastShownMs{-1};
    std::atomic<qint64> lastRequestedMs{-1};
    std::atomic<qint64> shownMs{-1}; // media time of the picture handed out last
    std::atomic<qint64> durationMs{-1};
    std::atomic<bool> seekRequested{false};
    std::atomic<bool> looping{false};
    std::atomic<bool> endedOnce{false};
    std::atomic<bool> flushAudioRequested{false};

    // Set once by the owner before the first source; called on workers.
    std::function<void(FrameTokenPtr)> frameCallback;

    // Written by the worker threads when a picture is decoded, read by the
    // signal watch: microseconds of the decoder's clock.
    std::atomic<std::int64_t> lastPictureUs{0};
    // True from the start of a decode thread to its end (set by the control
    // thread, cleared by the decode thread as it leaves).
    std::atomic<bool> decoding{false};
    // The decode thread's source has opened (cleared by the control thread
    // before a source starts; it stays set while a lost source reopens).
    std::atomic<bool> sourceOpen{false};
    // GUI thread only.
    QTimer* signalWatch = nullptr; // a child of this object
    int noSignalAfterMs = kNoSignalAfterMs; // tests shorten it
    SignalWatch signalState{std::int64_t(kNoSignalAfterMs) * 1000};

    // Guarded by audioMutex.
    std::mutex audioMutex;
    std::deque<float> audioQueue;
    int fadeInRemaining = 0;
    // A file's sound is heard by its pictures' clock, not as fast as the
    // mixer empties the queue: its queue depth would otherwise set how far
    // the sound lags the pictures (and every dry read would add to it).
    // While no picture has anchored the clock, the sound waits.
    bool soundFollowsPictures = false;
    FilePacer pictureClock; // a copy of the decode thread's pacer once anchored
    // Media time of the queue's first sample, in 48 kHz samples; kNoPts when
    // unknown.
    std::int64_t queueHeadSamples = kNoPts;
    // Some of the queue's stretch has been read: from here on it plays at
    // its rate and never waits for its pictures (late ones wait or are
    // passed over instead). A new stretch (a seek, a queue that ran dry)
    // may wait for its time once.
    bool soundHeard = false;
};
