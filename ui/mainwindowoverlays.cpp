// Image and video items of the overlay editor bound to the program: their
// overlay ids, the overlay model records, the overlay-video decoder slots and
// the overlay audio routing.

#include "ui/mainwindow.h"

#include "engine/canvasgeometry.h"
#include "show/framepipeline.h"
#include "engine/mediaoverlaydata.h"
#include "engine/overlaymanager.h"
#include "engine/previewaudiomixer.h"
#include "show/programdirector.h"
#include "net/streamurl.h"
#include "schedule/arrangementrunner.h"
#include "ui/failuremessage.h"
#include "ui/mediaoverlaywidget.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

namespace {

// Delay before a newly bound overlay video is first asked for its duration. A file not open by
// then is finished later by onOverlaySourceOpened.
constexpr int kDurationAskDelayMs = 150;

// Builds the model record for a video overlay from its rectangle in the editor's scene, converted
// out of reference canvas coordinates. Z order 0 and opacity 1 are fixed for videos.
MediaOverlayData videoRecord(int id, const QString& path, const QRectF& rectInScene, bool visible,
                             qint64 positionMs, bool playing)
{
    MediaOverlayData d;
    d.id = id;
    d.kind = MediaOverlayData::kVideo;
    d.path = path;
    d.rect = fromReferenceCanvasRect(rectInScene);
    d.visible = visible;
    d.zIndex = 0;
    d.opacity = 1.0;
    d.positionMs = positionMs;
    d.playing = playing;
    return d;
}

} // namespace

// Returns the item's id and assigns the next one from nextOverlayId on first sight. Video and
// image ids live in separate hashes but share one counter, so an id never names both kinds. The
// destroyed connection is made only when the id is assigned, so each item gets exactly one
// cleanup.
int MainWindow::overlayIdFor(QObject* item, bool video, bool* isNew)
{
    QHash<QObject*, int>& ids = video ? videoOverlayIds : imageOverlayIds;
    if (isNew)
        *isNew = false;
    // An id of 0 means the item has none yet.
    const int existing = ids.value(item, 0);
    if (existing != 0)
        return existing;
    const int id = nextOverlayId++;
    ids.insert(item, id);
    if (isNew)
        *isNew = true;
    if (video)
        connect(item, &QObject::destroyed, this, [this, item] { forgetVideoOverlay(item); });
    else
        connect(item, &QObject::destroyed, this, [this, item] { detachImageOverlay(item); });
    return id;
}

// Reverse lookup from id to item by a linear walk of the hash; null keys are skipped.
VideoOverlayWidget* MainWindow::videoOverlayItemFor(int mediaId) const
{
    for (auto it = videoOverlayIds.cbegin(); it != videoOverlayIds.cend(); ++it) {
        if (it.value() == mediaId && it.key())
            return qobject_cast<VideoOverlayWidget*>(it.key());
    }
    return nullptr;
}

// Order matters: the model record is written first, and if the manager refuses it nothing else
// happens. Without a free decoder slot the record is removed again and the item unchecked, so the
// editor matches the program. The program is then redrawn so the overlay shows at once.
void MainWindow::bindVideoOverlayToProgram(QObject* widget, const QString& filePath, const QRectF& rectInScene,
                                           qint64 positionMs, bool isPlaying)
{
    auto* item = qobject_cast<VideoOverlayWidget*>(widget);
    if (!overlayManager || !item || filePath.isEmpty())
        return;
    const int id = overlayIdFor(item, true);
    if (!overlayManager->setMediaOverlay(videoRecord(id, filePath, rectInScene, true, positionMs, isPlaying)))
        return;
    item->bindProgramOverlay(id);
    if (!framePipeline)
        return;
    if (!framePipeline->registerOverlayVideo(id, filePath)) {
        overlayManager->removeMediaOverlay(id);
        item->setAttachedToProgram(false);
        item->setAttachChecked(false);
        qWarning() << "bindVideoOverlayToProgram: no free overlay video slot for id" << id;
        return;
    }
    framePipeline->setOverlayVideoLooping(id, item->isLoopEnabled());
    item->setAttachedToProgram(true);
    item->setAttachChecked(true);
    framePipeline->setOverlayVideoPlayback(id, positionMs, isPlaying);
    framePipeline->requestOverlayVideoResync(id);
    // With a source on the program channel the pipeline recomposes; otherwise the director
    // rebuilds the idle program.
    if (programDirector->programChannelHasSource())
        framePipeline->recomposeProgram();
    else
        programDirector->updateIdleProgram();
    // The item may be deleted during the delay; the QPointer is null by then and the duration ask
    // is skipped.
    QPointer<QObject> guard(item);
    QTimer::singleShot(kDurationAskDelayMs, this, [this, guard, id] {
        if (guard)
            refreshOverlayDuration(guard, id);
    });
    applyOverlayMonitorVolume(item);
    syncOverlayAudioState(item);
}

// An image only gets a model record, with no decoder slot. Binding the same item again reuses its
// id and replaces the record.
void MainWindow::bindImageOverlayToProgram(QObject* widget, const QString& filePath, const QRectF& rectInScene,
                                           double opacity)
{
    if (!overlayManager || !widget || filePath.isEmpty())
        return;
    MediaOverlayData d;
    d.id = overlayIdFor(widget, false);
    d.kind = MediaOverlayData::kImage;
    d.path = filePath;
    d.rect = fromReferenceCanvasRect(rectInScene);
    d.visible = true;
    d.zIndex = 0;
    d.opacity = opacity;
    d.positionMs = 0;
    d.playing = false;
    overlayManager->setMediaOverlay(d);
}

// The failure is logged with its target URL redacted. The arrangement runner is told to forget the
// widget before the notice is shown.
void MainWindow::onImageOverlayFailed(ImageOverlayWidget* widget, const MediaFailure& failure)
{
    qWarning().noquote() << "Image overlay:" << failure.step << "-" << failureReasonText(failure.reason, 0, false)
                         << "-" << QString::fromUtf8(streamurl::redactUrl(failure.target.toUtf8()));
    if (arrangementRunner)
        arrangementRunner->forgetRefusedOverlay(widget);
    showFailureNotice([failure](bool zh) { return failureMessage(failure, zh); });
}

// Each added item's volume changes and decoder sync requests are routed to this window, carrying
// that item.
void MainWindow::onVideoOverlayAdded(VideoOverlayWidget* widget)
{
    if (!widget)
        return;
    connect(widget, &VideoOverlayWidget::overlayLocalVolumeChanged, this,
            [this, widget] { applyOverlayMonitorVolume(widget); });
    connect(widget, &VideoOverlayWidget::overlayDecoderSyncRequested, this,
            [this, widget](qlonglong positionMs, bool playing) {
                onOverlayDecoderSyncRequested(widget, positionMs, playing);
            });
}

// Makes sure an item has an id and a decoder slot before its playback or loop is synced. A checked
// item is only registered and marked attached, and its record is left as it is. An unchecked one
// gets a record with visible false, so its decoder follows the editor without showing on the
// program.
void MainWindow::ensureVideoOverlayOnProgram(VideoOverlayWidget* widget)
{
    if (!widget || !framePipeline || !overlayManager || widget->filePath().isEmpty())
        return;
    bool isNew = false;
    const int id = overlayIdFor(widget, true, &isNew);
    if (isNew)
        widget->bindProgramOverlay(id);
    const QString path = widget->filePath();
    if (widget->isAttachChecked()) {
        framePipeline->registerOverlayVideo(id, path);
        framePipeline->setOverlayVideoLooping(id, widget->isLoopEnabled());
        if (!widget->isAttachedToProgram())
            widget->setAttachedToProgram(true);
        syncOverlayAudioState(widget);
        return;
    }
    overlayManager->setMediaOverlay(
        videoRecord(id, path, widget->rectInScene(), false, widget->positionMs(), widget->isPlaying()));
    framePipeline->registerOverlayVideo(id, path);
    framePipeline->setOverlayVideoLooping(id, widget->isLoopEnabled());
    widget->setAttachedToProgram(true);
    QPointer<QObject> guard(widget);
    QTimer::singleShot(kDurationAskDelayMs, this, [this, guard, id] {
        if (guard)
            refreshOverlayDuration(guard, id);
    });
    applyOverlayMonitorVolume(widget);
    syncOverlayAudioState(widget);
}

// ensureVideoOverlayOnProgram runs first so the id exists. Playback is then set only for an
// attached item with an id, and the program is redrawn.
void MainWindow::onOverlayDecoderSyncRequested(VideoOverlayWidget* widget, qint64 positionMs, bool playing)
{
    if (!framePipeline || !widget)
        return;
    ensureVideoOverlayOnProgram(widget);
    const int id = videoOverlayIds.value(widget, 0);
    if (!widget->isAttachedToProgram() || id == 0)
        return;
    framePipeline->setOverlayVideoPlayback(id, positionMs, playing);
    if (programDirector->programChannelHasSource())
        framePipeline->recomposeProgram();
    else
        programDirector->updateIdleProgram();
}

void MainWindow::onVideoOverlayLoopChanged(VideoOverlayWidget* widget, bool loop)
{
    if (!framePipeline || !widget)
        return;
    ensureVideoOverlayOnProgram(widget);
    const int id = videoOverlayIds.value(widget, 0);
    if (widget->isAttachedToProgram() && id != 0)
        framePipeline->setOverlayVideoLooping(id, loop);
}

// Returns -1 with no pipeline or no id; otherwise whatever slot the pipeline reports for the id.
int MainWindow::overlaySlotFor(VideoOverlayWidget* widget) const
{
    if (!framePipeline || !widget)
        return -1;
    const int id = videoOverlayIds.value(widget, 0);
    if (id == 0)
        return -1;
    return framePipeline->overlaySlotForMedia(id);
}

void MainWindow::applyOverlayMonitorVolume(VideoOverlayWidget* widget)
{
    if (!previewAudioMixer)
        return;
    const int slot = overlaySlotFor(widget);
    // The local volume is a percentage, so 50 becomes a gain of 0.5.
    if (slot >= 0)
        previewAudioMixer->setOverlayLocalGain(slot, widget->localVolume() / 100.0f);
}

void MainWindow::syncOverlayAudioState(VideoOverlayWidget* widget)
{
    if (!previewAudioMixer)
        return;
    const int slot = overlaySlotFor(widget);
    // The overlay's audio goes into the program mix exactly when the attach box is checked.
    if (slot >= 0)
        previewAudioMixer->setOverlayInProgram(slot, widget->isAttachChecked());
}

// Pauses the decoder at the item's position, removes the record and unchecks the item. The id and
// decoder slot are kept, so attaching again reuses them.
void MainWindow::detachVideoOverlay(VideoOverlayWidget* widget)
{
    if (!widget || !framePipeline || !overlayManager)
        return;
    const int id = videoOverlayIds.value(widget, 0);
    if (id == 0)
        return;
    framePipeline->setOverlayVideoPlayback(id, widget->positionMs(), false);
    overlayManager->removeMediaOverlay(id);
    widget->setAttachedToProgram(false);
    widget->setAttachChecked(false);
    syncOverlayAudioState(widget);
}

// A finished overlay video is reset in the editor, then taken off the program.
void MainWindow::onOverlayPlaybackFinished(int mediaId)
{
    VideoOverlayWidget* item = videoOverlayItemFor(mediaId);
    if (!item)
        return;
    item->resetPreview();
    detachVideoOverlay(item);
}

// Only an item still waiting under this very id gets its duration refreshed now.
void MainWindow::onOverlaySourceOpened(int mediaId)
{
    QObject* item = overlayDurationPending.value(mediaId, nullptr);
    if (item && videoOverlayIds.value(item, 0) == mediaId)
        refreshOverlayDuration(item, mediaId);
}

// Runs from the item's destroyed signal. The id, the model record, the decoder slot and any
// pending duration ask all go with it.
void MainWindow::forgetVideoOverlay(QObject* item)
{
    const auto it = videoOverlayIds.find(item);
    if (it == videoOverlayIds.end())
        return;
    const int id = it.value();
    if (overlayManager)
        overlayManager->removeMediaOverlay(id);
    // The item is gone for good: its decoder slot must serve other items,
    // or after four deleted items no overlay video would ever play again.
    if (framePipeline)
        framePipeline->releaseOverlayVideoSlot(id);
    overlayDurationPending.remove(id);
    videoOverlayIds.erase(it);
}

// Images hold only an id and a model record, so both are dropped and nothing else.
void MainWindow::detachImageOverlay(QObject* item)
{
    const auto it = imageOverlayIds.find(item);
    if (it == imageOverlayIds.end())
        return;
    if (overlayManager)
        overlayManager->removeMediaOverlay(it.value());
    imageOverlayIds.erase(it);
}

// A negative duration means the source is not open yet. The item then stays pending until
// onOverlaySourceOpened asks again.
void MainWindow::refreshOverlayDuration(QObject* item, int id)
{
    auto* widget = qobject_cast<VideoOverlayWidget*>(item);
    if (!framePipeline || !widget)
        return;
    const qint64 duration = framePipeline->overlayDurationMs(id);
    widget->setDurationMs(duration);
    // A file slower to open than the first ask gets its duration when its
    // decoder reports the source.
    if (duration < 0)
        overlayDurationPending.insert(id, item);
    else
        overlayDurationPending.remove(id);
}
