// RIST opened again and again, as a stream destination and as a channel
// source: librist keeps logging settings across connections, and an open
// after the first must not log through a connection already closed.

#include "engine/framepool.h"
#include "input/ffmpegvideodecoder.h"
#include "support/encodersinkdriver.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

using namespace testsupport;

class TestRistLogging : public QObject {
    Q_OBJECT
private slots:
    void destinationStartsAndStopsAgain_data();
    void destinationStartsAndStopsAgain();
    void sourceLoadsAgain();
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

QUORB_TEST_MAIN(TestRistLogging)
#include "tst_ristlogging.moc"
