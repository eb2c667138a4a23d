// A stream destination that cannot reach its receiver tries again after a
// back-off: soon after a write failed (the connection was up), then each
// wait doubled up to its limit while the opens keep failing. The publisher
// reads a clock the test steps by hand; its turns are taken one at a time,
// so each attempt is seen at exactly the millisecond it falls due.

#include "base/clock.h"
#include "output/streampublisher.h"
#include "support/proxypeers.h"
#include "support/socketpeers.h"
#include "support/streampublishertestaccess.h"
#include "support/testsupport.h"

#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <atomic>
#include <cerrno>

using namespace testsupport;

Q_DECLARE_METATYPE(QList<int>)

namespace {

MuxStreams videoOnly()
{
    MuxStreams streams;
    streams.video.reset(avcodec_parameters_alloc());
    streams.video->codec_type = AVMEDIA_TYPE_VIDEO;
    streams.video->codec_id = AV_CODEC_ID_H264;
    streams.video->width = 320;
    streams.video->height = 240;
    streams.videoTimeBase = AVRational{1, 30};
    streams.videoFrameRate = AVRational{30, 1};
    return streams;
}

} // namespace

class TestReconnectBackoff : public QObject {
    Q_OBJECT
private slots:
    void init() { clearProxyConfiguration(); }
    void attemptsFallDueExactly_data();
    void attemptsFallDueExactly();
};

void TestReconnectBackoff::attemptsFallDueExactly_data()
{
    QTest::addColumn<bool>("afterWriteFailure");
    QTest::addColumn<QList<int>>("waitsMs"); // between one attempt and the next
    QTest::newRow("opens that keep failing") << false << QList<int>{1000, 2000, 4000, 4000};
    QTest::newRow("a write that failed, then opens that fail") << true << QList<int>{400, 1000, 2000, 4000};
}

void TestReconnectBackoff::attemptsFallDueExactly()
{
    QFETCH(bool, afterWriteFailure);
    QFETCH(QList<int>, waitsMs);

    RefusingPort refusing;
    QVERIFY(refusing.port() != 0);
    ManualClock clock(7'000'000'000);
    std::atomic<int> attempts{0}; // each failed open, and the lost connection, says "reconnecting"
    StreamPublisher publisher(
        0, QByteArray("tcp://127.0.0.1:") + QByteArray::number(refusing.port()), "mpegts", videoOnly(),
        [&](int, const QString& word, const MediaFailure&) {
            if (word == "reconnecting")
                ++attempts;
        },
        clock);

    if (afterWriteFailure)
        StreamPublisherTestAccess::loseConnection(publisher, AVERROR(EPIPE));
    else
        QVERIFY(!StreamPublisherTestAccess::tryReconnect(publisher)); // the first open, at once
    QCOMPARE(attempts.load(), 1);

    for (int k = 0; k < waitsMs.size(); ++k) {
        const std::int64_t lastNs = clock.nowNs();
        clock.setNs(lastNs + std::int64_t(waitsMs[k]) * 1000000 - 1);
        QVERIFY(!StreamPublisherTestAccess::tryReconnect(publisher));
        QVERIFY2(attempts.load() == k + 1, qPrintable(QString("attempt %1 came before its %2 ms").arg(k + 2).arg(waitsMs[k])));
        clock.setNs(lastNs + std::int64_t(waitsMs[k]) * 1000000);
        QVERIFY(!StreamPublisherTestAccess::tryReconnect(publisher));
        QVERIFY2(attempts.load() == k + 2, qPrintable(QString("attempt %1 not made after %2 ms").arg(k + 2).arg(waitsMs[k])));
    }
}

QUORB_TEST_MAIN(TestReconnectBackoff)
#include "tst_reconnectbackoff.moc"
