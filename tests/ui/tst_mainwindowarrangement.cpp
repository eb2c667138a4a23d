// The arrangement runner inside the real main window: its signal, the
// window's overlay model, overlay editor and channel strips.

#include "support/overlayeditorprobe.h"
#include "support/mainwindowtestaccess.h"

#include "engine/compositioncontroller.h"
#include "show/framepipeline.h"
#include "engine/overlaymanager.h"
#include "support/testsupport.h"
#include "ui/imageoverlaywidget.h"
#include "ui/mainwindow.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/previewwidget.h"
#include "ui/videoinputpanel.h"

#include <QElapsedTimer>
#include <QGraphicsScene>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

namespace {

using testsupport::flushDeferredDeletes;
using testsupport::imageItems;

} // namespace

class TestMainWindowArrangement : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void runShowsAndRemovesOverlays();
    void restartLeavesOneItemPerClip();
    void baseClipLoadsItsChannel();
    void windowDestroyedDuringRun();
    void realRunSwitchesChannelAndTimesCaption_data();
    void realRunSwitchesChannelAndTimesCaption();
    void baseClipCutsStraightToItsFirstPicture_data();
    void baseClipCutsStraightToItsFirstPicture();

private:
    ProgramArrangement overlayArrangement() const;
    QTemporaryDir dir;
    QString imagePath;
};

void TestMainWindowArrangement::initTestCase()
{
    QVERIFY(dir.isValid());
    imagePath = dir.filePath("logo.png");
    QImage image(64, 36, QImage::Format_ARGB32);
    image.fill(Qt::yellow);
    QVERIFY(image.save(imagePath));
}

ProgramArrangement TestMainWindowArrangement::overlayArrangement() const
{
    ProgramArrangement a;
    OverlayClip text;
    text.id = "caption";
    text.overlayKind = OverlayClipKind::Text;
    text.startMs = 0;
    text.endMs = 3000;
    text.textData.text = "ON AIR";
    OverlayClip image;
    image.id = "logo";
    image.overlayKind = OverlayClipKind::Image;
    image.path = imagePath;
    image.x = 0.5;
    image.y = 0.1;
    image.w = 0.25;
    image.h = 0.25;
    a.overlayClips = {text, image};
    return a;
}

void TestMainWindowArrangement::runShowsAndRemovesOverlays()
{
    MainWindow w;
    MainWindowTestAccess access(w);
    QSignalSpy running(&w, &MainWindow::programArrangementRunningChanged);

    w.startProgramArrangement(overlayArrangement());
    QVERIFY(w.arrangementRunning());
    // A start stops first, then reports the run.
    QCOMPARE(running.count(), 2);
    QCOMPARE(running.at(0).at(0).toBool(), false);
    QCOMPARE(running.at(1).at(0).toBool(), true);

    QCOMPARE(access.overlayManager()->textOverlays().size(), 1);
    QCOMPARE(access.overlayManager()->textOverlays().first().id, 50000);
    QCOMPARE(imageItems(access.mediaOverlayPanel()), 1);

    // The caption's interval ends; the logo has no end.
    access.arrangementRunner().tickAt(3000);
    QVERIFY(access.overlayManager()->textOverlays().isEmpty());
    QCOMPARE(imageItems(access.mediaOverlayPanel()), 1);

    w.stopProgramArrangement();
    flushDeferredDeletes();
    QCOMPARE(imageItems(access.mediaOverlayPanel()), 0);
    QVERIFY(!w.arrangementRunning());
    QCOMPARE(running.last().at(0).toBool(), false);

    // Not running: the steps of the window's clock do nothing.
    access.arrangementRunner().tickAt(0);
    w.tickProgramArrangementNow();
    QVERIFY(access.overlayManager()->textOverlays().isEmpty());
    QCOMPARE(imageItems(access.mediaOverlayPanel()), 0);
}

void TestMainWindowArrangement::restartLeavesOneItemPerClip()
{
    MainWindow w;
    MainWindowTestAccess access(w);
    w.startProgramArrangement(overlayArrangement());
    // The old item is deleted only after the new run made its own.
    w.startProgramArrangement(overlayArrangement());
    flushDeferredDeletes();
    access.arrangementRunner().tickAt(100);
    access.arrangementRunner().tickAt(200);
    QCOMPARE(imageItems(access.mediaOverlayPanel()), 1);
    QCOMPARE(access.overlayManager()->textOverlays().size(), 1);
    QCOMPARE(access.overlayManager()->textOverlays().first().id, 50001);
}

void TestMainWindowArrangement::baseClipLoadsItsChannel()
{
    const QString clip = testsupport::clipVideoOnly(1);
    QVERIFY(!clip.isEmpty());
    MainWindow w;
    MainWindowTestAccess access(w);
    VideoInputPanel* strip = access.channelPanels()[2];
    QVERIFY(strip);

    ProgramArrangement a;
    SceneClip first;
    first.id = "first";
    first.channel = 0;
    SceneClip second;
    second.id = "second";
    second.startMs = 5000;
    second.channel = 2;
    second.sceneVideoPath = " " + clip + " ";
    second.sceneVideoLoop = true;
    a.sceneClips = {second, first};

    w.startProgramArrangement(a);
    QVERIFY(strip->sourceUrl().isEmpty());
    access.arrangementRunner().tickAt(5000);
    QCOMPARE(strip->sourceUrl().toLocalFile(), clip);
    QVERIFY(strip->isLoopEnabled());
}

void TestMainWindowArrangement::windowDestroyedDuringRun()
{
    auto w = std::make_unique<MainWindow>();
    MainWindowTestAccess access(*w);
    w->startProgramArrangement(overlayArrangement());
    QCOMPARE(imageItems(access.mediaOverlayPanel()), 1);
    // Released without stopping: the editor's items die after the runner.
    w.reset();
    flushDeferredDeletes();
}

namespace {

// A two-second single-colour clip, so each channel's picture is told apart.
QString colourClip(const QString& colour)
{
    return testsupport::ensureFixture(QString("arrangement_%1_2s.mp4").arg(colour),
                                      {"-f", "lavfi", "-i", QString("color=c=%1:size=320x180:rate=25:duration=2").arg(colour),
                                       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25"});
}

// A base clip playing `path` on `channel` from startMs to endMs (0: no end).
SceneClip videoBaseClip(const QString& id, int channel, qint64 startMs, qint64 endMs, const QString& path, bool loop)
{
    SceneClip clip;
    clip.id = id;
    clip.channel = channel;
    clip.startMs = startMs;
    clip.endMs = endMs;
    clip.sceneVideoPath = path;
    clip.sceneVideoLoop = loop;
    return clip;
}

bool hasCaption(MainWindowTestAccess& access)
{
    return !access.overlayManager()->textOverlays().isEmpty();
}

} // namespace

void TestMainWindowArrangement::realRunSwitchesChannelAndTimesCaption_data()
{
    QTest::addColumn<bool>("firstLoops");
    QTest::newRow("first clip loops") << true;
    // The first clip ends at 2 s and leaves the channel idle for 3 s: the
    // switch must still come from the run's own time.
    QTest::newRow("first clip plays once") << false;
}

void TestMainWindowArrangement::realRunSwitchesChannelAndTimesCaption()
{
    QFETCH(bool, firstLoops);
    const QString red = colourClip("red");
    const QString blue = colourClip("blue");
    QVERIFY(!red.isEmpty() && !blue.isEmpty());

    MainWindow w;
    MainWindowTestAccess access(w);

    ProgramArrangement a;
    OverlayClip caption;
    caption.id = "caption";
    caption.overlayKind = OverlayClipKind::Text;
    caption.startMs = 1000;
    caption.endMs = 3000;
    caption.textData.text = "LIVE";
    a.sceneClips = {videoBaseClip("first", 0, 0, 5000, red, firstLoops),
                    videoBaseClip("second", 1, 5000, 0, blue, false)};
    a.overlayClips = {caption};

    QElapsedTimer run;
    run.start();
    w.startProgramArrangement(a);
    QVERIFY(w.arrangementRunning());

    // Nothing steps the run here but the window's own clock and frames. A
    // busy machine makes what the run does come late, never early: the test
    // notes when it first saw each thing (the run's time 0 is after the
    // timer's) and judges that nothing came before its time and all came in
    // its order. A switch tied to the clip's own (looped or ended) time never
    // comes. The run's exact times are the runner's, which the tests above
    // step by hand.
    qint64 onFirst = -1, captionOn = -1, captionOff = -1, onSecond = -1;
    while (onSecond < 0 && run.elapsed() < 60000) {
        const int channel = access.programChannelIndex();
        const bool caption = hasCaption(access);
        const qint64 seenAt = run.elapsed();
        if (channel == 0 && onFirst < 0)
            onFirst = seenAt;
        if (caption && captionOn < 0) {
            captionOn = seenAt;
            QCOMPARE(access.overlayManager()->textOverlays().first().text, QString("LIVE"));
        }
        if (!caption && captionOn >= 0 && captionOff < 0)
            captionOff = seenAt;
        if (channel == 1)
            onSecond = seenAt;
        QTest::qWait(5);
    }
    const QString seen = QString("first channel at %1 ms, caption from %2 ms to %3 ms, second channel at %4 ms")
                             .arg(onFirst)
                             .arg(captionOn)
                             .arg(captionOff)
                             .arg(onSecond);
    QVERIFY2(onSecond >= 0, qPrintable("program never reached the second channel; " + seen));
    QVERIFY2(onFirst >= 0 && onFirst < onSecond, qPrintable(seen));
    QVERIFY2(captionOn >= 1000 && captionOff >= 3000, qPrintable("caption shown outside its interval; " + seen));
    QVERIFY2(captionOff <= onSecond, qPrintable("caption still shown after its end; " + seen));
    QVERIFY2(onSecond >= 5000, qPrintable("switched before the second clip's start; " + seen));
    QCOMPARE(access.channelPanels()[1]->sourceUrl().toLocalFile(), blue);
    QVERIFY(!hasCaption(access));

    w.stopProgramArrangement();
    flushDeferredDeletes();
}

namespace {

enum class Hue { Red, Blue, Other };

// The colour at the centre of a program picture.
Hue hueOf(const FrameTokenPtr& frame)
{
    const QImage view(reinterpret_cast<const uchar*>(frame->data.constData()), frame->width, frame->height,
                      frame->bytesPerLine, QImage::Format_RGBA8888);
    const QColor c = view.pixelColor(view.width() / 2, view.height() / 2);
    if (c.red() > 200 && c.green() < 60 && c.blue() < 60)
        return Hue::Red;
    if (c.blue() > 200 && c.red() < 60 && c.green() < 60)
        return Hue::Blue;
    return Hue::Other;
}

} // namespace

void TestMainWindowArrangement::baseClipCutsStraightToItsFirstPicture_data()
{
    QTest::addColumn<int>("secondChannel");
    QTest::newRow("another channel") << 1;
    // The program channel itself reopens on the new file.
    QTest::newRow("the program channel") << 0;
}

void TestMainWindowArrangement::baseClipCutsStraightToItsFirstPicture()
{
    QFETCH(int, secondChannel);
    const QString red = colourClip("red");
    const QString blue = colourClip("blue");
    QVERIFY(!red.isEmpty() && !blue.isEmpty());

    MainWindow w;
    MainWindowTestAccess access(w);

    struct Shown {
        qint64 ptsUs;
        Hue hue;
        std::uint64_t id;
        std::uint64_t replaces;
    };
    std::vector<Shown> shown;
    connect(access.framePipeline(), &FramePipeline::programFrameReady, this, [&shown](FrameTokenPtr frame) {
        shown.push_back({frame->ptsUs, hueOf(frame), frame->pictureId, frame->replacesPictureId});
    });
    // What the program source reads, and whether the preview still shows a
    // picture, at every change of the source.
    QList<int> sources;
    QList<bool> previewCleared;
    auto* previewLabel = access.programPreview()->findChild<QLabel*>();
    QVERIFY(previewLabel);
    connect(access.compositionController(), &CompositionController::programStateChanged, this, [&] {
        sources.append(access.compositionController()->programSource());
        previewCleared.append(previewLabel->pixmap().isNull());
    });

    ProgramArrangement a;
    a.sceneClips = {videoBaseClip("first", 0, 0, 1500, red, true),
                    videoBaseClip("second", secondChannel, 1500, 0, blue, true)};

    w.startProgramArrangement(a);
    // The run starts from the idle program; the red clip's pictures follow.
    QTRY_VERIFY_WITH_TIMEOUT(!shown.empty() && shown.back().hue == Hue::Red, kEventuallyMs);
    QTRY_VERIFY_WITH_TIMEOUT(!previewLabel->pixmap().isNull(), kEventuallyMs);
    const std::size_t firstRed = shown.size() - 1;
    sources.clear();
    previewCleared.clear();
    QTRY_VERIFY_WITH_TIMEOUT(shown.back().hue == Hue::Blue, kEventuallyMs);
    QTest::qWait(200);
    w.stopProgramArrangement();
    flushDeferredDeletes();

    QString trace;
    for (std::size_t i = firstRed; i < shown.size(); ++i)
        trace += QString(" %1%2").arg(shown[i].ptsUs / 1000).arg(QChar("RBx"[int(shown[i].hue)]));
    const QByteArray why = QString("program frames (ms, colour):%1").arg(trace).toUtf8();
    bool blueSeen = false;
    for (std::size_t i = firstRed; i < shown.size(); ++i) {
        QVERIFY2(shown[i].hue != Hue::Other, why.constData());
        QVERIFY2(!(blueSeen && shown[i].hue == Hue::Red), why.constData());
        blueSeen = blueSeen || shown[i].hue == Hue::Blue;
        // A picture composed again in place of the one before keeps its
        // stamp (a busy machine recomposes the first picture of a cut).
        if (i > firstRed && shown[i].replaces != shown[i - 1].id)
            QVERIFY2(shown[i].ptsUs > shown[i - 1].ptsUs, why.constData());
        if (i > firstRed && shown[i].replaces == shown[i - 1].id)
            QVERIFY2(shown[i].ptsUs == shown[i - 1].ptsUs, why.constData());
    }
    QStringList sourceTexts;
    for (int source : std::as_const(sources))
        sourceTexts << QString::number(source);
    QVERIFY2(!sources.contains(0), qPrintable("program sources: " + sourceTexts.join(' ')));
    QCOMPARE(sources.last(), secondChannel + 1);
    QVERIFY2(!previewCleared.contains(true), "the preview was cleared on the switch");
}

QUORB_TEST_MAIN(TestMainWindowArrangement)
#include "tst_mainwindowarrangement.moc"
