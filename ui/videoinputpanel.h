#pragma once

// The control strip of one input channel: title with time, thumbnail of the
// latest picture and the row of play, seek, volume and program controls.
// The strip never talks to a decoder: every operator action leaves it as a
// signal, and the main window feeds engine state back through the setters,
// which emit nothing.
//
// Threads: the GUI thread owns everything, except while the thumbnailer (a
// thread of the strip's own) makes a thumbnail: it reads the frame, the
// pictures and the size handed to it and posts the results back. Frames, the
// end of media and the duration arrive through the main window's queued
// slots.

#include "base/clock.h"
#include "engine/frametoken.h"

#include <QImage>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;
class QThreadPool;
class QTimer;
class ThumbnailLabel;

// Title text of a strip: "CH<n> | mm:ss / mm:ss", the duration "--:--" while
// unknown (0 or less). Hours are dropped: minutes count modulo 60.
QString channelTitleText(int channel, qint64 positionMs, qint64 durationMs);

// Seek slider position (0..1000) for a position within a known duration.
int seekSliderValueFor(qint64 positionMs, qint64 durationMs);

// Position a seek slider value stands for, cut down to a whole thousandth of
// the duration.
qint64 seekPositionFor(int sliderValue, qint64 durationMs);

// A source text as the strip stores it: the capture forms ("dshow://",
// "desktop://", "wgc://", any letter case) strictly as URLs, any other text
// with a scheme as written (invalid when QUrl cannot read it), anything else
// through QUrl::fromUserInput, so a local path becomes a file URL.
QUrl parseChannelSource(const QString& text);

// What the source chooser's text opens, or why it cannot. A text typed on
// the file page without a scheme, and a Windows drive path anywhere, is a
// local file, opened by its absolute path; anything else is read as
// parseChannelSource reads it. `refusal` (empty when none) says in the UI
// language what cannot be opened, the text as typed with its secrets cut,
// and why: no such file, or no valid URL.
struct ChosenSource {
    QUrl url;
    QString refusal;
    QString refusalForLog; // the same in English
};
ChosenSource chosenSource(const QString& text, bool typedAsFile, bool chinese);

class VideoInputPanel : public QWidget {
    Q_OBJECT

public:
    using SourceValidator = std::function<bool(const QString& source, QString* error)>;

    explicit VideoInputPanel(int channelIndex, QWidget* parent = nullptr);
    ~VideoInputPanel() override;

    QUrl sourceUrl() const;
    void setSourceValidator(SourceValidator check);

    qint64 positionMs() const;
    bool isPlaying() const;

    // Setters mirroring engine or program state: no signal is emitted.
    void setOutputToPreviewChecked(bool checked);
    void setProgramActive(bool active);
    bool isLoopEnabled() const;
    void setLoopEnabled(bool enabled);
    int monitorVolume() const;
    void setDurationMs(qint64 ms);
    void setChineseUi(bool chinese);

    void onPlaybackEnded();
    // The channel's network source sends no pictures (true) or does again:
    // the strip shows "No signal" over its last picture until then.
    void setNoSignal(bool noSignal);
    // The source could not be opened or read: the strip no longer shows it
    // as playing or opening, nor as without signal (the failure is told).
    void onSourceFailed();
    // Moves the position at once. The thumbnailer copies the newest frame
    // waiting and lets it go back to its pool, then the thumbnail shows it;
    // frames that came while it worked are passed over but the newest.
    void onChannelFrame(const FrameTokenPtr& frame, qint64 positionMs);

    // Validates and loads a source text without the dialog; an invalid URL
    // is stored as it is.
    void setSource(const QString& sourceText);

signals:
    void outputToPreviewToggled(bool enabled);
    void programSeekRequested(qint64 positionMs);
    void mediaSourceUnloaded(int channel);
    void channelMediaChanged(int channel);
    void playbackStateChanged(bool playing);
    void localChannelVolumeChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void chooseSource();
    // True when the text passed the validator; shows the refusal box.
    bool acceptSourceText(const QString& text);
    void showRefusal(const QString& why);
    void loadSource(const QUrl& url);
    void togglePlayPause();
    void stopAndUnload();
    void seekToSlider(int value);
    void updateTimeLabel();
    void updateThumbnail();
    void thumbnailNextOrRest();
    void showThumbnail(std::uint64_t g, QImage frame, QImage canvas);
    void showCanvas(QImage canvas);
    void retranslateUi();
    void setOpening(bool on);
    // openingDelay fired: shows "Opening…" once the source has opened for
    // kOpeningShownAfterMs by the clock, else waits the rest.
    void showOpeningWhenDue();

    int channel = 0;
    QLabel* titleLabel = nullptr;
    QStackedWidget* videoFrame = nullptr;
    ThumbnailLabel* videoLabel = nullptr;
    QPushButton* sourceButton = nullptr;
    QPushButton* playButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* loopToggle = nullptr;
    QPushButton* starToggle = nullptr;
    QPushButton* outputToggle = nullptr;
    QSlider* seekSlider = nullptr;
    QSlider* volumeSlider = nullptr;
    QTimer* timeTimer = nullptr;
    QLabel* noSignalBadge = nullptr; // over the thumbnail, hidden while pictures come
    // Over the thumbnail while a source that is slow to open (a network
    // stream) has given no picture yet: shown after openingDelay.
    QLabel* openingBadge = nullptr;
    QTimer* openingDelay = nullptr;
    // The time the badge is shown by; tests step one by hand.
    const Clock* clock = &Clock::steady();
    qint64 openingSinceMs = 0; // clock time the source was loaded

    bool playing = false;
    QUrl source;
    qint64 currentPositionMs = 0;
    qint64 mediaDurationMs = -1;
    bool ended = false;
    bool opening = false; // loaded, no picture and no failure yet
    bool chineseUi = false;
    QImage lastFrame;
    // The last frame before lastFrame, which nobody holds any more: the
    // thumbnailer copies the next frame into it.
    QImage spareFrame;
    // The canvas the video label shows (its pixmap shares the pixels) and
    // the one before, which the label has let go of: the next is drawn there.
    QImage shownCanvas;
    QImage spareCanvas;
    QThreadPool* thumbnailer = nullptr; // one thread; a child of the strip
    FrameTokenPtr pendingFrame;         // the newest frame not handed over yet
    bool thumbnailing = false;          // a frame is with the thumbnailer
    // Counts unloads: a thumbnail made before one is not shown.
    std::uint64_t thumbnailGeneration = 0;
    SourceValidator validator;

    friend class VideoInputPanelTestAccess;
};
