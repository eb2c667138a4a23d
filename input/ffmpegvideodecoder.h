#pragma once

#include "avglue/mediafailure.h"
#include "base/clock.h"
#include "base/timeunits.h"
#include "engine/frametoken.h"
#include "input/decodethreads.h"
#include "input/livesoundsync.h"
#include "input/livestream.h"
#include "input/pictureoutlet.h"
#include "input/playbackrequest.h"
#include "input/reopenbackoff.h"
#include "input/signalwatch.h"
#include "input/soundqueue.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class FramePool;
class QTimer;
struct SourceContext;

// Turns one input source string (a file, a network URL, a camera or a
// capture) into pooled RGBA8888 pictures stamped with a presentation time and
// the source generation, handed to the frame callback on a worker thread,
// and into a queue of 48 kHz stereo float audio that the mixer pulls.
//
// This class takes the owner's requests and runs the source on its threads;
// the work is done by its parts, each readable on its own: a file by
// FilePlayback, a live stream or camera by LiveStream, a monitor or window
// by ScreenCapture, all over a SourceSession (the open input and its
// decoders) except the captures; the pictures leave through PictureOutlet,
// the sound through SoundQueue (fed by SoundDecoder, and by
// MicrophoneCapture for a separate microphone).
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
//   for them; they touch only that picture.
// - Capture call thread (a capture through the capture library): the
//   library's calls, and what they write, in a state of its own that it
//   keeps alive; the decode thread waits for each call but leaves one that
//   is still blocked when the decoder stops (see CaptureLibraryCalls).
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
    // late ones passed over, a file's sound heard by its pictures, a lost
    // source's reopen back-off, a capture's start, the signal watch) and
    // its pictures are stamped by; the steady clock unless set. GUI thread,
    // before the first source; the clock outlives the decoder.
    void setClock(const Clock& timeSource);
    // Mixer thread: writes exactly 2 x frames floats (silence when the queue
    // runs dry) and returns frames.
    int readAudio(float* out, int frames);
    // Blocks until no source change is waiting or running.
    void waitIdle();

    // Snapshots for the owner.
    QSize codedSourceSize() const { return outlet.codedSourceSize(); }
    QSize displaySourceSize() const { return outlet.displaySourceSize(); }
    qint64 sourceDurationMs() const { return request.durationMs.load(); }
    bool isPlaying() const { return request.playing.load(); }
    bool isLooping() const { return request.looping.load(); }
    // GUI thread: how long a network source may send nothing.
    int noSignalWaitMs() const { return noSignalAfterMs; }

    // Read and written by the owner directly: it reads generation before
    // setSource and expects the new source's pictures to carry generation+1;
    // it switches audio off for overlay decoders.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> audioEnabled{true};

    // Reader queue bounds (a live camera's packet reader).
    static constexpr std::size_t kReaderQueueMaxPackets = LiveStream::kReaderQueueMaxPackets;
    static constexpr std::uint64_t kReaderQueueMaxBytes = LiveStream::kReaderQueueMaxBytes;

    // The most frame threads a decoder gets: a file larger than 1080p on 2
    // cores.
    static constexpr int kMostFrameThreads = decodethreads::kMostFrameThreads;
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
    // (see ReopenBackOff).
    static constexpr int kReopenEveryMs = int(timeunits::usToMs(ReopenBackOff::kEveryUs));
    static constexpr int kReopenQuickAttempts = ReopenBackOff::kQuickAttempts;
    static constexpr int kReopenLaterEveryMs = int(timeunits::usToMs(ReopenBackOff::kLaterEveryUs));
    static constexpr int kSignalWatchIntervalMs = 250;

    // Audio queue bounds.
    static constexpr int kAudioQueueCapFloats = SoundQueue::kCapFloats; // 8 s of 48 kHz stereo
    static constexpr int kFadeInStart = SoundQueue::kFadeInStart;
    static constexpr int kFadeInStep = SoundQueue::kFadeInStep;
    static constexpr int kOutputSampleRate = SoundQueue::kOutputSampleRate;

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

    // GUI thread: the watch for a network source that goes quiet.
    void restartSignalWatch(const QString& source);
    void watchSignal();

    // Control thread.
    void postCommand(std::function<void()>&& command);
    void controlLoop();
    void applySource(const QString& source);

    // Decode thread: opens the source and runs the part that plays it.
    void runSource();
    // Worker threads: what the parts are lent (see SourceContext).
    SourceContext sourceContext();
    void postPlaybackEnded();
    void postDecodeError(const QString& message);
    void postSourceFailed(const MediaFailure& failure);

    const Clock* clock = &Clock::steady(); // not owned; set before the first source

    // The owner's requests; see PlaybackRequest for who writes what.
    PlaybackRequest request;
    // Where pictures and sound leave the decoder, and what keeps a live
    // source's pictures with its sound; each says its own threads.
    PictureOutlet outlet;
    SoundQueue sound;
    LiveSoundSync liveSync;

    // Guarded by urlMutex.
    std::mutex urlMutex;
    QString url;
    QString audioSource;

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

    // True from the start of a decode thread to its end (set by the control
    // thread, cleared by the decode thread as it leaves).
    std::atomic<bool> decoding{false};
    // The decode thread's source has opened (cleared by the control thread
    // before a source starts; it stays set while a lost source reopens).
    std::atomic<bool> sourceOpen{false};
    // GUI thread only.
    QTimer* signalWatch = nullptr; // a child of this object
    int noSignalAfterMs = kNoSignalAfterMs; // tests shorten it
    SignalWatch signalState{timeunits::msToUs(kNoSignalAfterMs)};
};
