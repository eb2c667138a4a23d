// Closing the main window ends the show's threads: with four channels
// playing, two overlay videos, a drawing, the slideshow on program and the
// output recording, the close leaves none of the engine's threads running
// (only idle threads of the pools the program's end drains), and once the
// window is gone and the pools are drained as the application's end drains
// them, no thread the show started is left.

#include "support/mainwindowtestaccess.h"

#include "base/exitdrainedpool.h"
#include "base/handover.h"
#include "base/settingsstore.h"
#include "engine/doodlestroke.h"
#include "show/framepipeline.h"
#include "engine/overlaymanager.h"
#include "support/encodersinkdriver.h"
#include "support/testsupport.h"
#include "ui/mediaoverlaywidget.h"
#include "ui/outputsettingswidget.h"
#include "ui/videoinputpanel.h"
#include "ui/videooverlaywidget.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>

namespace {

// Every thread of this process, by id, with its name.
QMap<QString, QString> threadsNow()
{
    QMap<QString, QString> threads;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& id : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(id + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            threads.insert(id, QString::fromUtf8(comm.readAll()).trimmed());
    }
    return threads;
}

// Qt Network's system-proxy thread: started the first time the system's
// proxy is asked for and ended by Qt as the library unloads.
const QString kQtProxyThread = QStringLiteral("QLibProxyWrappe");

// The threads of `now` not in `before` and not among `allowed` names, as
// "id name" lines.
QStringList startedSince(const QMap<QString, QString>& before, const QMap<QString, QString>& now,
                         const QStringList& allowed = {})
{
    QStringList started;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (!before.contains(it.key()) && it.value() != kQtProxyThread && !allowed.contains(it.value()))
            started << it.key() + QLatin1Char(' ') + it.value();
    }
    return started;
}

// A joined thread may stay listed for a moment after its join returned (Qt's
// wait ends before the system thread does). Waits without running events,
// so nothing queued before the check can start a thread again.
QStringList leftAfterSettling(const QMap<QString, QString>& before, const QStringList& allowed = {})
{
    QStringList left;
    for (int i = 0; i < 100; ++i) {
        left = startedSince(before, threadsNow(), allowed);
        if (left.isEmpty())
            break;
        QThread::msleep(20);
    }
    return left;
}

QString writePicture(const QString& folder, const QString& name, Qt::GlobalColor colour)
{
    QImage image(640, 360, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = QDir(folder).filePath(name);
    return image.save(path) ? path : QString();
}

} // namespace

class TestMainWindowShutdown : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void closingTheWindowEndsEveryThread();
    void previewAudioEndsBeforeThePipeline();
};

void TestMainWindowShutdown::initTestCase()
{
    // No sound server: the mixer keeps its own time.
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + QDir::tempPath() + "/no-such-pulse-server"));
    QVERIFY2(!testsupport::findProgram("ffmpeg").isEmpty(), "ffmpeg is missing (Debian package ffmpeg)");
}

void TestMainWindowShutdown::closingTheWindowEndsEveryThread()
{
    QStringList clips;
    for (int i = 0; i < 4; ++i)
        clips << testsupport::clipWithAudio(4 + i);
    const QString overlayClip = testsupport::clipVideoOnly(3, 320, 180);
    QVERIFY(!clips.contains(QString()) && !overlayClip.isEmpty());
    QTemporaryDir dir;
    const QStringList slides{writePicture(dir.path(), "red.png", Qt::red),
                             writePicture(dir.path(), "blue.png", Qt::blue)};
    QVERIFY(!slides.contains(QString()));
    {
        QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
        s.remove("output");
        s.setValue("output/fileEnabled", true);
        s.setValue("output/filePath", dir.filePath("show.mp4"));
        s.setValue("output/segmentEnabled", false);
        s.setValue("output/resolution", QSize(640, 360));
        s.setValue("output/fps", 30.0);
        s.sync();
    }

    const QMap<QString, QString> before = threadsNow();
    auto window = std::make_unique<MainWindow>();
    MainWindowTestAccess access(*window);

    for (int i = 0; i < 4; ++i) {
        VideoInputPanel* strip = access.channelPanels()[std::size_t(i)];
        strip->setSource(clips[i]);
        QTRY_VERIFY(!strip->sourceUrl().isEmpty());
    }
    for (int i = 0; i < 2; ++i) {
        VideoOverlayWidget* video = access.mediaOverlayPanel()->addVideoOverlay(overlayClip, QPointF(40 * i, 0));
        QVERIFY(video);
        access.bindVideoOverlayToProgram(video, overlayClip, QRectF(200 * i, 0, 160, 90), 0, true);
    }
    DoodleStroke stroke;
    stroke.kind = DoodleStroke::kLine;
    stroke.points = {QPointF(0.1, 0.1), QPointF(0.9, 0.9)};
    access.overlayManager()->setDoodleStrokes({stroke});
    access.startImagePlayback(slides, 500, true, true);
    QTRY_VERIFY(!access.slideshowLoading());

    emit access.outputSettings()->startOutputRequested();
    QVERIFY(access.framePipeline()->isOutputRunning());
    const QString recording = access.activeRecordingPath();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recording), kEventuallyMs);
    // The show runs: every channel and overlay decodes, the output encodes.
    QTest::qWait(2000);
    QVERIFY(access.framePipeline()->isOutputRunning());
    const QStringList running = startedSince(before, threadsNow());
    qInfo().noquote() << running.size() << "threads run in the show:" << running.join(", ");

    QVERIFY(window->close());
    QVERIFY(!access.framePipeline()->isOutputRunning());
    // Every engine and window thread has ended; only threads of the pools
    // the application's end drains may be left (idle, or the glyph
    // warm-up's cancelled run ending at its next line).
    const QStringList drainedAtExit{"picture reads", "capture-list re", "font warm-up", "settings writer",
                                    "Thread (pooled)"};
    const QStringList afterClose = leftAfterSettling(before, drainedAtExit);
    QVERIFY2(afterClose.isEmpty(), qPrintable("still running after the close: " + afterClose.join(", ")));

    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // What the application's destruction does: our pools are drained, the
    // settings writer finishes, Qt waits for its global pool.
    exitdrainedpool::drainAll();
    settingsstore::waitForBackgroundSyncs();
    QThreadPool::globalInstance()->waitForDone();
    const QStringList left = leftAfterSettling(before);
    QVERIFY2(left.isEmpty(), qPrintable("still running at exit: " + left.join(", ")));

    const QString errors = testsupport::decodeErrors(recording);
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
}

void TestMainWindowShutdown::previewAudioEndsBeforeThePipeline()
{
    // The mixer reads the channels' sound through the pipeline until it
    // stops: its thread ends while the pipeline's threads (its compose
    // thread first) still run.
    MainWindow window;
    MainWindowTestAccess access(window);
    QThread* mixerThread = access.previewAudioThread();
    QVERIFY(mixerThread && mixerThread->isRunning());
    QVERIFY(threadsNow().values().contains("program compose"));
    auto composing = std::make_shared<std::atomic<int>>(-1); // -1: the mixer's thread has not ended
    QObject::connect(
        mixerThread, &QThread::finished, mixerThread,
        handedOver([composing] { *composing = threadsNow().values().contains("program compose") ? 1 : 0; }),
        Qt::DirectConnection);
    QVERIFY(window.close());
    QCOMPARE(composing->load(), 1);
}

QTEST_MAIN(TestMainWindowShutdown)
#include "tst_mainwindowshutdown.moc"
