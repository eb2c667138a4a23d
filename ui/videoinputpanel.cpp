/*
 * Drives one channel strip: a title with the clock, a thumbnail with two badges, and transport
 * controls whose clicks become signals. The engine reports back through onChannelFrame,
 * setDurationMs, onPlaybackEnded, setNoSignal and onSourceFailed. Frames go to a one-thread pool:
 * at most one job runs, pendingFrame holds only the newest waiting frame, and each result comes
 * back queued to showThumbnail, which starts the next job. Picture buffers take turns: spareFrame
 * and spareCanvas go into a job, and lastFrame and shownCanvas are kept. thumbnailGeneration,
 * raised by stopAndUnload, makes results that arrive late be dropped. Typed sources pass
 * chosenSource and the optional validator before loadSource stores them.
 */
#include "ui/videoinputpanel.h"

#include "base/handover.h"
#include "engine/overlaysnapshot.h"
#include "engine/picturefit.h"
#include "net/streamurl.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"
#include "ui/failuremessage.h"
#include "ui/sourcedialog.h"
#include "ui/thumbnaillabel.h"
#include "platform/threadpriority.h"

#include <QDebug>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <utility>

using uitranslation::uiText;

namespace {

constexpr int kTimeRefreshMs = 300;
// A file's first picture comes well within this; a network stream may take
// seconds to open.
constexpr int kOpeningShownAfterMs = 400;
// The seek slider runs from 0 to 1000, so each step is a thousandth of the duration.
constexpr int kSeekSteps = 1000;
// The monitor volume starts at 10 on the slider's 0 to 100 range.
constexpr int kStartVolume = 10;
// The stored copy of a picture never exceeds this box, whatever the label.
constexpr int kCopyMaxWidth = 640;
constexpr int kCopyMaxHeight = 360;
// Stand-in for a label that has no area (a hidden strip).
constexpr int kFallbackWidth = 320;
constexpr int kFallbackHeight = 180;

const QString kPlayGlyph = QStringLiteral("▶");
const QString kPauseGlyph = QStringLiteral("⏸");

// Minutes wrap at 60 and hours are not shown. For example, 3 725 000 ms (1 h 2 min 5 s) reads
// "02:05".
QString clockText(qint64 ms)
{
    const qint64 minutes = (ms / 60000) % 60;
    const qint64 seconds = (ms / 1000) % 60;
    return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
}

// Measured on the GUI thread. A hidden strip has no area, so thumbnails are drawn at 320x180
// instead.
QSize labelAreaOr320x180(const QWidget* label)
{
    if (label->width() > 0 && label->height() > 0)
        return label->size();
    return {kFallbackWidth, kFallbackHeight};
}

// The strip's own copy of a frame, so that the frame can go back to its
// pool: at most kCopyMaxWidth x kCopyMaxHeight (the pipeline hands
// thumbnails that size already, so mostly a plain copy), into `reuse`'s
// pixels when it is of the same size and nobody else holds it (a new buffer
// for every frame cost an allocation and its page faults each time).
QImage keptCopy(const FrameToken& frame, QImage reuse)
{
    // The const constructor keeps the pooled buffer shared and unmodified.
    const QImage wrapped(reinterpret_cast<const uchar*>(frame.data.constData()), frame.width, frame.height,
                         frame.bytesPerLine, QImage::Format_RGBA8888);
    const QSize box(kCopyMaxWidth, kCopyMaxHeight);
    // For example, a 1920x1080 frame is reduced to 640x360, keeping its aspect ratio. That result
    // is a new image, and reuse is not used.
    if (wrapped.width() > box.width() || wrapped.height() > box.height())
        return wrapped.scaled(box, Qt::KeepAspectRatio, Qt::FastTransformation).convertToFormat(QImage::Format_RGBA8888);
    keepVideoPicture(reuse, wrapped, wrapped.size());
    return reuse;
}

// Fits the copied frame into the label's area through picturefit, handing over reuse as the target
// buffer.
QImage canvasFor(const QImage& frame, QSize area, QImage reuse)
{
    return picturefit::fitted(frame.constBits(), frame.size(), frame.bytesPerLine(), picturefit::PixelOrder::Rgba,
                              area, std::move(reuse));
}

} // namespace

// channel counts from 0 and is shown from 1. For example, channel 0 at 65 000 ms with no known
// duration reads "CH1 | 01:05 / --:--".
QString channelTitleText(int channel, qint64 positionMs, qint64 durationMs)
{
    if (durationMs <= 0)
        return VideoInputPanel::tr("CH%1 | %2 / --:--").arg(channel + 1).arg(clockText(positionMs));
    return VideoInputPanel::tr("CH%1 | %2 / %3")
        .arg(channel + 1)
        .arg(clockText(positionMs), clockText(durationMs));
}

// For example, 30 000 ms of 120 000 gives 250. A position past the end is held at 1000, and an
// unknown duration gives 0.
int seekSliderValueFor(qint64 positionMs, qint64 durationMs)
{
    if (durationMs <= 0)
        return 0;
    return int(qBound(qint64(0), positionMs * kSeekSteps / durationMs, qint64(kSeekSteps)));
}

// The inverse of seekSliderValueFor. For example, 250 of 120 000 ms gives 30 000 ms. Nothing is
// clamped, since the slider keeps its value within 0 to 1000.
qint64 seekPositionFor(int sliderValue, qint64 durationMs)
{
    return durationMs * sliderValue / kSeekSteps;
}

QUrl parseChannelSource(const QString& text)
{
    // The capture URLs that SourceDialog builds are matched with any letter case and parsed
    // strictly.
    for (const char* prefix : {"dshow://", "desktop://", "wgc://"}) {
        if (text.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
            return QUrl(text, QUrl::StrictMode);
    }
    // A text with its own scheme is taken as written: guessing a web
    // address for one QUrl cannot read ("srt://host:99999" became
    // "http://srt//host:99999") opened something the operator never wrote.
    static const QRegularExpression withScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    if (withScheme.match(text).hasMatch())
        return QUrl(streamurl::escapeAtInUserInfo(text), QUrl::TolerantMode);
    // With no scheme at all, Qt's own guess decides whether the text is a local file or a web
    // address.
    return QUrl::fromUserInput(text);
}

// A refusal comes with two texts: one in the operator's language for the dialog and one in English
// for the log.
ChosenSource chosenSource(const QString& text, bool typedAsFile, bool chinese)
{
    static const QRegularExpression withScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    // Read as a URL, "C:\Videos\clip.mp4" has the scheme "c" and turns into
    // "c:%5CVideos%5Cclip.mp4", which nothing can open.
    static const QRegularExpression drivePath(QStringLiteral(R"(^[A-Za-z]:[\\/])"));
    const auto refused = [&text, chinese](const MediaFailure& failure) {
        return ChosenSource{QUrl(), failureMessage(failure, chinese), failureMessage(failure, false)};
    };
    const MediaFailure noSuchFile{MediaTask::OpenSource, text, AVERROR(ENOENT), FailureReason::NotFound, {}};

    // The file branch takes text from the file page that has no scheme, and any drive-letter path
    // from any page. For example, "C:\Videos\clip.mp4" typed on the URL page is still checked as a
    // file.
    if ((typedAsFile && !withScheme.match(text).hasMatch()) || drivePath.match(text).hasMatch()) {
        const QFileInfo file(text);
        if (!file.exists())
            return refused(noSuchFile);
        // The file is opened by its absolute path, so a relative path is resolved against the
        // current directory now.
        return {QUrl::fromLocalFile(file.absoluteFilePath()), {}, {}};
    }
    const QUrl url = parseChannelSource(text);
    if (!url.isValid()) {
        const streamurl::AddressCheck malformed{streamurl::AddressProblem::Malformed, {}, {}};
        return {QUrl(), sourceAddressMessage(text, malformed, chinese), sourceAddressMessage(text, malformed, false)};
    }
    if (url.isLocalFile() && !QFileInfo::exists(url.toLocalFile()))
        return refused(noSuchFile);
    return {url, {}, {}};
}

VideoInputPanel::VideoInputPanel(int channelIndex, QWidget* parent)
    : QWidget(parent)
    , channel(channelIndex)
{
    using namespace uitheme;
    setStyleSheet(
        QStringLiteral("QWidget { background:%1; color:white; }QLabel { color:%2; font-weight:bold; }")
            .arg(QLatin1String(kGrey20), QLatin1String(kGreyCC))
        + greyButtonStyleSheet("padding:4px 6px; border-radius:4px;") + greyButtonCheckedStyleSheet()
        + QStringLiteral("QSlider::groove:horizontal { height:6px; background:%1; border-radius:3px; }"
                         "QSlider::handle:horizontal { background:%2; width:12px; border-radius:6px; margin:-3px 0; }")
              .arg(QLatin1String(kGrey3A), QLatin1String(kGrey66)));

    titleLabel = new QLabel(tr("CH%1 | 00:00 / 00:00").arg(channel + 1), this);

    videoFrame = new QStackedWidget(this);
    videoFrame->setObjectName(QStringLiteral("channelVideoFrame"));
    videoFrame->setMinimumSize(kFallbackWidth, kFallbackHeight);
    // With an Ignored size policy, the picture's size never drives the strip's layout. The minimum
    // keeps room for the 320x180 fallback.
    videoFrame->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    videoFrame->setStyleSheet(
        QStringLiteral("QStackedWidget#channelVideoFrame { background:%1; border:1px solid %2; }")
            .arg(QLatin1String(kBgVideo), QLatin1String(kBorderSoft)));

    videoLabel = new ThumbnailLabel(videoFrame);
    videoLabel->setMinimumSize(kFallbackWidth, kFallbackHeight);
    videoLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    videoLabel->setAlignment(Qt::AlignCenter);
    videoLabel->setStyleSheet(QStringLiteral("background:%1; border:none;").arg(QLatin1String(kBgVideo)));
    videoLabel->setScaledContents(false);
    videoFrame->addWidget(videoLabel);

    noSignalBadge = new QLabel(videoLabel);
    noSignalBadge->setObjectName(QStringLiteral("noSignalBadge"));
    noSignalBadge->setAlignment(Qt::AlignCenter);
    noSignalBadge->setStyleSheet(
        QStringLiteral("QLabel#noSignalBadge { background:rgba(0,0,0,190); color:%1; border:1px solid %1;"
                       " border-radius:4px; padding:6px 14px; font-weight:bold; }")
            .arg(QLatin1String(kTextError)));
    noSignalBadge->hide();
    openingBadge = new QLabel(videoLabel);
    openingBadge->setObjectName(QStringLiteral("openingBadge"));
    openingBadge->setAlignment(Qt::AlignCenter);
    openingBadge->setStyleSheet(
        QStringLiteral("QLabel#openingBadge { background:rgba(0,0,0,190); color:%1; border:1px solid %1;"
                       " border-radius:4px; padding:6px 14px; font-weight:bold; }")
            .arg(QLatin1String(kGold)));
    openingBadge->hide();
    // The two badges are stacked in the centre of the thumbnail, and each is shown or hidden on
    // its own.
    auto* badgeLayout = new QVBoxLayout(videoLabel);
    badgeLayout->addWidget(noSignalBadge, 0, Qt::AlignCenter);
    badgeLayout->addWidget(openingBadge, 0, Qt::AlignCenter);
    // A single-shot timer that shows the opening badge only if opening lasts longer than
    // kOpeningShownAfterMs.
    openingDelay = new QTimer(this);
    openingDelay->setSingleShot(true);
    connect(openingDelay, &QTimer::timeout, this, &VideoInputPanel::showOpeningWhenDue);

    sourceButton = new QPushButton(QStringLiteral("📂"), this);
    playButton = new QPushButton(kPlayGlyph, this);
    playButton->setFixedSize(28, 28);
    playButton->setStyleSheet(greyButtonStyleSheet("padding:0px; border-radius:4px;"));
    stopButton = new QPushButton(QStringLiteral("■"), this);
    loopToggle = new QPushButton(QStringLiteral("⟲"), this);
    loopToggle->setCheckable(true);
    starToggle = new QPushButton(QStringLiteral("★"), this);
    starToggle->setCheckable(true);

    seekSlider = new QSlider(Qt::Horizontal, this);
    seekSlider->setRange(0, kSeekSteps);
    volumeSlider = new QSlider(Qt::Horizontal, this);
    volumeSlider->setRange(0, 100);
    volumeSlider->setValue(kStartVolume);

    outputToggle = new QPushButton(QStringLiteral("🖥"), this);
    outputToggle->setCheckable(true);

    retranslateUi();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(titleLabel);
    layout->addWidget(videoFrame);
    auto* controls = new QHBoxLayout;
    controls->addWidget(sourceButton);
    controls->addWidget(playButton);
    controls->addWidget(stopButton);
    controls->addWidget(loopToggle);
    controls->addWidget(starToggle);
    controls->addWidget(seekSlider, 1);
    controls->addWidget(volumeSlider);
    controls->addWidget(outputToggle);
    layout->addLayout(controls);

    connect(sourceButton, &QPushButton::clicked, this, &VideoInputPanel::chooseSource);
    connect(playButton, &QPushButton::clicked, this, &VideoInputPanel::togglePlayPause);
    connect(stopButton, &QPushButton::clicked, this, &VideoInputPanel::stopAndUnload);
    // Toggling loop does not seek or reload; it only reports that the channel's media settings
    // changed.
    connect(loopToggle, &QPushButton::toggled, this, [this] { emit channelMediaChanged(channel); });
    connect(outputToggle, &QPushButton::toggled, this, &VideoInputPanel::outputToPreviewToggled);
    connect(seekSlider, &QSlider::valueChanged, this, &VideoInputPanel::seekToSlider);
    // valueChanged already seeks while the slider is dragged. Release seeks once more at the final
    // value. Moves made by updateTimeLabel are blocked, so they cause no seek.
    connect(seekSlider, &QSlider::sliderReleased, this, [this] { seekToSlider(seekSlider->value()); });
    connect(volumeSlider, &QSlider::valueChanged, this, [this] { emit localChannelVolumeChanged(); });

    timeTimer = new QTimer(this);
    timeTimer->setInterval(kTimeRefreshMs);
    connect(timeTimer, &QTimer::timeout, this, &VideoInputPanel::updateTimeLabel);
    timeTimer->start();

    // Thread owner: VideoInputPanel
    thumbnailer = new QThreadPool(this);
    // A single thread runs the jobs one after another, in the order they were started.
    thumbnailer->setMaxThreadCount(1);
    thumbnailer->setObjectName(QStringLiteral("channelThumbnailer"));
}

VideoInputPanel::~VideoInputPanel()
{
    // Its result would be posted to a strip that is gone; the frame it
    // holds goes back to its pool when it ends.
    thumbnailer->waitForDone();
}

QUrl VideoInputPanel::sourceUrl() const { return source; }

void VideoInputPanel::setSourceValidator(SourceValidator check) { validator = std::move(check); }

qint64 VideoInputPanel::positionMs() const { return currentPositionMs; }

bool VideoInputPanel::isPlaying() const { return playing; }

void VideoInputPanel::setOutputToPreviewChecked(bool checked)
{
    if (!outputToggle || outputToggle->isChecked() == checked)
        return;
    // A change made from outside emits no toggled signal, so the caller's own state is not sent
    // back to it.
    const QSignalBlocker blocker(outputToggle);
    outputToggle->setChecked(checked);
}

void VideoInputPanel::setProgramActive(bool) {}

bool VideoInputPanel::isLoopEnabled() const { return loopToggle && loopToggle->isChecked(); }

void VideoInputPanel::setLoopEnabled(bool enabled)
{
    if (!loopToggle || loopToggle->isChecked() == enabled)
        return;
    const QSignalBlocker blocker(loopToggle);
    loopToggle->setChecked(enabled);
}

// Returns 50 when the slider does not exist.
int VideoInputPanel::monitorVolume() const { return volumeSlider ? volumeSlider->value() : 50; }

void VideoInputPanel::setDurationMs(qint64 ms)
{
    mediaDurationMs = ms;
    updateTimeLabel();
}

void VideoInputPanel::setChineseUi(bool chinese)
{
    chineseUi = chinese;
    retranslateUi();
}

void VideoInputPanel::onPlaybackEnded()
{
    if (!playing)
        return;
    playing = false;
    playButton->setText(kPlayGlyph);
    // The clock stops at the duration when the last position reported went past it. ended then
    // keeps frames that are still arriving from moving the clock until the next load, seek or play
    // toggle.
    if (mediaDurationMs > 0)
        currentPositionMs = qMin(currentPositionMs, mediaDurationMs);
    ended = true;
    updateTimeLabel();
    emit playbackStateChanged(false);
}

void VideoInputPanel::setNoSignal(bool noSignal)
{
    // No signal supersedes opening: its timer is stopped and its badge hidden first.
    if (noSignal)
        setOpening(false);
    noSignalBadge->setVisible(noSignal);
}

void VideoInputPanel::onSourceFailed()
{
    // Both badges are hidden on failure. The play state changes, and is signalled, only while the
    // strip was playing.
    setOpening(false);
    noSignalBadge->hide();
    if (!playing)
        return;
    playing = false;
    playButton->setText(kPlayGlyph);
    updateTimeLabel();
    emit playbackStateChanged(false);
}

void VideoInputPanel::setOpening(bool on)
{
    opening = on;
    if (on) {
        // Records when opening began, so showOpeningWhenDue can measure against the clock rather
        // than trusting the timer alone.
        openingSinceMs = clock->nowMs();
        openingDelay->start(kOpeningShownAfterMs);
        return;
    }
    openingDelay->stop();
    openingBadge->hide();
}

void VideoInputPanel::showOpeningWhenDue()
{
    if (!opening)
        return;
    // If the timer fires before the clock reports the full delay, it is re-armed for the rest. For
    // example, opening started at 1000 and the clock reads 1300, so it re-arms for 100 ms.
    const qint64 leftMs = openingSinceMs + kOpeningShownAfterMs - clock->nowMs();
    if (leftMs > 0) {
        openingDelay->start(int(leftMs));
        return;
    }
    openingBadge->show();
}

void VideoInputPanel::onChannelFrame(const FrameTokenPtr& frame, qint64 positionMs)
{
    // After playback ends, positions from frames still arriving are ignored, so the clock stays
    // where onPlaybackEnded left it.
    if (!(ended && !playing))
        currentPositionMs = positionMs;
    // A token whose stride or buffer is short for its size would be read
    // past its end: treat it like a frame without pixels.
    if (!frame || frame->data.isEmpty() || !isValidFrameToken(frame))
        return;
    // The first usable picture ends the opening state and hides its badge.
    if (opening)
        setOpening(false);

    // Copying a frame and drawing the thumbnail read and write a few
    // megabytes for four strips thirty times a second: on a busy machine
    // that held the GUI thread for milliseconds a frame, so the
    // thumbnailer does it.
    pendingFrame = frame;
    thumbnailNextOrRest();
    updateTimeLabel();
}

void VideoInputPanel::thumbnailNextOrRest()
{
    // thumbnailing stays set until showThumbnail runs, which keeps exactly one job in flight.
    if (thumbnailing || !pendingFrame)
        return;
    thumbnailing = true;
    // The spare pictures go with it: nothing here holds them any more.
    thumbnailer->start(handedOver([this, g = thumbnailGeneration, frame = std::exchange(pendingFrame, {}),
                                   reuseFrame = std::exchange(spareFrame, {}), area = labelAreaOr320x180(videoLabel),
                                   reuseCanvas = std::exchange(spareCanvas, {})]() mutable {
        platform::applyThreadRole(platform::ThreadRole::Background);
        QImage copy = keptCopy(*frame, std::move(reuseFrame));
        frame.reset(); // back to its pool before the GUI thread hears of it
        QImage canvas = canvasFor(copy, area, std::move(reuseCanvas));
        QMetaObject::invokeMethod(
            this,
            handedOver([this, g, copy = std::move(copy), canvas = std::move(canvas)]() mutable {
                showThumbnail(g, std::move(copy), std::move(canvas));
            }),
            Qt::QueuedConnection);
    }));
}

void VideoInputPanel::showThumbnail(std::uint64_t g, QImage frame, QImage canvas)
{
    // Cleared even for a stale result, so pending frames keep flowing after an unload.
    thumbnailing = false;
    // Made before an unload: the strip shows nothing now.
    if (g == thumbnailGeneration) {
        // The previous lastFrame becomes the spare buffer for the next job's copy.
        spareFrame = std::exchange(lastFrame, std::move(frame));
        // Made for a label that has been resized since: drawn again for it.
        if (canvas.size() != labelAreaOr320x180(videoLabel))
            updateThumbnail();
        else
            showCanvas(std::move(canvas));
    }
    thumbnailNextOrRest();
}

// Unlike chooseSource, only the validator is applied here. chosenSource's file check and its
// refusal dialog are not.
void VideoInputPanel::setSource(const QString& sourceText)
{
    const QString text = streamurl::cleanAddress(sourceText);
    if (text.isEmpty() || !acceptSourceText(text))
        return;
    // The arrangement runner's sources are stored even when they do not
    // parse; the engine reports what it cannot open.
    loadSource(parseChannelSource(text));
}

void VideoInputPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Redraws synchronously on the GUI thread from the kept frame, so the picture follows the new
    // size without waiting for the next frame.
    if (!lastFrame.isNull())
        updateThumbnail();
}

void VideoInputPanel::chooseSource()
{
    QString text;
    bool typedAsFile = false;
    {
        // The dialog is scoped so that it closes before any refusal message box appears.
        SourceDialog dialog(this);
        if (dialog.exec() != QDialog::Accepted)
            return;
        text = streamurl::cleanAddress(dialog.selectedSource());
        typedAsFile = dialog.selectedType() == SourceDialog::LocalFile;
    }
    if (text.isEmpty() || !acceptSourceText(text))
        return;
    // Refused, the channel keeps what it plays.
    const ChosenSource chosen = chosenSource(text, typedAsFile, chineseUi);
    if (!chosen.refusal.isEmpty()) {
        qWarning().noquote() << "Channel source refused:" << chosen.refusalForLog;
        showRefusal(chosen.refusal);
        return;
    }
    loadSource(chosen.url);
}

// A validator that refuses without an error text refuses silently.
bool VideoInputPanel::acceptSourceText(const QString& text)
{
    if (!validator)
        return true;
    QString error;
    if (validator(text, &error))
        return true;
    if (!error.isEmpty())
        showRefusal(error);
    return false;
}

void VideoInputPanel::showRefusal(const QString& why)
{
    QMessageBox::warning(this, uiText(chineseUi, "Cannot Use This Source", "无法使用该源"), why, QMessageBox::Ok);
}

// Resets the clock, clears the known duration and the no-signal badge, starts the opening state,
// and moves the slider to 0 without seeking, before playing is set and the two signals go out.
void VideoInputPanel::loadSource(const QUrl& url)
{
    source = url;
    ended = false;
    currentPositionMs = 0;
    mediaDurationMs = -1;
    noSignalBadge->hide();
    setOpening(true);
    {
        const QSignalBlocker blocker(seekSlider);
        seekSlider->setValue(0);
    }
    updateTimeLabel();
    playing = true;
    playButton->setText(kPauseGlyph);
    emit channelMediaChanged(channel);
    emit playbackStateChanged(true);
}

// Flips the state even when no source is loaded. Clearing ended lets frames move the clock again.
void VideoInputPanel::togglePlayPause()
{
    ended = false;
    playing = !playing;
    playButton->setText(playing ? kPauseGlyph : kPlayGlyph);
    emit playbackStateChanged(playing);
}

void VideoInputPanel::stopAndUnload()
{
    const bool wasOnOutput = outputToggle->isChecked();
    source = QUrl();
    ended = false;
    currentPositionMs = 0;
    mediaDurationMs = -1;
    playing = false;
    setOpening(false);
    lastFrame = QImage();
    spareFrame = QImage();
    shownCanvas = QImage();
    spareCanvas = QImage();
    pendingFrame.reset();
    // Raising the generation makes a job already running have its result ignored by showThumbnail.
    ++thumbnailGeneration;

    playButton->setText(kPlayGlyph);
    {
        const QSignalBlocker blocker(seekSlider);
        seekSlider->setValue(0);
    }
    titleLabel->setText(tr("CH%1 | 00:00 / 00:00").arg(channel + 1));
    videoLabel->setPicture(QPixmap());

    emit playbackStateChanged(false);
    // setOutputToPreviewChecked blocks the toggle's signal, so the change is emitted here
    // explicitly, once.
    if (wasOnOutput) {
        setOutputToPreviewChecked(false);
        emit outputToPreviewToggled(false);
    }
    emit mediaSourceUnloaded(channel);
    emit channelMediaChanged(channel);
}

void VideoInputPanel::seekToSlider(int value)
{
    ended = false;
    // ended is cleared even when the duration is unknown and no seek is made.
    if (mediaDurationMs <= 0)
        return;
    currentPositionMs = seekPositionFor(value, mediaDurationMs);
    emit programSeekRequested(currentPositionMs);
}

void VideoInputPanel::updateTimeLabel()
{
    titleLabel->setText(channelTitleText(channel, currentPositionMs, mediaDurationMs));
    if (mediaDurationMs <= 0)
        return;
    // Blocked so this programmatic move does not call seekToSlider and send a seek back to the
    // engine.
    const QSignalBlocker blocker(seekSlider);
    seekSlider->setValue(seekSliderValueFor(currentPositionMs, mediaDurationMs));
}

void VideoInputPanel::updateThumbnail()
{
    if (lastFrame.isNull())
        return;
    // Drawn into the canvas the label let go of when it took the last one:
    // two canvases take turns instead of a new one per frame.
    showCanvas(canvasFor(lastFrame, labelAreaOr320x180(videoLabel), std::move(spareCanvas)));
}

void VideoInputPanel::showCanvas(QImage canvas)
{
    videoLabel->setPicture(QPixmap::fromImage(canvas)); // shares the canvas
    // The canvas shown before becomes the spare for the next drawing, so two canvases take turns.
    spareCanvas = std::exchange(shownCanvas, std::move(canvas));
}

void VideoInputPanel::retranslateUi()
{
    sourceButton->setToolTip(uiText(chineseUi, "Select file or URL", "选择文件或 URL"));
    playButton->setToolTip(uiText(chineseUi, "Play / Pause", "播放 / 暂停"));
    stopButton->setToolTip(uiText(chineseUi, "Stop and unload media", "停止并卸载媒体"));
    loopToggle->setToolTip(uiText(chineseUi, "Loop playback", "循环播放"));
    starToggle->setToolTip(uiText(chineseUi, "Highlight current channel", "高亮当前通道"));
    seekSlider->setToolTip(uiText(chineseUi, "Playback position", "播放进度"));
    volumeSlider->setToolTip(uiText(chineseUi, "Channel monitor volume", "通道监听音量"));
    outputToggle->setToolTip(uiText(chineseUi, "Send to output preview", "输出到主预览"));
    noSignalBadge->setText(uiText(chineseUi, "No signal", "无信号"));
    openingBadge->setText(uiText(chineseUi, "Opening…", "正在打开…"));
}
