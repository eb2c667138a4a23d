#pragma once

#include "engine/frametoken.h"
#include "schedule/arrangementruncontrol.h"
#include "schedule/arrangementrunner.h"
#include "schedule/arrangementrunnerhost.h"
#include "ui/common/styledwarning.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <vector>

struct MediaFailure;
struct OutputStartSettings;
struct TextOverlayData;
class ImageOverlayWidget;
class QMessageBox;
class VideoOverlayWidget;

class CompositionController;
class DoodleCanvas;
class FramePipeline;
class ImagePlaybackPanel;
class MediaOverlayWidget;
class OutputSettingsWidget;
class OverlayManager;
class PreviewAudio;
class PreviewAudioMixer;
class PreviewWidget;
class ProgramArrangementWindow;
class ProgramDirector;
struct ProgramChannelStatus;
struct MediaFailure;
struct RecordingFailure;
class QAction;
class QDockWidget;
class QGroupBox;
class QMenu;
class QNetworkAccessManager;
class QPushButton;
class QSplitter;
class QThread;
class QTimer;
class GlyphWarmup;
class QToolBar;
class RecordingFileList;
class TextPanel;
class VideoInputPanel;
class VolumeCtrlWidget;

class MainWindowTestAccess;

// A channel's line in the notice of lost signals, kept as what it tells so
// that it is worded in the language of the moment.
struct NoSignalLine {
    QString source;
    int seconds = 0;
    bool told = false;
};

// The program's one main window. It owns the engine objects, the panels of
// the input, overlay and output subsystems, the preview-audio thread and the
// state the handlers work on. GUI thread only.
//
// One class, its methods split by concern:
//   mainwindow.cpp           construction, layout, docks, drawing toolbar,
//                            menus (opening the proxy and About dialogs,
//                            classes of their own), closing and shutdown
//   mainwindowlanguage.cpp   UI language: stored flag, texts of the window,
//                            the panels and every other widget
//   mainwindow<concern>.cpp  engine wiring, the program director's view of
//                            the panels, output start/stop, overlay binding,
//                            arrangement runner
//
// What feeds the program and when it is composed is the program director's
// (show/programdirector.h); the window reports its panels to it and shows
// what it decides.
//
// Widgets created by the window die with it through Qt's parent-child
// ownership; members that are pointers do not own unless said so.
class MainWindow : public QMainWindow, public ArrangementRunControl, private ArrangementRunnerHost {
    Q_OBJECT
public:
    static constexpr int kEnglish = 0;
    static constexpr int kChinese = 1;

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- UI language (mainwindowlanguage.cpp) ----
    // Stores and applies a new language (kEnglish or kChinese); choosing the
    // active one does nothing.
    void setUiLanguage(int language);
    // Sets every text of the window, its panels and every top-level widget.
    void retranslateUi();
    // A static text in the current language, or the text unchanged.
    QString translateUiText(const QString& text) const;
    // Converts the texts of one object / of an object and all its descendants.
    void retranslateWidget(QObject* object) const;
    void retranslateWidgetTree(QObject* root) const;

    // ---- Arrangement runner (mainwindowarrangement.cpp) ----
    // Runs the arrangement, stopping any earlier run first. A run keeps its
    // own time from its start; the window steps it whenever the program moves.
    void startProgramArrangement(const ProgramArrangement& arrangement) override;
    // Removes only what the run showed; program source and clock stay.
    void stopProgramArrangement() override;
    bool arrangementRunning() const;
    // A step at the run's own time while a run is on.
    void tickProgramArrangementNow();

signals:
    // Emitted by the arrangement runner: true when a run starts, false when
    // it stops.
    void programArrangementRunningChanged(bool running);

protected:
    // Installed on the application object: translates every widget shown or
    // polished, and follows the floating overlay editor's window. Never
    // consumes an event.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend class MainWindowTestAccess;

    // ---- Construction, layout, docks and menus (mainwindow.cpp) ----
    void buildUi();
    void buildDrawingToolBar();
    void buildMenus();
    void addDockFloatButton(QWidget* panel, QDockWidget* dock, QGroupBox* group);
    void trackDockWindow(QDockWidget* dock);
    void reembedPanel(QWidget* panel, QGroupBox* group);
    void resetWorkspaceLayout();
    void updateFileMenuActions();
    void openOutputFolder();
    void pickDoodleColor();
    void saveDoodlePng();
    void selectDrawingTool(int tool);
    void repaintProgramPreview();
    // Menu handlers whose windows and dialogs are classes of their own.
    void showProgramArrangementWindow();
    void showNetworkProxyDialog();
    void visitWebsite();
    void showAboutDialog();
    // The floating overlay editor's window: tells the editor it closed or
    // changed its state.
    void dockEventFilter(QObject* watched, QEvent* event);
    // Has the preview audio unlink the pipeline, stop the mixer on its own
    // thread and end that thread.
    void shutDownPreviewAudio();
    // Ends every worker thread the window's objects run, in this order: the
    // program director's drivers and picture readers; the preview audio
    // (the output stops first, as its encoder reads the mixer); the frame
    // pipeline (compose thread, output, decoders); then the window's own
    // workers (the glyph warm-up, the preview's and the strips' converters).
    // From the close, and from the destructor for a window never closed;
    // later calls find nothing left to end.
    void shutDownWorkers();

    // ---- UI language (mainwindowlanguage.cpp) ----
    void loadUiLanguage();
    // The arrangement editor's language, summary and run state (kept), its
    // title; its static texts are converted with the other windows.
    void applyLanguageToArrangementWindow();

    // ---- Engine wiring and channel handlers (mainwindowwiring.cpp) ----
    void setupPipeline();
    void setupConnections();
    bool validateChannelSource(const QString& source, QString* error) const;
    void onChannelMonitorVolumeChanged(int channel);
    void onChannelPlaybackStateChanged(int channel, bool playing);
    void onChannelSeekRequested(int channel, qint64 positionMs);
    void onChannelMediaChanged(int channel);
    void onChannelSourceUnloaded();
    void onChannelOutputToPreviewToggled(int channel, bool enabled);
    void refreshChannelDuration(int channel);
    void onChannelSourceOpened(int channel);
    void onChannelFrameReady(int channel, FrameTokenPtr frame);
    void onChannelPlaybackEnded(int channel);
    void onPipelineError(const QString& message);
    // A source that failed: what, on which source, and why, in the UI language.
    void onSourceFailed(const MediaFailure& failure);
    void onChannelSourceFailed(int channel);
    void onChannelSignalLost(int channel, const QString& source, int quietMs);
    void onChannelSignalBack(int channel);
    void onEffectiveOutputResolutionChanged(QSize size, bool usedFallback, bool limitedByProduct);
    void onProgramChannelVolumeChanged(int volume);
    void onOverlayProgramVolumeChanged(int channel, int volume);
    void onTextOverlayAdded(const TextOverlayData& data);
    void onOutputDimensionsChanged(int width, int height);
    void onRecordGainChanged(float linearGain);
    void applyEncodingSettingsToPipeline();
    // One failure the operator must see without it blocking the show: a
    // non-modal styled box in the UI language; a newer failure replaces the
    // text of the one still shown.
    void showFailureNotice(NoticeBox::Wording text);

    // ---- The program director's view of the panels (mainwindowprogram.cpp) ----
    QString channelSourceText(int channel) const;
    // A channel strip as the program director reads it.
    ProgramChannelStatus channelStatus(int channel) const;
    // The strips' program marks follow the director's choice (-1: none).
    void showProgramChannel(int channel);
    void onOverlayFrameReady(int mediaId, qint64 ptsMs, const QImage& image);
    // The program director's operations under the window's own names.
    int programChannelIndex() const;
    void startImagePlayback(const QStringList& paths, int intervalMs, bool resetClock, bool loop);
    void stopImagePlayback(bool resetClock);
    void switchProgramToChannel(int channel, bool followPanel);
    void scheduleProgramRefresh();

    // ---- Output start and stop (mainwindowoutput.cpp) ----
    // The output panel's settings, as the output start takes them.
    OutputStartSettings outputStartSettings() const;
    void applyOutputTargetsToPipeline();
    void startOutput();
    void stopOutput();
    void onProgramOutputStopped();
    void onProgramOutputTransportFailed(const QString& reason);
    void onProgramRecordingFailed(const RecordingFailure& failure);
    void onProgramStreamStatusChanged(int index, const QString& status, const MediaFailure& problem);
    bool checkInputOutputConflict(const QString& source, OutputSettingsWidget* settings, QString* error) const;

    // ---- Overlay widgets bound to the program (mainwindowoverlays.cpp) ----
    int overlayIdFor(QObject* item, bool video, bool* isNew = nullptr);
    void bindVideoOverlayToProgram(QObject* widget, const QString& filePath, const QRectF& rectInScene,
                                   qint64 positionMs, bool isPlaying);
    void bindImageOverlayToProgram(QObject* widget, const QString& filePath, const QRectF& rectInScene,
                                   double opacity);
    void onVideoOverlayAdded(VideoOverlayWidget* widget);
    // Tells the operator, and keeps a running arrangement from adding the
    // same picture again at its next step.
    void onImageOverlayFailed(ImageOverlayWidget* widget, const MediaFailure& failure);
    void ensureVideoOverlayOnProgram(VideoOverlayWidget* widget);
    void onOverlayDecoderSyncRequested(VideoOverlayWidget* widget, qint64 positionMs, bool playing);
    void onVideoOverlayLoopChanged(VideoOverlayWidget* widget, bool loop);
    void applyOverlayMonitorVolume(VideoOverlayWidget* widget);
    void syncOverlayAudioState(VideoOverlayWidget* widget);
    void detachVideoOverlay(VideoOverlayWidget* widget);
    void onOverlayPlaybackFinished(int mediaId);
    void onOverlaySourceOpened(int mediaId);
    void forgetVideoOverlay(QObject* item);
    void detachImageOverlay(QObject* item);
    void refreshOverlayDuration(QObject* item, int id);
    VideoOverlayWidget* videoOverlayItemFor(int mediaId) const;
    // The decoder slot, and so the audio slot, of a video item bound to the
    // program; -1 while it has no id or no slot.
    int overlaySlotFor(VideoOverlayWidget* widget) const;

    // Members, in the order the destructor must release them in reverse.

    // Menus and actions.
    QMenu* fileMenu = nullptr;
    QAction* exportDrawingAction = nullptr;
    QAction* openOutputFolderAction = nullptr;
    QAction* exitAction = nullptr;
    QMenu* viewMenu = nullptr;
    QAction* drawingToolsAction = nullptr;
    QAction* resetLayoutAction = nullptr;
    QMenu* toolsMenu = nullptr;
    QAction* programSchedulingAction = nullptr;
    QAction* networkProxyAction = nullptr;
    QMenu* helpMenu = nullptr;
    QMenu* languageMenu = nullptr;
    QAction* visitWebsiteAction = nullptr;
    QAction* aboutAction = nullptr;
    QAction* englishAction = nullptr;
    QAction* chineseAction = nullptr;

    // Frame widgets.
    QGroupBox* outputSettingsGroup = nullptr;
    QGroupBox* programPreviewGroup = nullptr;
    QGroupBox* audioMixerGroup = nullptr;
    QGroupBox* textOverlayGroup = nullptr;
    QGroupBox* videoOverlayGroup = nullptr;
    QGroupBox* imagePlaybackGroup = nullptr;
    QSplitter* topSplitter = nullptr;
    QDockWidget* textOverlayDock = nullptr;
    QDockWidget* videoOverlayDock = nullptr;
    QDockWidget* imagePlaybackDock = nullptr;
    QDockWidget* programPreviewDock = nullptr;
    QToolBar* drawingToolBar = nullptr;
    // Pen, line, rectangle, ellipse, polygon, curve: index = tool number - 1.
    std::array<QPushButton*, 6> drawingToolButtons{};
    QPushButton* saveDrawingButton = nullptr; // File > Export Drawing clicks it

    // Engine objects (children of the window).
    OverlayManager* overlayManager = nullptr;
    CompositionController* compositionController = nullptr;
    FramePipeline* framePipeline = nullptr;
    ProgramDirector* programDirector = nullptr;

    // Panels (placed in the window's layouts or floating in its docks).
    std::array<VideoInputPanel*, 4> channelPanels{};
    OutputSettingsWidget* outputSettings = nullptr;
    PreviewWidget* programPreview = nullptr;
    VolumeCtrlWidget* volumeCtrl = nullptr;
    DoodleCanvas* doodleCanvas = nullptr;
    TextPanel* textPanel = nullptr;
    MediaOverlayWidget* mediaOverlayPanel = nullptr;
    ImagePlaybackPanel* imagePlaybackPanel = nullptr;

    // Overlay binding state.
    int nextOverlayId = 1;
    QHash<QObject*, int> videoOverlayIds;
    QHash<QObject*, int> imageOverlayIds;
    // The mixer on its thread, linked to the pipeline; goes before the pipeline.
    std::unique_ptr<PreviewAudio> previewAudio;
    PreviewAudioMixer* previewAudioMixer = nullptr; // previewAudio's; null once it is shut down

    // Wiring, program and output state added with the handlers.
    // A channel whose duration was not known yet when last asked; asked
    // again when its decoder reports the source.
    std::array<bool, 4> channelDurationPending{};
    // Video items whose duration is still unknown: id asked again on open.
    QHash<int, QObject*> overlayDurationPending;
    // The file the running output records to (empty when none), so that no
    // channel may read it while it is written.
    QString activeRecordingPath;
    // Every file that run's recording has opened: with segments the names
    // carry the time each was opened, not the path above.
    std::shared_ptr<const RecordingFileList> activeRecordingFiles;
    NoticeBox* failureNotice = nullptr; // child of the window, one at a time
    // Each channel's line in the notice of lost signals, while it may still
    // show: the return of a channel's pictures takes its line out, and
    // closes the notice with the last line, if nothing replaced it.
    std::array<NoSignalLine, 4> noSignalNotices;

    // The arrangement editor: created on first use, a top-level window of its
    // own (no parent), hidden when closed; owned, deleted by the destructor.
    ProgramArrangementWindow* programArrangementWindow = nullptr;

    // ---- Arrangement runner (mainwindowarrangement.cpp) ----
    // ArrangementRunnerHost: the window's panels as the runner needs them;
    // the program side is the program director's.
    void arrangementRunningChanged(bool running) override;
    bool hasArrangementChannelStrip(int channel) override;
    void setArrangementChannelStripLoop(int channel, bool loop) override;
    bool arrangementSourceConflicts(const QString& source, QString* error) override;
    void setArrangementChannelStripSource(int channel, const QString& source) override;
    bool hasArrangementOverlayEditor() override;
    QObject* addArrangementVideoOverlay(const QString& path, QPointF topLeft) override;
    QObject* addArrangementImageOverlay(const QString& path, QPointF topLeft) override;
    void setArrangementOverlayEditorWidth(QObject* item, int width) override;
    void bindArrangementVideoOverlay(QObject* item, const QString& path, const QRectF& rect) override;
    void bindArrangementImageOverlay(QObject* item, const QString& path, const QRectF& rect,
                                     double opacity) override;
    void requestArrangementOverlayRemoval(QObject* item) override;

    // The run's state, created with the program director. Also the context
    // of the watches on the overlay items it creates: members go before the
    // window's child widgets, so an item dying with the window never reaches
    // a released runner.
    std::unique_ptr<ArrangementRunner> arrangementRunner;

    // 0 English, 1 Chinese; set by loadUiLanguage before any widget exists.
    int uiLanguage = kEnglish;

    // The About dialog's update checks and downloads; child of the window.
    QNetworkAccessManager* networkAccessManager = nullptr;

    // Draws the Chinese glyphs ahead of the first switch; child of the window.
    GlyphWarmup* glyphWarmup = nullptr;
};
