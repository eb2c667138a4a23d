// RIST opened again and again, as a stream destination and as a channel
// source: librist keeps logging settings across connections, and an open
// after the first must not log through a connection already closed. What
// librist logs without a connection comes through the program's own
// callback, which needs none.

#include "engine/framepool.h"
#include "input/ffmpegvideodecoder.h"
#include "support/encodersinkdriver.h"
#include "support/librarylog.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <librist/logging.h>

#include <atomic>

using namespace testsupport;

class TestRistLogging : public QObject {
    Q_OBJECT
private slots:
    void destinationStartsAndStopsAgain_data();
    void destinationStartsAndStopsAgain();
    void sourceLoadsAgain();
    void libraryLinesComeThroughOwnCallback_data();
    void libraryLinesComeThroughOwnCallback();
};

void TestRistLogging::destinationStartsAndStopsAgain_data()
{
    QTest::addColumn<bool>("listened");
    QTest::newRow("nobody listening") << false;
    QTest::newRow("a receiver listening") << true;
}

// Start, stop, start...: every start opens a new librist sender.
void TestRistLogging::destinationStartsAndStopsAgain()
{
    QFETCH(bool, listened);
    QTemporaryDir dir;
    PeerProcess capture, relay;
    QString url;
    if (listened) {
        QVERIFY2(startReceiver(capture, ReceiverKind::Rist, dir.path() + "/rist.ts", &url, {}, &relay),
                 qPrintable(capture.errorString() + relay.errorString()));
    } else {
        const quint16 port = freeUdpPortPair();
        QVERIFY(port != 0);
        url = QString("rist://127.0.0.1:%1").arg(port);
    }

    constexpr int kStarts = 4;
    for (int start = 0; start < kStarts; ++start) {
        PublishingSink p;
        QVERIFY(p.configure(QString(), {{url, "mpegts", 0}}));
        SinkRun run;
        run.frames = 20;
        QCOMPARE(runSinkOnEncodeThread(p.sink, run), run.frames);
        const QStringList words = p.statuses.words(0);
        QVERIFY2(words.contains("online") && words.last() == "stopped",
                 qPrintable(QString("start %1: %2").arg(start + 1).arg(words.join(", "))));
    }
    if (listened) {
        QVERIFY(relay.running());
        relay.stop();
        capture.stop();
    }
}

// A channel's RIST source loaded, stopped and loaded again: pictures come
// every time.
void TestRistLogging::sourceLoadsAgain()
{
    const quint16 port = freeUdpPortPair();
    QVERIFY(port != 0);
    PeerProcess sender;
    QVERIFY2(sender.start("ffmpeg",
                          testsupport::liveTestPictureArgs("mpegts", QString("rist://127.0.0.1:%1").arg(port)),
                          0, PeerProcess::Wait::None),
             qPrintable(sender.errorString()));

    FramePool pool(8, 320, 180);
    FFmpegVideoDecoder decoder(&pool);
    std::atomic<std::uint64_t> newestGeneration{0};
    decoder.setFrameCallback([&](FrameTokenPtr frame) { newestGeneration = frame->generation; });
    decoder.setOutputSize(320, 180);
    QSignalSpy failed(&decoder, &FFmpegVideoDecoder::sourceFailed);
    const QString source = QString("rist://@127.0.0.1:%1").arg(port);

    constexpr int kLoads = 4;
    for (int load = 0; load < kLoads; ++load) {
        const std::uint64_t generation = decoder.generation.load() + 1;
        decoder.setSource(source);
        QTRY_VERIFY2_WITH_TIMEOUT(newestGeneration.load() == generation,
                                  qPrintable(QString("load %1: no picture").arg(load + 1)), kEventuallyMs);
        decoder.setSource(QString());
        decoder.waitIdle();
    }
    QCOMPARE(failed.size(), 0);
    QVERIFY(sender.running());
    sender.stop();
}

void TestRistLogging::libraryLinesComeThroughOwnCallback_data()
{
    QTest::addColumn<bool>("source");
    QTest::newRow("destination") << false;
    QTest::newRow("source") << true;
}

// librist's socket code logs through the process-wide settings, with no
// connection of its own: a host name it cannot resolve is told there. Its
// line must come through the program's callback, under its prefix and
// with no context, never through FFmpeg's, which names the connection that
// set the settings first, closed and freed by the next open.
void TestRistLogging::libraryLinesComeThroughOwnCallback()
{
    QFETCH(bool, source);
    // Whatever an earlier open set is gone: this open alone decides.
    rist_logging_unset_global();
    LibraryLogCapture library;
    const QByteArray told = "Failure resolving host";
    const QString url = QString("rist://rist-log-check.invalid:%1").arg(freeUdpPortPair());

    if (source) {
        FramePool pool(8, 320, 180);
        FFmpegVideoDecoder decoder(&pool);
        decoder.setOutputSize(320, 180);
        decoder.setSource(url);
        QTRY_VERIFY_WITH_TIMEOUT(!library.holding(told).isEmpty(), kEventuallyMs);
        decoder.setSource(QString());
        decoder.waitIdle();
    } else {
        PublishingSink p;
        QVERIFY(p.configure(QString(), {{url, "mpegts", 0}}));
        SinkRun run;
        run.frames = 30 * 60;
        run.beforeFrame = [&](int) { return library.holding(told).isEmpty(); };
        runSinkOnEncodeThread(p.sink, run);
    }

    const QList<LibraryLine> lines = library.holding(told);
    QVERIFY2(!lines.isEmpty(), "librist told nothing of the host");
    for (const LibraryLine& line : lines) {
        QVERIFY2(line.context.isEmpty() && line.text.startsWith("librist: "),
                 qPrintable(QString("[%1] %2").arg(QString::fromUtf8(line.context), QString::fromUtf8(line.text))));
    }
}

QUORB_TEST_MAIN(TestRistLogging)
#include "tst_ristlogging.moc"
