// A live SRT source whose sender is killed: the connection is known to be
// gone only at SRT's peer idle timeout, seconds later, and what the demuxer
// still held then is no signal. The channel tells the loss once, after the
// no-signal wait counted from the last picture received, and hands out no
// picture after that while the sender stays away.

#include "input/decodertestkit.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QSignalSpy>
#include <QtTest>

#include <csignal>

using namespace testsupport;

class TestLiveSourceLoss : public QObject {
    Q_OBJECT
private slots:
    void killedSrtSenderIsLostOnce();
};

void TestLiveSourceLoss::killedSrtSenderIsLostOnce()
{
    const quint16 port = freeUdpPort();
    PeerProcess sender;
    QVERIFY2(sender.start("ffmpeg",
                          testsupport::liveTestPictureArgs("mpegts",
                                                           QString("srt://127.0.0.1:%1?mode=listener").arg(port)),
                          port, PeerProcess::Wait::UdpBound),
             qPrintable(sender.errorString()));

    FramePool pool(8, 320, 180);
    FFmpegVideoDecoder decoder(&pool);
    PictureCollector pictures;
    decoder.setFrameCallback(pictures.callback());
    decoder.setOutputSize(320, 180);
    // Shorter than SRT's 5 s peer idle timeout, so that pictures handed out
    // when the connection breaks would come after the loss was told. Set
    // before the source, so it counts from the open.
    constexpr int kWaitMs = 3000;
    FFmpegVideoDecoderProbe::setNoSignalWait(decoder, kWaitMs);
    std::vector<std::pair<bool, std::int64_t>> told; // GUI thread
    connect(&decoder, &FFmpegVideoDecoder::noSignalChanged,
            [&told](bool lost) { told.emplace_back(lost, steadyNowNs() / 1000); });
    decoder.setPlayback(0, true);
    decoder.setSource(QString("srt://127.0.0.1:%1").arg(port));
    QTRY_VERIFY_WITH_TIMEOUT(pictures.count() >= 25, kEventuallyMs);
    QVERIFY(told.empty());

    const std::int64_t killedUs = steadyNowNs() / 1000;
    signalTree(sender.pid(), SIGKILL);
    QVERIFY(sender.waitFinished(kEventuallyMs));
    QTRY_VERIFY_WITH_TIMEOUT(!told.empty(), kEventuallyMs);
    const std::int64_t lostUs = told.front().second;
    qInfo() << "No signal" << (lostUs - killedUs) / 1000 << "ms after the sender was killed, wait" << kWaitMs << "ms";
    // Past the peer idle timeout, with room: the connection has broken by
    // then and the channel is opening it again.
    QTest::qWait(8000);

    QCOMPARE(told.size(), std::size_t(1));
    QVERIFY(told.front().first);
    int afterLoss = 0;
    for (const PictureCollector::Picture& p : pictures.pictures()) {
        if (p.arrivalUs > lostUs)
            ++afterLoss;
    }
    QCOMPARE(afterLoss, 0);
}

QUORB_TEST_MAIN(TestLiveSourceLoss)
#include "tst_livesourceloss.moc"
