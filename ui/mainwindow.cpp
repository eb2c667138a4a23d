// The main window's construction, layout, docks, drawing toolbar and menus,
// its closing and its shutdown.

#include "ui/mainwindow.h"

#include "app/updateclient.h"
#include "engine/compositioncontroller.h"
#include "engine/doodlecanvas.h"
#include "show/framepipeline.h"
#include "engine/overlaymanager.h"
#include "show/previewaudio.h"
#include "engine/previewaudiomixer.h"
#include "show/programdirector.h"
#include "ui/networkproxydialog.h"
#include "net/networkproxysettings.h"
#include "schedule/programarrangementwindow.h"
#include "ui/aboutdialog.h"
#include "ui/docktitlebar.h"
#include "ui/common/filechooser.h"
#include "ui/floatbuttoneventfilter.h"
#include "ui/glyphwarmup.h"
#include "ui/imageplaybackpanel.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/outputsettingswidget.h"
#include "ui/previewwidget.h"
#include "ui/common/styledwarning.h"
#include "ui/textpanel.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"
#include "ui/videoinputpanel.h"
#include "ui/volumectrlwidget.h"

#include <QActionGroup>
#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QColorDialog>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QDockWidget>
#include <QFileInfo>
#include <QGroupBox>
#include <QMenuBar>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSplitter>
#include <QThreadPool>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include <memory>

using uitranslation::uiText;

namespace {

constexpr QSize kNormalSize(1600, 920);
constexpr int kSplitterHeight = 380;
constexpr int kSplitterStretch[3] = {3, 4, 3};
constexpr QSize kPreviewMinimum(640, 360);
constexpr QSize kDockedDockSize(680, 420);
constexpr QSize kDockedPanelSize(640, 360);
constexpr int kDrawingButtonSide = 30;
constexpr int kFloatButtonSide = 20;
constexpr int kFloatButtonPointSize = 16;
// After the first layout, paint and the channels' first pictures.
constexpr int kGlyphWarmupDelayMs = 1500;

const char* const kDockPtrProperty = "dockPtr";

// A floated panel's dock belongs to this area while it floats, so that Qt can
// dock it again (a double click on its title, its title's float button); the
// dock leaves the area as soon as it has docked.
constexpr Qt::DockWidgetArea kFloatingDockArea = Qt::RightDockWidgetArea;

// A floating dock opens over the group its panel left, moved only as far as
// it must to lie whole on the group's screen. It has no window manager
// frame (its own title bar is its frame), so its size is all there is.
void placeOverGroup(QDockWidget* dock, const QWidget* group)
{
    QPoint topLeft = group->mapToGlobal(QPoint(0, 0));
    if (const QScreen* screen = group->screen()) {
        const QRect free = screen->availableGeometry();
        const QSize size = dock->frameGeometry().size();
        topLeft.setX(qMax(free.left(), qMin(topLeft.x(), free.right() + 1 - size.width())));
        topLeft.setY(qMax(free.top(), qMin(topLeft.y(), free.bottom() + 1 - size.height())));
    }
    dock->move(topLeft);
}

QString mainStyleSheet()
{
    using namespace uitheme;
    return QStringLiteral(
               "QMainWindow { background: %1; color: %2; font-family: \"Segoe UI\"; font-size: 13px; }"
               "QGroupBox { font-weight: 600; border: 1px solid %3; border-radius: 8px; margin-top: 8px;"
               " padding-top: 10px; color: %2; }"
               "QGroupBox::title { subcontrol-origin: margin; left: 10px; top:0px; padding: 0 4px; color: %2; }"
               "QMenuBar, QMenuBar::item, QMenu { background: %1; color: %2; }"
               "QMenu::item:selected { background: %3; }"
               "QToolBar { background: %4; border: none; }"
               "QPushButton { background: %4; color: %2; border-radius: 4px; padding: 2px; font-weight: bold; }"
               // Room beside the words of the panels' buttons: a Chinese
               // character fills its whole em box and would touch the edges.
               // The square picture buttons keep their tight padding.
               "TextPanel QPushButton, MediaOverlayWidget QPushButton, ImagePlaybackPanel QPushButton"
               " { padding: 2px 6px; }"
               "QPushButton:hover { background: %5; }"
               "QPushButton:checked { background: %7; }"
               "QLineEdit { background-color: %6; border: 1px solid %8; padding: %9px 5px; border-radius: 6px;"
               " color: white; }"
               "QSlider::handle:horizontal { background: %2; border-radius: 4px; width: 12px; }")
        .arg(QLatin1String(kBgDeepest), QLatin1String(kGold), QLatin1String(kBgHover), QLatin1String(kBgControl),
             QLatin1String(kBgPressed), QLatin1String(kBgPanel), QLatin1String(kBgChecked), QLatin1String(kGrey33))
        .arg(kFieldPaddingY)
           + disabledControlStyleSheet();
}

// Tighter frames for the groups of the lower row and the preview.
QString compactGroupStyleSheet()
{
    return QStringLiteral("QGroupBox { border: 1px solid %1; border-radius: 3px; margin-top: 5px; padding-top: 0px; }"
                          "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
                          " padding: 0px 5px; top: 0px; }")
        .arg(QLatin1String(uitheme::kGrey55));
}

QString splitterStyleSheet()
{
    return QStringLiteral("QSplitter::handle:horizontal { background: %1; }"
                          "QSplitter::handle:horizontal:hover, QSplitter::handle:horizontal:pressed"
                          " { background: %2; }")
        .arg(QLatin1String(uitheme::kBorder), QLatin1String(uitheme::kHandleHover));
}

QString drawingButtonStyle(bool checkable)
{
    QString style = QStringLiteral(
        "QPushButton { font-size:14pt; font-weight:bold; background:%1; color:white; border-radius:4px; }")
                        .arg(QLatin1String(uitheme::kBgControl));
    if (checkable)
        style += QStringLiteral("QPushButton:checked { background:%1; }").arg(QLatin1String(uitheme::kBgChecked));
    style += QStringLiteral("QPushButton:hover { background:%1; }").arg(QLatin1String(uitheme::kBgPressed));
    return style;
}

QGroupBox* newGroup(QWidget* panel)
{
    auto* group = new QGroupBox;
    auto* layout = new QVBoxLayout(group);
    if (panel)
        layout->addWidget(panel);
    return group;
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    initQuorbelResources();
    loadUiLanguage();
    NetworkProxySettings::applyApplicationProxy();
    networkAccessManager = new QNetworkAccessManager(this);
    prepareSecureRequestsInBackground();
    overlayManager = new OverlayManager(this);
    compositionController = new CompositionController(this);
    framePipeline = new FramePipeline(this);
    buildUi();
    showMaximized();
    setupPipeline();
    setupConnections();
    retranslateUi();
    QTimer::singleShot(0, this, &MainWindow::resetWorkspaceLayout);
    qApp->installEventFilter(this);
    // Once the window has settled: what the first switch to Chinese would
    // draw for the first time, drawn beforehand in short slices.
    glyphWarmup = new GlyphWarmup(this);
    QTimer::singleShot(kGlyphWarmupDelayMs, this, [this] {
        if (uiLanguage == kChinese)
            return;
        QStringList chineseTexts;
        for (const uitranslation::UiTextPair& pair : uitranslation::uiTextTable())
            chineseTexts.append(pair.chinese);
        glyphWarmup->start(this, chineseTexts);
    });
}

MainWindow::~MainWindow()
{
    // Widgets torn down below would otherwise still be translated on their
    // way out, and a dock still shown would hide during the teardown and put
    // its panel back into a group box that is being destroyed.
    qApp->removeEventFilter(this);
    for (QDockWidget* dock : {textOverlayDock, videoOverlayDock, imagePlaybackDock, programPreviewDock}) {
        if (dock)
            disconnect(dock, nullptr, this, nullptr);
    }

    // The arrangement editor has no parent; it goes first, while the runner
    // it reaches through this window is still whole.
    delete programArrangementWindow;
    programArrangementWindow = nullptr;

    // Overlay items die with the editor after this object's own part is gone;
    // their destroyed handlers must not run into it.
    for (auto it = videoOverlayIds.cbegin(); it != videoOverlayIds.cend(); ++it)
        disconnect(it.key(), nullptr, this, nullptr);
    for (auto it = imageOverlayIds.cbegin(); it != imageOverlayIds.cend(); ++it)
        disconnect(it.key(), nullptr, this, nullptr);

    // Panels and engine objects are torn down after this object's own part
    // is gone; what they emit on the way out must not reach its handlers.
    const QList<QObject*> senders{outputSettings,   volumeCtrl,       textPanel,      mediaOverlayPanel,
                                  imagePlaybackPanel, programPreview, framePipeline,  overlayManager,
                                  compositionController, programDirector};
    for (QObject* sender : senders) {
        if (sender)
            disconnect(sender, nullptr, this, nullptr);
    }
    // The program director goes after the engine objects it listens to.
    const QList<QObject*> engineSenders{framePipeline, overlayManager, compositionController};
    for (QObject* sender : engineSenders) {
        if (sender && programDirector)
            disconnect(sender, nullptr, programDirector, nullptr);
    }
    for (VideoInputPanel* strip : channelPanels) {
        if (strip)
            disconnect(strip, nullptr, this, nullptr);
    }

    shutDownWorkers();
    previewAudio.reset();
}

void MainWindow::shutDownPreviewAudio()
{
    previewAudioMixer = nullptr;
    if (previewAudio)
        previewAudio->shutDown();
}

void MainWindow::shutDownWorkers()
{
    if (programDirector)
        programDirector->shutdown();
    shutDownPreviewAudio();
    if (framePipeline)
        framePipeline->shutdown();
    if (glyphWarmup)
        glyphWarmup->stop();
    // The preview's and the strips' one-thread converters, and any other
    // pool a widget of the window keeps: what is queued is dropped, what runs
    // posts to a widget that is still there.
    for (QThreadPool* pool : findChildren<QThreadPool*>()) {
        pool->clear();
        pool->waitForDone();
    }
}

void MainWindow::buildUi()
{
    setWindowTitle(QStringLiteral("quOrbel Pro"));
    resize(kNormalSize);
    setDockNestingEnabled(true);
    setStyleSheet(mainStyleSheet());

    auto* central = new QWidget;
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setSpacing(0);
    centralLayout->setContentsMargins(10, 1, 10, 2);

    topSplitter = new QSplitter(Qt::Horizontal, central);
    topSplitter->setMinimumHeight(kSplitterHeight);
    topSplitter->setMaximumHeight(kSplitterHeight);
    topSplitter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    topSplitter->setHandleWidth(4);
    topSplitter->setStyleSheet(splitterStyleSheet());

    outputSettings = new OutputSettingsWidget;
    outputSettingsGroup = newGroup(outputSettings);
    outputSettingsGroup->setMinimumWidth(330);
    outputSettingsGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);

    programPreview = new PreviewWidget;
    programPreviewGroup = newGroup(nullptr);
    programPreviewGroup->setContentsMargins(2, 0, 2, 2);
    programPreview->setOverlayManager(overlayManager);
    programPreview->setMinimumSize(kPreviewMinimum);
    programPreview->setMouseTracking(true);
    static_cast<QVBoxLayout*>(programPreviewGroup->layout())->addWidget(programPreview, 0, Qt::AlignCenter);

    volumeCtrl = new VolumeCtrlWidget;
    volumeCtrl->setMinimumHeight(40);
    audioMixerGroup = newGroup(volumeCtrl);
    audioMixerGroup->setMinimumWidth(280);
    audioMixerGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);

    topSplitter->addWidget(outputSettingsGroup);
    topSplitter->addWidget(programPreviewGroup);
    topSplitter->addWidget(audioMixerGroup);
    for (int i = 0; i < 3; ++i)
        topSplitter->setStretchFactor(i, kSplitterStretch[i]);

    auto* channelRow = new QWidget;
    auto* channelLayout = new QHBoxLayout(channelRow);
    channelLayout->setSpacing(5);
    channelLayout->setContentsMargins(4, 2, 4, 2);
    for (int channel = 0; channel < int(channelPanels.size()); ++channel) {
        channelPanels[channel] = new VideoInputPanel(channel);
        channelLayout->addWidget(channelPanels[channel]);
    }

    auto* toolsRow = new QWidget;
    auto* toolsLayout = new QHBoxLayout(toolsRow);
    toolsLayout->setSpacing(5);
    toolsLayout->setContentsMargins(4, 2, 4, 2);
    textPanel = new TextPanel;
    textOverlayGroup = newGroup(textPanel);
    mediaOverlayPanel = new MediaOverlayWidget;
    videoOverlayGroup = newGroup(mediaOverlayPanel);
    imagePlaybackPanel = new ImagePlaybackPanel;
    imagePlaybackGroup = newGroup(imagePlaybackPanel);
    toolsLayout->addWidget(textOverlayGroup, 1);
    toolsLayout->addWidget(videoOverlayGroup, 1);
    toolsLayout->addWidget(imagePlaybackGroup, 1);

    const QString compactGroupStyle = compactGroupStyleSheet();
    for (QGroupBox* group : {textOverlayGroup, videoOverlayGroup, imagePlaybackGroup, programPreviewGroup})
        group->setStyleSheet(compactGroupStyle);

    centralLayout->addWidget(topSplitter, 2);
    centralLayout->addWidget(channelRow, 1);
    centralLayout->addWidget(toolsRow, 3);
    setCentralWidget(central);

    doodleCanvas = new DoodleCanvas(overlayManager, this);
    programPreview->setDoodleCanvas(doodleCanvas);
    connect(doodleCanvas, &DoodleCanvas::canvasChanged, programPreview, [this] { repaintProgramPreview(); });

    struct DockShape {
        QDockWidget** dock;
        QSize minimum;
        QSize size;
    };
    const DockShape docks[] = {
        {&textOverlayDock, {480, 360}, {600, 400}},
        {&videoOverlayDock, {480, 360}, {650, 400}},
        {&imagePlaybackDock, {480, 360}, {600, 400}},
        {&programPreviewDock, {720, 400}, {960, 540}},
    };
    for (const DockShape& shape : docks) {
        auto* dock = new QDockWidget(this);
        dock->setMinimumSize(shape.minimum);
        dock->resize(shape.size);
        *shape.dock = dock;
    }
    trackDockWindow(videoOverlayDock);
    for (QDockWidget* dock : {textOverlayDock, videoOverlayDock, imagePlaybackDock, programPreviewDock}) {
        dock->setAllowedAreas(Qt::AllDockWidgetAreas);
        dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable
                          | QDockWidget::DockWidgetFloatable);
        dock->hide();
    }

    addDockFloatButton(textPanel, textOverlayDock, textOverlayGroup);
    addDockFloatButton(mediaOverlayPanel, videoOverlayDock, videoOverlayGroup);
    addDockFloatButton(imagePlaybackPanel, imagePlaybackDock, imagePlaybackGroup);
    addDockFloatButton(programPreview, programPreviewDock, programPreviewGroup);

    buildDrawingToolBar();
    buildMenus();
}

void MainWindow::buildDrawingToolBar()
{
    drawingToolBar = addToolBar(QStringLiteral("画板工具"));

    auto* colorButton = new QPushButton(QStringLiteral("🎨"));
    colorButton->setToolTip(QStringLiteral("颜色选择"));
    colorButton->setFixedSize(kDrawingButtonSide, kDrawingButtonSide);
    connect(colorButton, &QPushButton::clicked, this, &MainWindow::pickDoodleColor);
    drawingToolBar->addWidget(colorButton);

    auto* penWidth = new QSlider(Qt::Horizontal);
    penWidth->setRange(1, 20);
    penWidth->setFixedWidth(40);
    connect(penWidth, &QSlider::valueChanged, doodleCanvas, &DoodleCanvas::setPenWidth);
    drawingToolBar->addWidget(penWidth);

    struct ToolButtonText {
        const char* symbol;
        const char* tip;
        int tool;
    };
    const ToolButtonText tools[] = {
        {"✏", "画笔", DoodleCanvas::ToolPen},         {"-", "直线", DoodleCanvas::ToolLine},
        {"⬛", "矩形", DoodleCanvas::ToolRectangle},  {"⬭", "椭圆", DoodleCanvas::ToolEllipse},
        {"△", "多边形", DoodleCanvas::ToolPolygon}, {"〰", "曲线", DoodleCanvas::ToolCurve},
    };
    const QString toolStyle = drawingButtonStyle(true);
    for (const ToolButtonText& entry : tools) {
        auto* button = new QPushButton(QString::fromUtf8(entry.symbol));
        button->setToolTip(QString::fromUtf8(entry.tip));
        button->setCheckable(true);
        button->setFixedSize(kDrawingButtonSide, kDrawingButtonSide);
        button->setStyleSheet(toolStyle);
        const int tool = entry.tool;
        connect(button, &QPushButton::clicked, this, [this, tool] { selectDrawingTool(tool); });
        drawingToolButtons[tool - 1] = button;
        drawingToolBar->addWidget(button);
    }

    auto* spacer = new QWidget(this);
    spacer->setFixedWidth(12);
    spacer->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    drawingToolBar->addWidget(spacer);

    const QString actionStyle = drawingButtonStyle(false);
    auto addActionButton = [&](const char* symbol, const char* tip) {
        auto* button = new QPushButton(QString::fromUtf8(symbol));
        button->setToolTip(QString::fromUtf8(tip));
        button->setFixedSize(kDrawingButtonSide, kDrawingButtonSide);
        button->setStyleSheet(actionStyle);
        drawingToolBar->addWidget(button);
        return button;
    };
    connect(addActionButton("⤺", "撤销"), &QPushButton::clicked, doodleCanvas, &DoodleCanvas::undo);
    connect(addActionButton("🧹", "清除"), &QPushButton::clicked, doodleCanvas, &DoodleCanvas::clear);
    saveDrawingButton = addActionButton("💾", "保存");
    connect(saveDrawingButton, &QPushButton::clicked, this, &MainWindow::saveDoodlePng);

    for (QPushButton* button : drawingToolButtons)
        button->setChecked(false);
}

void MainWindow::buildMenus()
{
    // Titles and texts are set by retranslateUi in the current language.
    QMenuBar* bar = menuBar();

    fileMenu = bar->addMenu(QString());
    exportDrawingAction = fileMenu->addAction(QString());
    connect(exportDrawingAction, &QAction::triggered, saveDrawingButton, &QPushButton::click);
    openOutputFolderAction = fileMenu->addAction(QString());
    connect(openOutputFolderAction, &QAction::triggered, this, &MainWindow::openOutputFolder);
    fileMenu->addSeparator();
    exitAction = fileMenu->addAction(QString());
    exitAction->setMenuRole(QAction::QuitRole);
    connect(exitAction, &QAction::triggered, this, &QWidget::close);
    connect(fileMenu, &QMenu::aboutToShow, this, &MainWindow::updateFileMenuActions);

    viewMenu = bar->addMenu(QString());
    drawingToolsAction = viewMenu->addAction(QString());
    drawingToolsAction->setCheckable(true);
    drawingToolsAction->setChecked(true);
    connect(drawingToolsAction, &QAction::triggered, drawingToolBar, &QWidget::setVisible);
    connect(drawingToolBar, &QToolBar::visibilityChanged, drawingToolsAction, &QAction::setChecked);
    viewMenu->addSeparator();
    resetLayoutAction = viewMenu->addAction(QString());
    connect(resetLayoutAction, &QAction::triggered, this, &MainWindow::resetWorkspaceLayout);

    toolsMenu = bar->addMenu(QString());
    programSchedulingAction = toolsMenu->addAction(QString());
    connect(programSchedulingAction, &QAction::triggered, this, &MainWindow::showProgramArrangementWindow);
    toolsMenu->addSeparator();
    languageMenu = toolsMenu->addMenu(QString());
    auto* languages = new QActionGroup(this);
    languages->setExclusive(true);
    englishAction = languageMenu->addAction(QStringLiteral("English"));
    chineseAction = languageMenu->addAction(QStringLiteral("中文"));
    for (QAction* action : {englishAction, chineseAction}) {
        action->setCheckable(true);
        languages->addAction(action);
    }
    connect(englishAction, &QAction::triggered, this, [this] { setUiLanguage(kEnglish); });
    connect(chineseAction, &QAction::triggered, this, [this] { setUiLanguage(kChinese); });
    toolsMenu->addSeparator();
    networkProxyAction = toolsMenu->addAction(QString());
    networkProxyAction->setMenuRole(QAction::NoRole);
    connect(networkProxyAction, &QAction::triggered, this, &MainWindow::showNetworkProxyDialog);

    helpMenu = bar->addMenu(QString());
    visitWebsiteAction = helpMenu->addAction(QString());
    connect(visitWebsiteAction, &QAction::triggered, this, &MainWindow::visitWebsite);
    aboutAction = helpMenu->addAction(QString());
    aboutAction->setMenuRole(QAction::AboutRole);
    connect(aboutAction, &QAction::triggered, this, &MainWindow::showAboutDialog);
}

void MainWindow::addDockFloatButton(QWidget* panel, QDockWidget* dock, QGroupBox* group)
{
    auto* button = new QPushButton(QStringLiteral("⧈"), group);
    button->setFixedSize(kFloatButtonSide, kFloatButtonSide);
    // The large glyph needs the whole button; the padding of the other
    // buttons would cut its sides.
    button->setStyleSheet(QStringLiteral("QPushButton { padding: 0px; }"));
    button->raise();
    QFont font = button->font();
    font.setPointSize(kFloatButtonPointSize);
    button->setFont(font);
    group->installEventFilter(new FloatButtonEventFilter(button, group, group));

    // The overlay editor and the preview float as windows of their own that
    // may fill the screen; the others as tool windows.
    const bool ownWindow = dock == videoOverlayDock || dock == programPreviewDock;
    // One themed title bar, docked and floating: with a title bar widget Qt
    // leaves the floating dock frameless, so the window manager adds no
    // second bar, and dragging our bar still docks the panel, which a
    // window manager's bar cannot do under X11.
    dock->setTitleBarWidget(new DockTitleBar(dock, ownWindow));
    connect(button, &QPushButton::clicked, this, [this, dock, panel, group, ownWindow] {
        if (dock->widget() == panel)
            return;
        panel->setParent(dock);
        dock->setWidget(panel);
        if (dockWidgetArea(dock) == Qt::NoDockWidgetArea)
            addDockWidget(kFloatingDockArea, dock);
        dock->setFloating(true);
        // Frameless still: a maximise or close hint would bring back the
        // window manager's bar; the title bar has those buttons.
        if (ownWindow)
            dock->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        placeOverGroup(dock, group);
        dock->show();
    });
    connect(dock, &QDockWidget::visibilityChanged, this, [this, panel, group](bool visible) {
        if (!visible)
            reembedPanel(panel, group);
    });
    connect(dock, &QDockWidget::topLevelChanged, this, [this, dock, panel, group](bool floating) {
        if (panel == mediaOverlayPanel)
            mediaOverlayPanel->onDockFloatingChanged(floating);
        if (!floating) {
            dock->resize(kDockedDockSize);
            panel->resize(kDockedPanelSize);
            panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            reembedPanel(panel, group);
            // The panel is home; the dock would stay behind as an empty pane
            // taking room from the window. Qt is still docking it here (a drag
            // plugs it in at the end of its animation), so it leaves after.
            QTimer::singleShot(0, dock, [this, dock] {
                if (!dock->isFloating())
                    removeDockWidget(dock);
            });
        }
    });
}

void MainWindow::trackDockWindow(QDockWidget* dock)
{
    auto watch = [this, dock](bool floating) {
        QWidget* window = dock->window();
        if (floating) {
            window->installEventFilter(this);
            window->setProperty(kDockPtrProperty, QVariant::fromValue(dock));
        } else {
            window->removeEventFilter(this);
        }
    };
    connect(dock, &QDockWidget::topLevelChanged, this, watch);
    if (dock->isWindow())
        watch(true);
}

void MainWindow::reembedPanel(QWidget* panel, QGroupBox* group)
{
    // Docking hides the dock after the panel went home; it stays where it is.
    if (panel->parentWidget() == group)
        return;
    panel->setParent(nullptr);
    auto* layout = qobject_cast<QVBoxLayout*>(group->layout());
    if (!layout)
        return;
    if (panel == programPreview) {
        layout->addWidget(panel, 0, Qt::AlignCenter);
        panel->setMinimumSize(kPreviewMinimum);
        panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        for (int i = 0; i < 3; ++i)
            topSplitter->setStretchFactor(i, kSplitterStretch[i]);
    } else {
        layout->addWidget(panel, 0);
    }
}

void MainWindow::dockEventFilter(QObject* watched, QEvent* event)
{
    const QVariant stored = watched->property(kDockPtrProperty);
    if (!stored.isValid())
        return;
    auto* dock = stored.value<QDockWidget*>();
    if (!dock || !mediaOverlayPanel || dock->widget() != mediaOverlayPanel)
        return;
    if (event->type() == QEvent::Close)
        mediaOverlayPanel->onDockFloatingChanged(false);
    else if (event->type() == QEvent::WindowStateChange)
        mediaOverlayPanel->fitViewToWindow();
}

void MainWindow::resetWorkspaceLayout()
{
    // Out of every dock area too: no empty pane stays, whatever was docked.
    for (QDockWidget* dock : {textOverlayDock, videoOverlayDock, imagePlaybackDock, programPreviewDock})
        removeDockWidget(dock);
    mediaOverlayPanel->onDockFloatingChanged(false);
    drawingToolBar->show();
    const int w = qMax(1, topSplitter->width());
    topSplitter->setSizes({w * 3 / 10, w * 4 / 10, w * 3 / 10});
}

void MainWindow::updateFileMenuActions()
{
    openOutputFolderAction->setEnabled(outputSettings && !outputSettings->outputFilePath().trimmed().isEmpty());
}

void MainWindow::openOutputFolder()
{
    if (!outputSettings)
        return;
    const QString path = outputSettings->outputFilePath().trimmed();
    if (path.isEmpty())
        return;
    const QString folder = QFileInfo(path).absolutePath();
    if (QDir(folder).exists() && QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        return;
    showStyledWarning(
        window(), uiLanguage == kChinese, [](bool zh) { return uiText(zh, "Output Folder", "输出目录"); },
        [](bool zh) { return uiText(zh, "Unable to open the output folder.", "无法打开输出目录。"); });
}

void MainWindow::pickDoodleColor()
{
    const QColor colour = QColorDialog::getColor(Qt::red, this, QString());
    if (colour.isValid())
        doodleCanvas->setColor(colour);
}

void MainWindow::selectDrawingTool(int tool)
{
    QPushButton* clicked = drawingToolButtons[tool - 1];
    for (QPushButton* button : drawingToolButtons) {
        if (button != clicked)
            button->setChecked(false);
    }
    doodleCanvas->setTool(clicked->isChecked() ? tool : DoodleCanvas::ToolNone);
}

void MainWindow::saveDoodlePng()
{
    const QString name = filechooser::saveFileName(this, QStringLiteral("保存PNG"), QString(),
                                                      QStringLiteral("PNG (*.png)"));
    if (name.isEmpty())
        return;
    if (doodleCanvas->savePng(name))
        return;
    showStyledWarning(
        window(), uiLanguage == kChinese, [](bool zh) { return uiText(zh, "Save PNG", "保存PNG"); },
        [name](bool zh) {
            return uiText(zh, "Unable to save the drawing: %1", "无法保存画板图片：%1").arg(QDir::toNativeSeparators(name));
        });
}

void MainWindow::repaintProgramPreview()
{
    programPreview->update();
}

void MainWindow::showProgramArrangementWindow()
{
    if (!programArrangementWindow) {
        // No parent: a window of its own that the operator moves and
        // maximises apart from this one; the destructor deletes it.
        programArrangementWindow = new ProgramArrangementWindow(this, nullptr);
        programArrangementWindow->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    applyLanguageToArrangementWindow();
    retranslateWidgetTree(programArrangementWindow);
    programArrangementWindow->show();
    programArrangementWindow->raise();
    programArrangementWindow->activateWindow();
}

void MainWindow::showNetworkProxyDialog()
{
    NetworkProxyDialog dialog(uiLanguage == kChinese, this);
    dialog.exec();
}

void MainWindow::visitWebsite()
{
    // On a machine without a desktop (no xdg-open handler) this fails; the
    // menu has nothing else to offer, so it is only noted.
    if (!QDesktopServices::openUrl(QUrl(updateService().productPageUrl)))
        qWarning() << "MainWindow: could not open the product page in a web browser";
}

void MainWindow::showAboutDialog()
{
    // Deleting the dialog when it closes ends its update requests.
    AboutDialog dialog(networkAccessManager, uiLanguage == kChinese, this);
    dialog.exec();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (programArrangementWindow)
        programArrangementWindow->close();
    QMainWindow::closeEvent(event);
    // The window closes only when the program ends: the show ends here, in
    // one order, rather than in the order Qt deletes the children.
    if (event->isAccepted())
        shutDownWorkers();
}
