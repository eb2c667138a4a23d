// The main window's engine wiring: the preview-audio thread, the program
// director and the arrangement runner, every connection between the panels
// and the engine, the start-up pushes of the panels' values, the channel
// strip handlers and the pipeline's reports.

#include "ui/mainwindow.h"

#include "show/framepipeline.h"
#include "engine/overlaymanager.h"
#include "show/previewaudio.h"
#include "engine/previewaudiomixer.h"
#include "show/programdirector.h"
#include "engine/textoverlaydata.h"
#include "output/encoderoptions.h"
#include "net/streamurl.h"
#include "ui/failuremessage.h"
#include "ui/imageplaybackpanel.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/outputsettingswidget.h"
#include "ui/outputnotices.h"
#include "ui/previewwidget.h"
#include "ui/textpanel.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"
#include "ui/videoinputpanel.h"
#include "ui/volumectrlwidget.h"

#include <QDebug>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <utility>

using uitranslation::uiText;

namespace {

// Time to wait before asking the pipeline for the duration of a newly loaded channel. If the
// duration is not known yet, onChannelSourceOpened asks again later.
constexpr int kDurationAskDelayMs = 150;
// The notice label is given a fixed width, so long texts wrap instead of widening the box.
constexpr int kNoticeWidth = 560;

// Turns a slider value into a linear gain without clamping: 100 becomes 1.0 and 50 becomes 0.5.
float sliderGain(int value)
{
    return static_cast<float>(value) / 100.0f;
}

// Channels are counted from 0 in code but shown from 1, so channel 2 is named "Channel 3".
QString noPictureNotice(int channel, bool chinese)
{
    return uiText(chinese, "Channel %1 sends no picture. The output goes on with the last picture until it does.",
                  "通道%1没有送出画面。输出继续使用最后的画面，直到该通道送出画面。")
        .arg(channel + 1);
}

// The loss notice: a line for each channel whose loss is still told, in
// channel order, so that channels lost together are all named.
QString noSignalNoticeText(const std::array<NoSignalLine, 4>& lines, bool chinese)
{
    QStringList told;
    for (int channel = 0; channel < int(lines.size()); ++channel) {
        if (lines[channel].told)
            told << noSignalMessage(channel, lines[channel].source, lines[channel].seconds, chinese);
    }
    // Returns an empty string when no loss is still told. onChannelSignalBack relies on this to
    // decide whether to hide the box.
    return told.join(QLatin1Char('\n'));
}

} // namespace

// The director is built first, so the runner and the connections below can refer to it. It is
// started only at the end, after every connection to its signals exists. When framePipeline is
// null, none of the pipeline's reports are connected.
void MainWindow::setupPipeline()
{
    programDirector = new ProgramDirector(framePipeline, compositionController, overlayManager, this);
    // The lambda captures this. From here on the director reads a strip's source, playing state
    // and position through channelStatus.
    programDirector->setChannelStatusReader([this](int channel) { return channelStatus(channel); });
    ArrangementRunnerHost* runnerHost = this; // a private base, converted here
    arrangementRunner = std::make_unique<ArrangementRunner>(runnerHost, programDirector);

    previewAudio = std::make_unique<PreviewAudio>(framePipeline);
    // The mixer pointer is kept for the volume handlers, and each of them checks it for null
    // before use.
    previewAudioMixer = previewAudio->mixer();

    if (framePipeline) {
        connect(framePipeline, &FramePipeline::errorOccurred, this, &MainWindow::onPipelineError);
        connect(framePipeline, &FramePipeline::sourceFailed, this, &MainWindow::onSourceFailed);
        connect(framePipeline, &FramePipeline::channelSourceFailed, this, &MainWindow::onChannelSourceFailed);
        connect(framePipeline, &FramePipeline::channelSignalLost, this, &MainWindow::onChannelSignalLost);
        connect(framePipeline, &FramePipeline::channelSignalBack, this, &MainWindow::onChannelSignalBack);
        connect(framePipeline, &FramePipeline::programOutputTransportFailed, this,
                &MainWindow::onProgramOutputTransportFailed);
        connect(framePipeline, &FramePipeline::programRecordingFailed, this, &MainWindow::onProgramRecordingFailed);
        connect(framePipeline, &FramePipeline::effectiveOutputResolutionChanged, this,
                &MainWindow::onEffectiveOutputResolutionChanged);
        // Pushes the current effective resolution once at start-up. Later changes arrive through
        // onEffectiveOutputResolutionChanged.
        if (outputSettings)
            outputSettings->setCanvasSize(framePipeline->effectiveOutput().resolution.effective);
        // The connection is queued, so setProgramFrame runs from the preview's event loop even
        // when the pipeline emits from another thread.
        if (programPreview)
            connect(framePipeline, &FramePipeline::programFrameReady, programPreview, &PreviewWidget::setProgramFrame,
                    Qt::QueuedConnection);
        connect(framePipeline, &FramePipeline::channelFrameReady, this, &MainWindow::onChannelFrameReady);
        connect(framePipeline, &FramePipeline::channelPlaybackEnded, this, &MainWindow::onChannelPlaybackEnded);
        connect(framePipeline, &FramePipeline::overlayFrameReady, this, &MainWindow::onOverlayFrameReady);
        connect(framePipeline, &FramePipeline::overlayPlaybackFinished, this, &MainWindow::onOverlayPlaybackFinished);
        connect(framePipeline, &FramePipeline::channelSourceOpened, this, &MainWindow::onChannelSourceOpened);
        connect(framePipeline, &FramePipeline::overlaySourceOpened, this, &MainWindow::onOverlaySourceOpened);
    }
    // Each move of the program by the director triggers an immediate tick of the arrangement.
    connect(programDirector, &ProgramDirector::programMoved, this, &MainWindow::tickProgramArrangementNow);
    // The strips' program marks and preview checks follow the director's choice through
    // showProgramChannel.
    connect(programDirector, &ProgramDirector::programChannelChosen, this, &MainWindow::showProgramChannel);
    // The notice wording is passed as a function of language, and the channel number is captured
    // by value.
    connect(programDirector, &ProgramDirector::programChannelSendsNoPicture, this,
            [this](int channel) { showFailureNotice([channel](bool zh) { return noPictureNotice(channel, zh); }); });
    if (programPreview)
        connect(programDirector, &ProgramDirector::programPictureCleared, programPreview,
                &PreviewWidget::clearProgram);
    if (imagePlaybackPanel)
        connect(programDirector, &ProgramDirector::slideshowPlayingChanged, imagePlaybackPanel,
                &ImagePlaybackPanel::setPlaying);
    programDirector->start();
}

// The volume control and the output settings are optional here. The text, image-playback and
// media-overlay panels and the overlay manager are connected without a check. Besides the
// connections, this method pushes the panels' current values into the pipeline and the mixer once.
void MainWindow::setupConnections()
{
    if (volumeCtrl) {
        connect(volumeCtrl, &VolumeCtrlWidget::previewVolumeChanged, this, &MainWindow::onProgramChannelVolumeChanged);
        connect(volumeCtrl, &VolumeCtrlWidget::inputVolumeChanged, this, &MainWindow::onOverlayProgramVolumeChanged);
    }

    // Added text overlays pass through the main window. Removal and clearing go straight to the
    // overlay manager.
    connect(textPanel, &TextPanel::textOverlayAdded, this, &MainWindow::onTextOverlayAdded);
    connect(textPanel, &TextPanel::textOverlayRemoved, overlayManager, &OverlayManager::removeTextOverlay);
    connect(textPanel, &TextPanel::clearOverlaysRequested, overlayManager, &OverlayManager::clearTextOverlays);

    if (outputSettings) {
        // Changes to the file, the stream or the targets all re-apply the complete target set to
        // the pipeline.
        connect(outputSettings, &OutputSettingsWidget::outputFileChanged, this,
                &MainWindow::applyOutputTargetsToPipeline);
        connect(outputSettings, &OutputSettingsWidget::streamSettingsChanged, this,
                &MainWindow::applyOutputTargetsToPipeline);
        connect(outputSettings, &OutputSettingsWidget::outputTargetsChanged, this,
                &MainWindow::applyOutputTargetsToPipeline);
        connect(outputSettings, &OutputSettingsWidget::outputDimensionsChanged, this,
                &MainWindow::onOutputDimensionsChanged);
        connect(outputSettings, &OutputSettingsWidget::programRecordLinearGainChanged, this,
                &MainWindow::onRecordGainChanged);
        // Sets the mixer to the widget's current recording gain before any change signal arrives.
        if (previewAudioMixer)
            previewAudioMixer->setProgramRecordLinearGain(outputSettings->programRecordLinearGain());
        connect(outputSettings, &OutputSettingsWidget::encodingSettingsChanged, this,
                &MainWindow::applyEncodingSettingsToPipeline);
        // Start-up push of the encoding settings, so the pipeline begins with the values the
        // widget shows.
        if (framePipeline)
            applyEncodingSettingsToPipeline();
        connect(outputSettings, &OutputSettingsWidget::startOutputRequested, this, &MainWindow::startOutput);
        connect(outputSettings, &OutputSettingsWidget::stopOutputRequested, this, &MainWindow::stopOutput);
        if (framePipeline) {
            connect(framePipeline, &FramePipeline::programOutputStopped, this, &MainWindow::onProgramOutputStopped);
            connect(framePipeline, &FramePipeline::programStreamStatusChanged, this,
                    &MainWindow::onProgramStreamStatusChanged);
            // Start-up push of the targets and the chosen resolution. It happens after the stop
            // and status reports are connected.
            applyOutputTargetsToPipeline();
            framePipeline->setOutputResolutionSelection(outputSettings->outputWidth(), outputSettings->outputHeight());
        }
    }

    // Each lambda captures its index i by value, so one handler serves all four strips and still
    // knows which channel it belongs to.
    for (int i = 0; i < 4; ++i) {
        VideoInputPanel* strip = channelPanels[i];
        if (!strip)
            continue;
        strip->setSourceValidator(
            [this](const QString& source, QString* error) { return validateChannelSource(source, error); });
        connect(strip, &VideoInputPanel::programSeekRequested, this,
                [this, i](qint64 positionMs) { onChannelSeekRequested(i, positionMs); });
        connect(strip, &VideoInputPanel::playbackStateChanged, this,
                [this, i](bool playing) { onChannelPlaybackStateChanged(i, playing); });
        connect(strip, &VideoInputPanel::localChannelVolumeChanged, this,
                [this, i] { onChannelMonitorVolumeChanged(i); });
        connect(strip, &VideoInputPanel::channelMediaChanged, this, [this, i] { onChannelMediaChanged(i); });
        // The unload signal carries no channel, so the director resynchronises every channel
        // source.
        connect(strip, &VideoInputPanel::mediaSourceUnloaded, this, [this] { onChannelSourceUnloaded(); });
        connect(strip, &VideoInputPanel::outputToPreviewToggled, this,
                [this, i](bool enabled) { onChannelOutputToPreviewToggled(i, enabled); });
    }

    // A slideshow started from the panel always resets the clock, and stopping it from the panel
    // resets the clock too.
    connect(imagePlaybackPanel, &ImagePlaybackPanel::imagePlayRequested, this,
            [this](const QStringList& paths, int intervalMs, bool imageLoop) {
                startImagePlayback(paths, intervalMs, true, imageLoop);
            });
    connect(imagePlaybackPanel, &ImagePlaybackPanel::imagePlayStopRequested, this,
            [this] { stopImagePlayback(true); });

    // Overlay ids start again from 1 each time the wiring runs.
    nextOverlayId = 1;

    connect(mediaOverlayPanel, &MediaOverlayWidget::videoOverlayAdded, this, &MainWindow::onVideoOverlayAdded);
    connect(mediaOverlayPanel, &MediaOverlayWidget::videoOverlayApplyRequested, this,
            [this](VideoOverlayWidget* widget, const QString& filePath, const QRectF& rect, qlonglong positionMs,
                   bool isPlaying) { bindVideoOverlayToProgram(widget, filePath, rect, positionMs, isPlaying); });
    connect(mediaOverlayPanel, &MediaOverlayWidget::videoOverlayLoopChanged, this,
            &MainWindow::onVideoOverlayLoopChanged);
    connect(mediaOverlayPanel, &MediaOverlayWidget::videoOverlayDetachRequested, this,
            &MainWindow::detachVideoOverlay);
    // A removed item goes for good: its decoder slot is released with it.
    connect(mediaOverlayPanel, &MediaOverlayWidget::videoOverlayRemoveRequested, this,
            &MainWindow::detachVideoOverlay);
    connect(mediaOverlayPanel, &MediaOverlayWidget::imageOverlayApplyRequested, this,
            [this](ImageOverlayWidget* widget, const QString& filePath, const QRectF& rect, double opacity) {
                bindImageOverlayToProgram(widget, filePath, rect, opacity);
            });
    connect(mediaOverlayPanel, &MediaOverlayWidget::imageOverlayFailed, this, &MainWindow::onImageOverlayFailed);

    // Start-up push of the gains: the program channel, the four overlay program slots and each
    // strip's monitor volume. Every value passes through sliderGain.
    if (previewAudioMixer) {
        if (volumeCtrl) {
            previewAudioMixer->setProgramChannelGain(sliderGain(volumeCtrl->previewVolume()));
            for (int slot = 0; slot < 4; ++slot)
                previewAudioMixer->setOverlayProgramGain(slot, sliderGain(volumeCtrl->inputVolume(slot)));
        }
        for (int i = 0; i < 4; ++i) {
            if (channelPanels[i])
                previewAudioMixer->setChannelLocalGain(i, sliderGain(channelPanels[i]->monitorVolume()));
        }
    }
}

// Returns false, and sets error when it is non-null, for an address that fails the receiving-end
// check. Otherwise it returns true only when the source does not conflict with the output
// settings.
bool MainWindow::validateChannelSource(const QString& source, QString* error) const
{
    // An address that can never work is refused as the operator typed it,
    // before anything is opened: a malformed port used to fall through to
    // a guessed web address the operator never wrote.
    const bool chinese = uiLanguage == kChinese;
    const streamurl::AddressCheck address = streamurl::checkAddress(source.toUtf8(), streamurl::UrlEnd::Receiving);
    if (address.problem != streamurl::AddressProblem::None) {
        // The log always uses the non-Chinese wording, while the error handed back to the strip
        // follows the UI language.
        qWarning().noquote() << "Channel source refused:" << sourceAddressMessage(source, address, false);
        if (error)
            *error = sourceAddressMessage(source, address, chinese);
        return false;
    }
    return !checkInputOutputConflict(source, outputSettings, error);
}

void MainWindow::onChannelMonitorVolumeChanged(int channel)
{
    if (channel < 0 || channel >= 4 || !previewAudioMixer || !channelPanels[channel])
        return;
    previewAudioMixer->setChannelLocalGain(channel, sliderGain(channelPanels[channel]->monitorVolume()));
}

// Reports the strip's current position together with the new state. programDirector is used
// without a check, so setupPipeline must have run first.
void MainWindow::onChannelPlaybackStateChanged(int channel, bool playing)
{
    if (channel < 0 || channel >= 4 || !channelPanels[channel])
        return;
    programDirector->setChannelPlayback(channel, channelPanels[channel]->positionMs(), playing);
}

void MainWindow::onChannelSeekRequested(int channel, qint64 positionMs)
{
    if (channel < 0 || channel >= 4 || !channelPanels[channel])
        return;
    programDirector->seekChannel(channel, positionMs);
}

// Order: the director takes the new source first, then the pipeline gets the strip's loop setting,
// and after 150 ms the duration is asked for. The director is told even when the strip is missing.
void MainWindow::onChannelMediaChanged(int channel)
{
    if (channel < 0 || channel >= 4)
        return;
    programDirector->refreshChannelSource(channel);
    if (framePipeline && channelPanels[channel])
        framePipeline->setChannelLooping(channel, channelPanels[channel]->isLoopEnabled());
    // The timer's context object is this window, so the call is dropped if the window is gone
    // before the timer fires.
    QTimer::singleShot(kDurationAskDelayMs, this, [this, channel] { refreshChannelDuration(channel); });
}

// A negative duration means it is still unknown.
void MainWindow::refreshChannelDuration(int channel)
{
    if (channel < 0 || channel >= 4 || !framePipeline || !channelPanels[channel])
        return;
    const qint64 duration = framePipeline->channelDurationMs(channel);
    channelPanels[channel]->setDurationMs(duration);
    // A source slower to open than the first ask gets its duration when the
    // decoder reports it.
    channelDurationPending[channel] = duration < 0 && !channelSourceText(channel).isEmpty();
}

void MainWindow::onChannelSourceOpened(int channel)
{
    // Opens of channels with nothing pending are ignored, so ordinary reopenings do not ask again.
    if (channel < 0 || channel >= 4 || !channelDurationPending[channel])
        return;
    refreshChannelDuration(channel);
}

void MainWindow::onChannelSourceUnloaded()
{
    programDirector->syncChannelSources();
}

void MainWindow::onChannelOutputToPreviewToggled(int channel, bool enabled)
{
    if (!programPreview || channel < 0 || channel >= 4)
        return;
    // Turning the check on moves the program to this channel, following the panel.
    if (enabled) {
        switchProgramToChannel(channel, true);
        return;
    }
    // Turning the check off on a channel that is not on program changes nothing.
    if (channel != programChannelIndex())
        return;
    if (channelPanels[channel])
        channelPanels[channel]->setProgramActive(false);
    // The preview is cleared and the mark removed before the director is told to take the program
    // off the channel.
    programPreview->clearProgram();
    programDirector->takeProgramOffChannel();
}

void MainWindow::onChannelFrameReady(int channel, FrameTokenPtr frame)
{
    if (channel < 0 || channel >= 4 || !frame || !channelPanels[channel])
        return;
    // The timestamp is in microseconds and is cut to milliseconds by integer division: 1 234 567
    // µs becomes 1234 ms.
    channelPanels[channel]->onChannelFrame(frame, frame->ptsUs / 1000);
}

void MainWindow::onChannelPlaybackEnded(int channel)
{
    if (channel < 0 || channel >= 4 || !channelPanels[channel])
        return;
    channelPanels[channel]->onPlaybackEnded();
}

void MainWindow::onPipelineError(const QString& message)
{
    // URL secrets are removed from both the log and the notice. The notice shows the same text in
    // either language.
    qWarning() << "FramePipeline:" << withoutUrlSecrets(message);
    // The decoder's own words, in one language.
    showFailureNotice([text = withoutUrlSecrets(message)](bool) { return text; });
}

void MainWindow::onSourceFailed(const MediaFailure& failure)
{
    // The pipeline has logged the technical text.
    showFailureNotice([failure](bool zh) { return failureMessage(failure, zh); });
}

void MainWindow::onChannelSourceFailed(int channel)
{
    if (channel < 0 || channel >= 4)
        return;
    // The failure's notice has taken the place of a loss told before it.
    noSignalNotices[channel] = NoSignalLine{};
    if (channelPanels[channel])
        channelPanels[channel]->onSourceFailed();
}

void MainWindow::onChannelSignalLost(int channel, const QString& source, int quietMs)
{
    if (channel < 0 || channel >= 4)
        return;
    if (channelPanels[channel])
        channelPanels[channel]->setNoSignal(true);
    // The pipeline has logged it.
    noSignalNotices[channel] = NoSignalLine{source, std::max(1, quietMs / 1000), true};
    showFailureNotice([this](bool zh) { return noSignalNoticeText(noSignalNotices, zh); });
}

void MainWindow::onChannelSignalBack(int channel)
{
    if (channel < 0 || channel >= 4)
        return;
    if (channelPanels[channel])
        channelPanels[channel]->setNoSignal(false);
    // Changed only while it still tells of this loss, not of a later
    // failure: the channels still lost stay named, and with none left it
    // closes.
    const bool zh = uiLanguage == kChinese;
    // The expected text is built before this channel's line is cleared, so it matches what the box
    // should be showing now.
    const QString told = noSignalNoticeText(noSignalNotices, zh);
    // std::exchange clears the line and returns the old one, so hadLine tells whether this
    // channel's loss was being told.
    const bool hadLine = std::exchange(noSignalNotices[channel], NoSignalLine{}).told;
    // Example: channels 0 and 2 are lost, and then channel 0 returns. The box still shows both
    // lines, so it is rewritten to name only channel 2. When channel 2 returns, the text is empty
    // and the box is hidden. A box whose text has since changed is left alone.
    if (!hadLine || !failureNotice || !failureNotice->isVisible() || failureNotice->text() != told)
        return;
    if (noSignalNoticeText(noSignalNotices, zh).isEmpty())
        failureNotice->hide();
    else
        showFailureNotice([this](bool chinese) { return noSignalNoticeText(noSignalNotices, chinese); });
}

// The two flags are not used here.
void MainWindow::onEffectiveOutputResolutionChanged(QSize size, bool, bool)
{
    if (outputSettings)
        outputSettings->setCanvasSize(size);
}

void MainWindow::onProgramChannelVolumeChanged(int volume)
{
    if (previewAudioMixer)
        previewAudioMixer->setProgramChannelGain(sliderGain(volume));
}

void MainWindow::onOverlayProgramVolumeChanged(int channel, int volume)
{
    if (previewAudioMixer && channel >= 0 && channel < 4)
        previewAudioMixer->setOverlayProgramGain(channel, sliderGain(volume));
}

void MainWindow::onTextOverlayAdded(const TextOverlayData& data)
{
    if (overlayManager)
        overlayManager->setTextOverlay(data);
}

void MainWindow::onOutputDimensionsChanged(int width, int height)
{
    if (framePipeline)
        framePipeline->setOutputResolutionSelection(width, height);
}

void MainWindow::onRecordGainChanged(float linearGain)
{
    if (previewAudioMixer)
        previewAudioMixer->setProgramRecordLinearGain(linearGain);
}

// Reads every encoding setting again on each call. The output rate is pushed first, then the
// encoder options, then the segment options.
void MainWindow::applyEncodingSettingsToPipeline()
{
    if (!framePipeline || !outputSettings)
        return;
    framePipeline->setOutputRate(outputSettings->outputRate());
    framePipeline->setEncoderOptions(EncoderOptions{.videoBitrateKbps = outputSettings->videoBitrateKbps(),
                                                    .keyframeIntervalSeconds = outputSettings->keyframeIntervalSeconds(),
                                                    .encoderMode = outputSettings->encoderMode(),
                                                    .qualityPreset = outputSettings->qualityPreset()});
    framePipeline->setSegmentOptions(outputSettings->segmentEnabled(), outputSettings->segmentDurationMs(),
                                     outputSettings->segmentSizeBytes());
}

// The box is created once, on first use, and reused after that. Each call replaces its wording and
// shows it again. Being non-modal, it does not block the window.
void MainWindow::showFailureNotice(NoticeBox::Wording text)
{
    if (!failureNotice) {
        failureNotice = new NoticeBox(QMessageBox::Warning, this);
        failureNotice->setObjectName(QStringLiteral("failureNotice"));
        failureNotice->setWindowModality(Qt::NonModal);
        failureNotice->setStyleSheet(
            QStringLiteral("QMessageBox { background-color: %1; color: %5; }"
                           "QMessageBox QLabel { color: %5; background: transparent; }"
                           "QMessageBox QPushButton { min-width: 84px; min-height: 32px; background-color: %2;"
                           " color: %3; border: 1px solid %4; border-radius: 6px; padding: 4px 14px;"
                           " font-weight: 600; }")
                .arg(QLatin1String(uitheme::kBgPanel), QLatin1String(uitheme::kBgControl),
                     QLatin1String(uitheme::kGold), QLatin1String(uitheme::kGoldMuted),
                     QLatin1String(uitheme::kTextBright)));
        // The label is looked up by the object name that QMessageBox gives it, and is only
        // adjusted if it is found.
        if (auto* label = failureNotice->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
            label->setWordWrap(true);
            label->setFixedWidth(kNoticeWidth);
        }
    }
    // Title and body are both functions of language. The title is always "Error", and the language
    // is the UI language at the time of the call.
    failureNotice->setWording([](bool zh) { return uiText(zh, "Error", "错误"); }, std::move(text),
                              uiLanguage == kChinese);
    failureNotice->show();
}
