#pragma once

#include "engine/frametoken.h"
#include "engine/programclock.h"
#include "engine/programcontrol.h"
#include "show/stillpicturegrid.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class CompositionController;
class FramePipeline;
class OverlayManager;
class QTimer;

// A channel as the program rules read it at the moment they decide.
struct ProgramChannelStatus {
    QString source; // local path or URL; empty when nothing is loaded
    bool playing = false;
    qint64 positionMs = 0;
};

// How long the still picture pump waits for its next tick: until the next
// grid point (rounded up to whole ms), at least 1 ms, at most 200 ms.
int stillPumpWaitMs(std::int64_t nowNs, std::int64_t nextDueNs);

// Slideshow interval limits.
int clampSlideshowIntervalMs(int intervalMs);

// Decides what feeds the program picture and when it is composed: a channel,
// a still-image slideshow or nothing (the idle picture); the hand-over of
// channel sources to the pipeline, the image pump while output runs, the
// composition tick (once an output interval) and the program clock it
// advances. A show runs with it alone (its output started by
// startProgramOutput, show/outputstart.h); the main window drives it from
// its panels, the arrangement runner through ProgramControl.
//
// The channels' state (source, playing, position) is not kept here: it is
// read through the channel status reader whenever a rule needs it, so it is
// never stale against the controls that own it.
//
// GUI thread only. The pipeline, the composition controller and the overlay
// model are not owned; each outlives the director or is disconnected from it
// before it goes. The timers are the director's children.
//
// Slideshow pictures are read on slideshowPool: a task owns its copy of the
// path and posts its picture back to the GUI thread tagged with the start it
// belongs to; every slideshow field is touched on the GUI thread only.
// shutdown() and the destructor join the reads.
class ProgramDirector : public QObject, public ProgramControl {
    Q_OBJECT
public:
    static constexpr int kChannels = 4;
    using ChannelStatusReader = std::function<ProgramChannelStatus(int channel)>;

    // Any of the three may be null; the rules that need it then do nothing.
    // Every time the director decides on (the program clock's ticks, the
    // still pictures' grid and stamps, the recompose and no-picture waits)
    // is read from `clock`, which outlives the director.
    ProgramDirector(FramePipeline* pipeline, CompositionController* composition, OverlayManager* overlays,
                    QObject* parent = nullptr, const Clock& clock = Clock::steady());
    ~ProgramDirector() override;

    // Without a reader no channel has a source.
    void setChannelStatusReader(ChannelStatusReader reader);
    // Connects the engine objects, starts the program clock at 0 and running
    // and the composition tick, and hands the channel sources over.
    void start();

    // 0..3 while a channel is the program source, otherwise -1.
    int programChannelIndex() const;
    bool programChannelHasSource() const;
    bool inImageMode() const;

    // ProgramControl.
    OverlayManager* overlayModel() override;
    void restartProgramClock() override;
    void setProgramClockPosition(qint64 ms) override;
    // Returns at once: the pictures are read on workers, and the program
    // keeps its picture until the first readable one is ready.
    void startImagePlayback(const QStringList& paths, int intervalMs, bool resetClock, bool loop) override;
    void setChannelLooping(int channel, bool loop) override;
    void switchProgramToChannel(int channel, bool followChannel) override;

    // The slideshow ends and the program shows nothing.
    void stopImagePlayback(bool resetClock);
    // The program channel is taken off the program, which shows nothing; the
    // clock runs on.
    void takeProgramOffChannel();

    // What the controls of a channel report.
    void setChannelPlayback(int channel, qint64 positionMs, bool playing);
    void seekChannel(int channel, qint64 positionMs);
    // A channel's source changed (or its loop flag): the program channel's
    // new source goes to the program, every channel's to the pipeline.
    void refreshChannelSource(int channel);
    void syncChannelSources();

    // A refresh of the program's routing after the current event, at most
    // one pending.
    void scheduleProgramRefresh();
    // The idle picture, when neither a channel nor a slideshow feeds the
    // program.
    void updateIdleProgram();

    // One step of the composition tick and of the slideshow; their timers
    // call them.
    void onCompositionTick();
    void advanceImageSlideshow();

    // Stops what drives the program - the composition tick, the slideshow's
    // steps, the image pump - drops the pictures still to be read and joins
    // the readers. What is on program stays. The owner calls it before the
    // pipeline shuts down; start() would run the tick again.
    void shutdown();

    // Output run: after a successful start, before a stop, and after the
    // engine ended the output by itself (a transport or recording failure).
    void onOutputStarted();
    void stopStillPump();
    void onOutputEnded();

signals:
    // The program moved on: a tick, a slideshow step or a new base frame.
    // A scheduler steps its run here.
    void programMoved();
    // The channel now chosen for the program, -1 when a slideshow took over.
    void programChannelChosen(int channel);
    // The program picture is gone until the next one is composed.
    void programPictureCleared();
    void slideshowPlayingChanged(bool playing);
    // The program channel sends no picture: cut to and silent, or stalled
    // while it plays. Once, until it sends a picture again.
    void programChannelSendsNoPicture(int channel);

private:
    friend struct ProgramDirectorTestAccess;

    ProgramChannelStatus channelStatus(int channel) const;
    const QImage& currentSlideshowImage() const;
    void refreshProgramRouting(bool skipWhenChannelPlays);
    qint64 nextImageFramePts();
    // While the output runs, a still picture (the slideshow's, or the idle
    // picture when nothing feeds the program) is sent on the pump's ticks,
    // due at the grid's times.
    void updateStillPump();
    void pumpStillPicture();
    bool stillPumpWanted() const;
    // The due times of a still picture sent now: none while the output
    // stops; `again`: the last grid point again when none passed since.
    std::vector<std::int64_t> stillDueTimes(bool again);
    void submitIdlePicture(bool again);
    void pushCurrentSlideshowImage();
    // The slideshow's pictures, timers and pump go; the program source and
    // picture are the caller's.
    void endSlideshow();
    // Drops the pictures still being read; their results are ignored.
    void cancelSlideshowLoad();
    void onSlideshowPictureRead(quint64 generation, int index, QImage image);
    void beginSlideshow();
    void composeOnTick();
    // The composition tick keeps the interval of the output rate set for the
    // next run.
    void followOutputRate();
    void onBaseFrameReady(FrameTokenPtr frame);
    // The program channel is new (a cut, a new source): its first picture
    // is awaited from now.
    void waitForProgramPicture();
    void watchProgramPictures(int channel, bool playing);
    void onOverlayFrameReady(int mediaId, qint64 ptsMs, const QImage& image);

    FramePipeline* framePipeline;
    CompositionController* compositionController;
    OverlayManager* overlayManager;
    ChannelStatusReader channelStatusReader;

    const Clock& clock; // not owned
    ProgramClock programClock;
    QTimer* compositionTimer;
    // The time of the last recompose while the program channel plays during
    // output; none when not started.
    std::optional<qint64> lastRecomposeMs;
    qint64 lastBaseFrameMs = 0; // when the program channel last sent a picture
    int compositionTickCount = 0;
    bool programRefreshPending = false;
    // Since when the program channel has sent no picture (ms of the director's clock),
    // whether it was just cut to, and whether the operator was told.
    struct ProgramPictureWait {
        qint64 sinceMs = 0;
        bool afterCut = false;
        bool told = false;
    };
    ProgramPictureWait programPictureWait;

    QTimer* slideshowTimer;
    int slideshowIndex = 0;
    bool slideshowLoop = true;
    // The readable pictures of the show on program, in order; while a load
    // runs, those of its paths read so far (a prefix of the list).
    QList<QImage> slideshowImages;
    // Thread owner: ProgramDirector
    QThreadPool slideshowPool;
    // Bumped by every start and stop: a picture of an older start is dropped.
    quint64 slideshowGeneration = 0;
    bool slideshowLoading = false;
    // By path index: empty until read, a null image for an unreadable file.
    QList<std::optional<QImage>> slideshowReads;
    int slideshowReadsTaken = 0;
    // The started show's first picture is on program.
    bool slideshowStarted = false;
    // A step came while its picture was still being read.
    bool slideshowStepWaiting = false;
    // Up to when (ns of `time`) the show's steps have moved the program
    // clock on: from the show's start, by whole milliseconds.
    std::int64_t slideshowCountedNs = 0;
    int pendingIntervalMs = 0;
    bool pendingResetClock = false;
    bool pendingLoop = true;
    QTimer* stillPumpTimer;
    StillPictureGrid stillGrid;
    // The time the slideshow's stamps count from while the output runs.
    std::optional<std::int64_t> imagePtsOriginNs;
};
