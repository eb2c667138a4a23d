// The protocol options of a stream destination's query against the values
// FFmpeg's protocol takes: what can never work is found before the start,
// and nothing that works is refused.

#include "output/destinationoptions.h"
#include "support/testsupport.h"

#include <QtTest>

using Problem = DestinationOptionCheck::Problem;
// Registering Problem lets it serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(Problem)

class TestDestinationOptions : public QObject {
    Q_OBJECT

private slots:
    void options_data();
    void options();
};

void TestDestinationOptions::options_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<Problem>("problem");
    QTest::addColumn<QString>("option"); // name=value of the refused one
    // Left empty for rows that are not OutOfRange, since options() returns before comparing it.
    QTest::addColumn<QString>("range");  // "min..max", "min.." when only the type bounds it

    // The same option name carries different bounds per protocol: UDP's ttl is 0..255 here, RTP's
    // ttl is -1..255 further down.
    QTest::newRow("UDP multicast ttl 999") << "udp://239.0.0.1:5000?ttl=999" << Problem::OutOfRange << "ttl=999"
                                           << "0..255";
    QTest::newRow("UDP ttl within range, packet size of TS")
        << "udp://239.0.0.1:5000?ttl=255&pkt_size=1316" << Problem::None << "" << "";
    // 65507 is the largest IPv4 UDP payload (65535 minus an 8-byte UDP header and a 20-byte IP
    // header).
    QTest::newRow("UDP packet size above a datagram") << "udp://127.0.0.1:5000?pkt_size=70000" << Problem::OutOfRange
                                                      << "pkt_size=70000" << "-1..65507";
    QTest::newRow("UDP buffer size not a number") << "udp://127.0.0.1:5000?buffer_size=8M" << Problem::NotANumber
                                                  << "buffer_size=8M" << "";
    QTest::newRow("RTP packet size above a datagram") << "rtp://127.0.0.1:5004?pkt_size=65508" << Problem::OutOfRange
                                                      << "pkt_size=65508" << "-1..65507";
    // The first option is valid, so the check must go on past it and name the second as the
    // refused one.
    QTest::newRow("RTP ttl out of range, second option") << "rtp://239.0.0.1:5004?pkt_size=1316&ttl=300"
                                                         << Problem::OutOfRange << "ttl=300" << "-1..255";
    QTest::newRow("SRT packet size above its most") << "srt://127.0.0.1:9000?pkt_size=1500" << Problem::OutOfRange
                                                    << "pkt_size=1500" << "-1..1456";
    // Only a lower bound is shown because check.unbounded is set, which leaves the text after ".."
    // empty.
    QTest::newRow("SRT latency below -1") << "srt://127.0.0.1:9000?latency=-5" << Problem::OutOfRange
                                          << "latency=-5" << "-1..";
    QTest::newRow("SRT listener with latency and secrets")
        << "srt://:9000?mode=listener&latency=200000&passphrase=0123456789ab&streamid=#!::r=live" << Problem::None
        << "" << "";
    QTest::newRow("SRT mode that does not exist") << "srt://127.0.0.1:9000?mode=server" << Problem::UnknownValue
                                                  << "mode=server" << "";
    QTest::newRow("TCP listen 3") << "tcp://127.0.0.1:9000?listen=3" << Problem::OutOfRange << "listen=3" << "0..2";
    // An option name the check does not know is let through rather than refused.
    QTest::newRow("unknown option passes") << "udp://127.0.0.1:5000?colour=blue" << Problem::None << "" << "";
    // For RTMP and HTTP the query belongs to the address, so values that would be out of range for
    // UDP are not checked at all.
    QTest::newRow("RTMP query is the stream's, not options")
        << "rtmp://127.0.0.1/live/key?ttl=999" << Problem::None << "" << "";
    QTest::newRow("HTTP query is the resource's") << "http://127.0.0.1:8080/feed.ts?pkt_size=x" << Problem::None << ""
                                                  << "";
}

void TestDestinationOptions::options()
{
    QFETCH(QString, url);
    QFETCH(Problem, problem);
    QFETCH(QString, option);
    QFETCH(QString, range);
    const DestinationOptionCheck check = checkDestinationOptions(url.toUtf8());
    QCOMPARE(check.problem, problem);
    // Rows without a problem compare nothing further: name, value and range are not looked at.
    if (problem == Problem::None)
        return;
    QCOMPARE(QString::fromUtf8(check.name + '=' + check.value), option);
    // NotANumber and UnknownValue rows end after the name=value comparison.
    if (problem != Problem::OutOfRange)
        return;
    // The bounds are printed as whole numbers; for example, SRT pkt_size=1500 gives min -1 and max
    // 1456, shown as "-1..1456".
    const QString shown = QString::number(qint64(check.min)) + ".."
                          + (check.unbounded ? QString() : QString::number(qint64(check.max)));
    QCOMPARE(shown, range);
}

QUORB_TEST_MAIN(TestDestinationOptions)
#include "tst_destinationoptions.moc"
