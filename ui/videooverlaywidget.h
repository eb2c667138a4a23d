#pragma once

#include "ui/overlayitembase.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

class QGraphicsPixmapItem;
class QPushButton;
class QSlider;
class QWidget;

// The editor item of one video overlay: a 16:9 box over the 640x360 editor
// canvas showing the newest decoded frame, eight resize handles and a control
// bar below the box (play/pause, stop, loop, position, monitor volume,
// remove, attach to program).
//
// It decodes nothing and owns no engine object: it reports the operator's
// actions through its signals and the main window feeds it frames, the
// duration and the program binding. GUI thread only.
//
// The control bar comes on a later event-loop turn, one item's bar per turn:
// each bar is a proxied widget tree polished under the application's style
// sheet, and building and first painting the bars of several items added at
// once (a schedule, a batch of adds) held the GUI thread for more than a
// frame interval. Until then the item keeps the bar's state (play, attach,
// position, language) and shows it once the bar is there.
class VideoOverlayWidget : public OverlayItemBase {
    Q_OBJECT
public:
    // Also makes qgraphicsitem_cast work on the item.
    enum { Type = QGraphicsItem::UserType + 101 };

    VideoOverlayWidget(QString filePath, QRectF sceneRect, QGraphicsItem* parent = nullptr);
    ~VideoOverlayWidget() override;

    // Program binding, mirrored here for the main window; the item never
    // calls the overlay model.
    void bindProgramOverlay(int id);
    void setAttachedToProgram(bool on) { attachedToProgram = on; }
    bool isAttachedToProgram() const { return attachedToProgram; }
    // Sets the attach button without announcing an apply or detach.
    void setAttachChecked(bool checked);
    bool isAttachChecked() const { return attachChecked; }

    void setDurationMs(qint64 ms) { mediaDurationMs = ms; }
    qint64 durationMs() const { return mediaDurationMs; }
    bool isLoopEnabled() const;
    int localVolume() const;
    qint64 positionMs() const { return currentPositionMs; }
    bool isPlaying() const { return playing; }

    void setPreviewFrame(const QImage& frame, qint64 positionMs);
    void resetPreview();
    void setPlaying(bool on);
    void setChineseUi(bool chinese);

    int type() const override { return Type; }

signals:
    void overlayApplyRequested(VideoOverlayWidget* self, QString filePath, QRectF rectInScene,
                               qlonglong positionMs, bool isPlaying);
    void overlayLoopToggled(bool enabled);
    void overlayDetachFromProgramRequested();
    void overlayDecoderSyncRequested(qlonglong positionMs, bool playing);
    void overlayLocalVolumeChanged();

protected:
    // The height of the width set from outside follows at 16:9.
    std::optional<int> heightForEditorWidth(int width) const override;
    std::optional<QRectF> resizedBox(OverlayHandle handle, QPointF delta) const override;
    void refreshPreview() override;

private:
    // Builds the bar of the next queued item still alive and queues the
    // rest for the next turn.
    static void buildNextQueuedBar();
    void buildBarNow();
    QWidget* buildControlBar();
    void showPosition();
    void updateAttachButton();
    void showPlayState();
    void onPlayClicked();
    void onStopClicked();
    void onPositionValueChanged(int value);
    void onPositionReleased();
    void onAttachToggled(bool checked);
    qint64 positionForSliderValue(int value) const;

    static constexpr int kBarHeight = 30;

    QGraphicsPixmapItem* preview = nullptr; // child item
    int overlayId = -1;
    bool attachedToProgram = false;
    QSlider* positionSlider = nullptr;
    QSlider* volumeSlider = nullptr;
    QPushButton* playButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* removeButton = nullptr;
    QPushButton* loopButton = nullptr;
    QPushButton* attachButton = nullptr;
    bool attachChecked = false;
    bool chineseUi = false;
    qint64 currentPositionMs = 0;
    qint64 mediaDurationMs = 0; // 0 or less: unknown
    bool playing = false;
    QImage previewImage;
};
