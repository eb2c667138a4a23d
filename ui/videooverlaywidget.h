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
class VideoOverlayWidget : public OverlayItemBase {
    Q_OBJECT
public:
    // Also makes qgraphicsitem_cast work on the item.
    enum { Type = QGraphicsItem::UserType + 101 };

    VideoOverlayWidget(QString filePath, QRectF sceneRect, QGraphicsItem* parent = nullptr);
    ~VideoOverlayWidget() override;

    // Program binding, mirrored here for the main window; the item never
    // calls the overlay model.
    void bindProgramOverlay(int overlayId);
    void setAttachedToProgram(bool on) { m_attachedToProgram = on; }
    bool isAttachedToProgram() const { return m_attachedToProgram; }
    // Sets the attach button without announcing an apply or detach.
    void setAttachChecked(bool checked);
    bool isAttachChecked() const { return m_attachChecked; }

    void setDurationMs(qint64 ms) { m_durationMs = ms; }
    qint64 durationMs() const { return m_durationMs; }
    bool isLoopEnabled() const;
    int localVolume() const;
    qint64 positionMs() const { return m_positionMs; }
    bool isPlaying() const { return m_playing; }

    void setPreviewFrame(const QImage& frame, qint64 positionMs);
    void resetPreview();
    void setPlaying(bool playing);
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
    QWidget* buildControlBar();
    void updateAttachButton();
    void showPlayState();
    void onPlayClicked();
    void onStopClicked();
    void onPositionValueChanged(int value);
    void onPositionReleased();
    void onAttachToggled(bool checked);
    qint64 positionForSliderValue(int value) const;

    static constexpr int kBarHeight = 30;

    QGraphicsPixmapItem* m_preview = nullptr; // child item
    int m_overlayId = -1;
    bool m_attachedToProgram = false;
    QSlider* m_positionSlider = nullptr;
    QSlider* m_volumeSlider = nullptr;
    QPushButton* m_playButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QPushButton* m_removeButton = nullptr;
    QPushButton* m_loopButton = nullptr;
    QPushButton* m_attachButton = nullptr;
    bool m_attachChecked = false;
    bool m_chineseUi = false;
    qint64 m_positionMs = 0;
    qint64 m_durationMs = 0; // 0 or less: unknown
    bool m_playing = false;
    QImage m_previewImage;
};
