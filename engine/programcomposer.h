#pragma once

#include "base/outputrate.h"
#include "engine/frametoken.h"
#include "engine/overlaysnapshot.h"
#include "engine/programstamps.h"

#include <QHash>
#include <QImage>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class FramePool;
class QThread;
class VulkanCompositor;

// Composes the program picture on a thread of its own: the newest program
// frame of the decoders, the window's still pictures and idle frames, each
// with the overlays, stamped on the program's time line, sent to the output
// (the owner's router) and handed back to the owner for the preview. The GUI
// thread only posts commands and overlay snapshots, so a busy GUI never
// holds up what goes on air.
//
// Cuts: every change of the program's time line (another source, a new file
// on the program channel) counts one cut. A picture is published only while
// the cut count it was taken under is still current, and the count changes,
// the router's time line is reset and the waiting frame is dropped under
// one lock, so no picture of the old source follows a cut.
//
// Threads: the constructor, stop and the commands run on the GUI thread;
// putBase on decoder threads, putOverlayFrame on the slot's overlay decoder
// thread (one at a time per slot); cuts() anywhere. The hooks
// are called on the compose thread, but for resetTimeline, which cut() calls
// on the GUI thread.
// Lock order: submitMutex, then inboxMutex, then the pools' locks (frames
// released under inboxMutex take their pool's mutex). The hooks submit,
// resetTimeline and published run under submitMutex, overlayPicture under no
// lock; they may take the router's and their own mailboxes' locks, never
// one of this object's.
class ProgramComposer {
public:
    static constexpr int kOverlaySlots = 4;

    // One composition as the owner publishes it. `base` is the decoded
    // picture (null for the window's own pictures and recompositions);
    // `cuts` the cut count it was published under.
    struct Published {
        FrameTokenPtr base;
        FrameTokenPtr program;
        std::uint64_t cuts = 0;
    };
    // A video overlay's newest picture at its box size, and a thumbnail.
    struct OverlayPicture {
        int mediaId = -1;
        qint64 ptsMs = 0;
        QImage picture;
        QImage thumbnail;
    };
    struct Hooks {
        // The output: takes a composed frame, starts a new time line.
        std::function<void(const FrameTokenPtr&)> submit;
        std::function<void()> resetTimeline;
        std::function<void(Published&&)> published;
        std::function<void(int slot, OverlayPicture&&)> overlayPicture;
        // Whether the slot still plays this media id (read per picture).
        std::function<bool(int slot, int mediaId)> overlayBound;
    };

    // `pool` is not owned and outlives this object. Starts the thread; the
    // OpenGL path of the compositor goes with it where allowed.
    ProgramComposer(FramePool* pool, Hooks hooks);
    ~ProgramComposer();
    ProgramComposer(const ProgramComposer&) = delete;
    ProgramComposer& operator=(const ProgramComposer&) = delete;

    static constexpr int kThumbnailWidth = 320;
    static constexpr int kThumbnailHeight = 180;

    std::uint64_t cuts() const { return cutCount.load(std::memory_order_acquire); }

    // Decoder threads. `cutsSeen` is cuts() read before the frame was found
    // to be the program's.
    void putBase(FrameTokenPtr frame, std::uint64_t cutsSeen);
    // Copies the frame and makes its thumbnail on the calling thread: a new
    // overlay's first pictures go into fresh memory, and filling that on the
    // compose thread held the program's pictures up. Calls for one slot come
    // one at a time (its decoder's threads follow one another).
    void putOverlayFrame(int slot, int mediaId, FrameTokenPtr frame);

    // GUI thread.
    void cut(bool newTimeline);
    void setOverlays(std::shared_ptr<const OverlaySnapshot> overlays);
    // The output's rate: how far apart the copies of a late still picture
    // are stamped.
    void setOutputRate(OutputRate rate);
    // Composes the channel's last picture again (the overlays changed while
    // it sends none). Left out when a picture the channel sent is taken up
    // after the call or together with it, or one later than `base` was
    // composed before: that one is newer and carries the change, and the
    // older one after it would go out of order or twice. Left out too when
    // a later call waits behind it: several changes in one go (overlays
    // added together) cost the program one composition, not one each.
    void recompose(FrameTokenPtr base);
    // The idle picture, unless a picture is published between the call and
    // its turn. A picture made on a tick of the GUI thread goes out once for
    // each of its due times (steady ns, oldest first; none: when it comes).
    void submitBlank(std::int64_t ptsUs, std::vector<std::int64_t> dueTimes = {});
    void submitImage(const QImage& image, std::int64_t ptsUs, std::vector<std::int64_t> dueTimes = {});
    void forgetVideoPicture(int mediaId);
    // Posts one throwaway composition at the pool's size, so text, pictures
    // and drawing are laid out for it before the frames of that size come;
    // posts nothing when the program is composed at that size already.
    // Returns whether it posted; waitForCommands tells when it has run.
    bool prepareForOutputSize();
    // Waits up to `limit` until the commands posted so far have run; false
    // when they have not.
    bool waitForCommands(std::chrono::milliseconds limit);
    // Ends and joins the thread and the compositor's band threads; nothing
    // is composed afterwards. GUI thread.
    void stop();

    // Program frames published so far (diagnostics, tests): the preview
    // shows only the newest, so it cannot count them.
    std::uint64_t publishedFrames() const { return publishedCount.load(std::memory_order_acquire); }
    // The still picture's canvas, for tests: its cache key; 0 before one.
    qint64 imageCanvasKey() const { return canvasKey.load(std::memory_order_acquire); }

private:
    // A video overlay's picture as its decoder thread made it: a copy of
    // the decoded frame (whose pooled buffer went back at once) and its
    // thumbnail.
    struct PendingOverlay {
        int mediaId = -1;
        qint64 ptsMs = 0;
        QImage picture;
        QImage thumbnail;
    };
    // What one overlay slot's decoder thread keeps between its pictures.
    struct SlotPictures {
        VideoPictureBuffers buffers;
        QImage thumbnail;
    };
    using Command = std::function<void()>;

    void post(Command command);
    void run();
    void adoptOverlays(std::shared_ptr<const OverlaySnapshot> overlays);
    void takeOverlayFrame(int slot, PendingOverlay&& pending);
    const OverlaySnapshot* overlaysForFrame();
    void composeAndPublish(FrameTokenPtr base, std::uint64_t cutsSeen, bool decoded,
                           const std::vector<std::int64_t>& dueTimes = {});
    void composeImage(const QImage& image, std::int64_t ptsUs, std::uint64_t cutsSeen,
                      const std::vector<std::int64_t>& dueTimes);
    FrameTokenPtr uniformFrame(unsigned char byte);

    FramePool* pool; // not owned
    const Hooks hooks;
    QThread* thread = nullptr; // owned; GUI thread

    // Written on the GUI thread under submitMutex, read anywhere.
    std::atomic<std::uint64_t> cutCount{0};
    // Written on the compose thread, read by tests.
    std::atomic<qint64> canvasKey{0};
    std::atomic<std::uint64_t> publishedCount{0};
    // Written on the compose thread, read by the GUI thread: pictures the
    // channels sent that were taken up for composing.
    std::atomic<std::uint64_t> decodedTaken{0};
    // Counted on the GUI thread, read by the compose thread: recompositions
    // asked for so far.
    std::atomic<std::uint64_t> recomposeCalls{0};
    // Written on the compose thread, read by the GUI thread: the size of the
    // last program composition (packSize), 0 before the first.
    std::atomic<std::uint64_t> composedSize{0};

    // Held from the cut check to the hand-over of a composed frame, and by
    // cut() around the count, the drop and the router's reset.
    std::mutex submitMutex;
    // Guarded by submitMutex: the output's rate, written on the GUI thread.
    OutputRate outputRate;

    std::mutex inboxMutex;
    std::condition_variable wake;
    // Guarded by inboxMutex.
    FrameTokenPtr pendingBase;
    std::uint64_t pendingBaseCuts = 0;
    std::array<PendingOverlay, kOverlaySlots> pendingOverlays;
    std::deque<Command> commands;
    std::shared_ptr<const OverlaySnapshot> pendingSnapshot;
    bool snapshotPosted = false;
    bool stopping = false;

    // Compose thread only (the GUI thread before the start and after the join,
    // when stop() releases it).
    std::unique_ptr<VulkanCompositor> compositor;
    ProgramStamps stamps;
    std::shared_ptr<const OverlaySnapshot> overlays;
    std::shared_ptr<const OverlaySnapshot> composedOverlays; // `overlays` with the pictures below
    QHash<int, VideoPictureBuffers> videoPictures; // by media id, from the decoders

    // Each only on its slot's decoder thread.
    std::array<SlotPictures, kOverlaySlots> slotPictures;
    QImage imageCanvas;
    qint64 imageKey = 0;
    struct LastDecoded {
        bool valid = false;
        std::uint64_t cuts = 0; // the cut count it was sent under
        std::uint64_t generation = 0;
        std::int64_t ptsUs = 0;
    };
    LastDecoded lastDecoded; // the last picture a channel sent that was taken up
    // The pictureIds of the last program picture handed to the output and
    // of the base it was composed from.
    struct LastComposed {
        std::uint64_t basePictureId = 0;
        std::uint64_t pictureId = 0;
    };
    LastComposed lastComposed;
};
