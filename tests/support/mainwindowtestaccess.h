/*
 * A test-only window onto MainWindow: a wrapper holding a reference to one window returns its
 * private menus, actions, panels, docks and engine objects, and forwards calls to its private
 * slots and helpers so a test can trigger them directly. Program-director internals are reached
 * through ProgramDirectorTestAccess, using the window's director pointer. onNextModal answers a
 * modal dialog that a call will open with exec: register the handler first, because exec blocks
 * the caller until the dialog closes.
 */
#pragma once

// The one way tests and benchmarks reach inside the main window.

#include "support/programdirectortestaccess.h"
#include "ui/mainwindow.h"

#include "show/previewaudio.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>

// Every getter reads the window's member at call time, so a pointer fetched before the window
// rebuilds a panel can differ from one fetched after. The wrapper holds a reference and must not
// outlive the window.
class MainWindowTestAccess {
public:
    explicit MainWindowTestAccess(MainWindow& window) : w(window) {}

    MainWindow& w;

    QMenu* fileMenu() const { return w.fileMenu; }
    QMenu* viewMenu() const { return w.viewMenu; }
    QMenu* toolsMenu() const { return w.toolsMenu; }
    QMenu* helpMenu() const { return w.helpMenu; }
    QMenu* languageMenu() const { return w.languageMenu; }
    QAction* exportDrawingAction() const { return w.exportDrawingAction; }
    QAction* openOutputFolderAction() const { return w.openOutputFolderAction; }
    QAction* exitAction() const { return w.exitAction; }
    QAction* drawingToolsAction() const { return w.drawingToolsAction; }
    QAction* resetLayoutAction() const { return w.resetLayoutAction; }
    QAction* programSchedulingAction() const { return w.programSchedulingAction; }
    QAction* networkProxyAction() const { return w.networkProxyAction; }
    QAction* visitWebsiteAction() const { return w.visitWebsiteAction; }
    QAction* aboutAction() const { return w.aboutAction; }
    QAction* englishAction() const { return w.englishAction; }
    QAction* chineseAction() const { return w.chineseAction; }

    QGroupBox* outputSettingsGroup() const { return w.outputSettingsGroup; }
    QGroupBox* programPreviewGroup() const { return w.programPreviewGroup; }
    QGroupBox* audioMixerGroup() const { return w.audioMixerGroup; }
    QGroupBox* textOverlayGroup() const { return w.textOverlayGroup; }
    QGroupBox* videoOverlayGroup() const { return w.videoOverlayGroup; }
    QGroupBox* imagePlaybackGroup() const { return w.imagePlaybackGroup; }
    QSplitter* topSplitter() const { return w.topSplitter; }
    QDockWidget* textOverlayDock() const { return w.textOverlayDock; }
    QDockWidget* videoOverlayDock() const { return w.videoOverlayDock; }
    QDockWidget* imagePlaybackDock() const { return w.imagePlaybackDock; }
    QDockWidget* programPreviewDock() const { return w.programPreviewDock; }
    QToolBar* drawingToolBar() const { return w.drawingToolBar; }
    // tool counts from 1: tool 1 reads element 0. The caller keeps tool within the array.
    QPushButton* drawingToolButton(int tool) const { return w.drawingToolButtons[tool - 1]; }
    QPushButton* saveDrawingButton() const { return w.saveDrawingButton; }

    DoodleCanvas* doodleCanvas() const { return w.doodleCanvas; }
    OverlayManager* overlayManager() const { return w.overlayManager; }
    // Returns a copy of the four-element array, but its pointers are the window's own panels.
    std::array<VideoInputPanel*, 4> channelPanels() const { return w.channelPanels; }
    OutputSettingsWidget* outputSettings() const { return w.outputSettings; }
    PreviewWidget* programPreview() const { return w.programPreview; }
    VolumeCtrlWidget* volumeCtrl() const { return w.volumeCtrl; }
    TextPanel* textPanel() const { return w.textPanel; }
    MediaOverlayWidget* mediaOverlayPanel() const { return w.mediaOverlayPanel; }
    ImagePlaybackPanel* imagePlaybackPanel() const { return w.imagePlaybackPanel; }

    int uiLanguage() const { return w.uiLanguage; }
    ProgramArrangementWindow* programArrangementWindow() const { return w.programArrangementWindow; }
    void resetWorkspaceLayout() { w.resetWorkspaceLayout(); }
    void updateFileMenuActions() { w.updateFileMenuActions(); }
    void openOutputFolder() { w.openOutputFolder(); }

    // Engine wiring, program source, output and overlays.
    FramePipeline* framePipeline() const { return w.framePipeline; }
    CompositionController* compositionController() const { return w.compositionController; }
    ProgramDirector* programDirector() const { return w.programDirector; }
    // Dereferences the window's runner pointer, so the runner must already exist.
    ArrangementRunner& arrangementRunner() const { return *w.arrangementRunner; }
    PreviewAudioMixer* previewAudioMixer() const { return w.previewAudioMixer; }
    // nullptr when the window has no preview audio; otherwise the thread its preview audio object
    // reports.
    QThread* previewAudioThread() const { return w.previewAudio ? w.previewAudio->thread() : nullptr; }
    // These program-director forwards dereference w.programDirector, so they need the director to
    // be created.
    QTimer* compositionTimer() const { return ProgramDirectorTestAccess::compositionTimer(*w.programDirector); }
    QTimer* slideshowTimer() const { return ProgramDirectorTestAccess::slideshowTimer(*w.programDirector); }
    ProgramClock& programClock() { return ProgramDirectorTestAccess::programClock(*w.programDirector); }
    int slideshowIndex() const { return ProgramDirectorTestAccess::slideshowIndex(*w.programDirector); }
    int slideshowImageCount() const { return ProgramDirectorTestAccess::slideshowImageCount(*w.programDirector); }
    bool slideshowLoading() const { return ProgramDirectorTestAccess::slideshowLoading(*w.programDirector); }
    QSize slideshowImageSize(int i) const
    {
        return ProgramDirectorTestAccess::slideshowImageSize(*w.programDirector, i);
    }
    const QHash<QObject*, int>& videoOverlayIds() const { return w.videoOverlayIds; }
    const QHash<QObject*, int>& imageOverlayIds() const { return w.imageOverlayIds; }
    QMessageBox* failureNotice() const { return w.failureNotice; }
    // A mutable reference, so a test can set or clear the path the window treats as the current
    // recording.
    QString& activeRecordingPath() { return w.activeRecordingPath; }
    int programChannelIndex() const { return w.programChannelIndex(); }
    void startImagePlayback(const QStringList& paths, int intervalMs, bool resetClock, bool loop)
    {
        w.startImagePlayback(paths, intervalMs, resetClock, loop);
    }
    void switchProgramToChannel(int channel, bool followPanel) { w.switchProgramToChannel(channel, followPanel); }
    void scheduleProgramRefresh() { w.scheduleProgramRefresh(); }
    // Checks source against the window's own output settings panel, as the window does before
    // starting.
    bool checkInputOutputConflict(const QString& source, QString* error) const
    {
        return w.checkInputOutputConflict(source, w.outputSettings, error);
    }
    void startOutput() { w.startOutput(); }
    void onProgramOutputTransportFailed(const QString& reason) { w.onProgramOutputTransportFailed(reason); }
    void onPipelineError(const QString& message) { w.onPipelineError(message); }
    void onSourceFailed(const MediaFailure& failure) { w.onSourceFailed(failure); }
    void onChannelSignalLost(int channel, const QString& source, int quietMs)
    {
        w.onChannelSignalLost(channel, source, quietMs);
    }
    // The frame token is moved into the window's handler, so the caller's pointer is empty
    // afterwards.
    void onChannelFrameReady(int channel, FrameTokenPtr frame) { w.onChannelFrameReady(channel, std::move(frame)); }
    void bindVideoOverlayToProgram(QObject* item, const QString& path, const QRectF& rect, qint64 pos, bool playing)
    {
        w.bindVideoOverlayToProgram(item, path, rect, pos, playing);
    }
    void bindImageOverlayToProgram(QObject* item, const QString& path, const QRectF& rect, double opacity)
    {
        w.bindImageOverlayToProgram(item, path, rect, opacity);
    }
};

namespace testsupport {

// Runs `handler` on the next modal widget that comes up (a message box or a
// file dialog opened with exec) and returns at once; the handler must close
// it. Gives up after timeoutMs.
inline void onNextModal(std::function<void(QWidget*)> handler, int timeoutMs = 5000)
{
    // Heap-allocated because the function returns at once; the timer's lambda frees both the timer
    // and the clock.
    auto* timer = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    // The timeout lambda runs every 20 ms while an event loop turns, which a modal exec supplies.
    // With timeoutMs 5000, that is about 250 polls before it gives up.
    QObject::connect(timer, &QTimer::timeout, [timer, clock, handler, timeoutMs] {
        QWidget* modal = QApplication::activeModalWidget();
        // Keeps polling while no modal is up and time is left.
        if (!modal && clock->elapsed() < timeoutMs)
            return;
        // Reached either on a modal or on timeout: polling stops for good, and the handler runs
        // only in the first case.
        timer->stop();
        timer->deleteLater();
        delete clock;
        if (modal)
            handler(modal);
    });
    timer->start(20);
}

} // namespace testsupport
