#include "avglue/avptr.h"
#include "input/inputsource.h"
#include "support/testsupport.h"

#include <QMap>

Q_DECLARE_METATYPE(InputSourceForm)

namespace {

// "key=value" pairs of a dictionary, sorted and joined with ' '.
QString dictionaryText(const AVDictionary* dict)
{
    QMap<QString, QString> entries;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
        entries.insert(QString::fromUtf8(e->key), QString::fromUtf8(e->value));
    QStringList parts;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        parts << it.key() + "=" + it.value();
    return parts.join(' ');
}

const QString kNet = QStringLiteral("rw_timeout=30000000");
const QString kRtmp = QStringLiteral("buffer_size=2097152 rtmp_live=live rw_timeout=30000000");
const QString kRtmpProbe = QStringLiteral("analyzeduration=10000000 probesize=8000000");
const QString kDshowProbe = QStringLiteral("analyzeduration=2000000 probesize=2000000");
constexpr qint64 kNoInput = -2;

} // namespace

class TestInputSource : public QObject {
    Q_OBJECT
private slots:
    void sourceForms_data();
    void sourceForms();
    void dshowEscaping_data();
    void dshowEscaping();
    void httpProxyLogLineHidesCredentials();
    void hardwareFormatSelection();
};

void TestInputSource::sourceForms_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("bridgeUrl"); // the SOCKS bridge's local URL, or empty
    QTest::addColumn<InputSourceForm>("form");
    QTest::addColumn<QString>("openString");
    QTest::addColumn<QByteArray>("deviceSpec");
    QTest::addColumn<QString>("audioSource");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("probe");
    QTest::addColumn<qint64>("containerDurationUs"); // kNoInput: no opened input
    QTest::addColumn<bool>("live");

    const QString cam = QString::fromUtf8("dshow://capture?video=");
    QTest::newRow("windows path is a file without options")
        << "C:\\media\\clip.mp4" << "" << InputSourceForm::LocalFile << "C:\\media\\clip.mp4" << QByteArray()
        << "" << "" << "" << qint64(5000000) << false;
    QTest::newRow("file URL with duration")
        << "file:///media/clip.mp4" << "" << InputSourceForm::NetworkUrl << "file:///media/clip.mp4" << QByteArray()
        << "" << kNet << "" << qint64(5000000) << false;
    QTest::newRow("file URL without duration is live")
        << "file:///media/clip.ts" << "" << InputSourceForm::NetworkUrl << "file:///media/clip.ts" << QByteArray()
        << "" << kNet << "" << qint64(AV_NOPTS_VALUE) << true;
    QTest::newRow("rtmp direct")
        << "rtmp://ingest.example/live/key" << "" << InputSourceForm::NetworkUrl << "rtmp://ingest.example/live/key"
        << QByteArray() << "" << kRtmp << kRtmpProbe << kNoInput << true;
    QTest::newRow("rtmp relayed through the SOCKS bridge")
        << "rtmp://ingest.example/live/key" << "rtmp://127.0.0.1:41000/live/key" << InputSourceForm::NetworkUrl
        << "rtmp://ingest.example/live/key" << QByteArray() << ""
        << "buffer_size=2097152 rtmp_live=live rtsp_transport=tcp rw_timeout=30000000" << kRtmpProbe << kNoInput
        << true;
    QTest::newRow("rtsps with SOCKS proxy but no relay goes direct, no fake option")
        << "rtsps://cam.example/stream" << "" << InputSourceForm::NetworkUrl << "rtsps://cam.example/stream"
        << QByteArray() << ""
        << "rtsp_transport=tcp rw_timeout=30000000 timeout=30000000" << ""
        << kNoInput << true;
    QTest::newRow("rtsp socket timeout is 'timeout'")
        << "rtsp://cam.example/stream" << "" << InputSourceForm::NetworkUrl << "rtsp://cam.example/stream"
        << QByteArray() << "" << "rtsp_transport=tcp rw_timeout=30000000 timeout=30000000" << "" << kNoInput << true;
    QTest::newRow("https takes the HTTP proxy")
        << "https://cdn.example/live.m3u8" << "" << InputSourceForm::NetworkUrl << "https://cdn.example/live.m3u8"
        << QByteArray() << "" << "http_proxy=http://127.0.0.1:3128 rw_timeout=30000000" << "" << qint64(0) << true;
    QTest::newRow("srt live only without duration")
        << "srt://127.0.0.1:9000" << "" << InputSourceForm::NetworkUrl << "srt://127.0.0.1:9000" << QByteArray() << ""
        << kNet << "" << qint64(0) << true;
    QTest::newRow("srt with a duration is not live")
        << "srt://127.0.0.1:9000" << "" << InputSourceForm::NetworkUrl << "srt://127.0.0.1:9000" << QByteArray() << ""
        << kNet << "" << qint64(1999) << false;
    QTest::newRow("camera") << cam + "USB%20Camera" << "" << InputSourceForm::Camera << cam + "USB%20Camera"
                            << QByteArray("video=USB Camera") << "" << "rtbufsize=33554432" << kDshowProbe
                            << kNoInput << true;
    QTest::newRow("camera with its microphone")
        << cam + "Cam&audio=Mic" << "" << InputSourceForm::Camera << cam + "Cam&audio=Mic"
        << QByteArray("video=Cam:audio=Mic") << "" << "rtbufsize=33554432" << kDshowProbe << kNoInput << true;
    QTest::newRow("camera with a separate microphone")
        << cam + "Cam&audio=Mic&audioSource=dshow%3A%2F%2Fcapture%3Faudio%3DUSB%2520Mic" << ""
        << InputSourceForm::Camera << cam + "Cam&audio=Mic" << QByteArray("video=Cam") << "dshow://capture?audio=USB%20Mic"
        << "rtbufsize=16777216" << kDshowProbe << kNoInput << true;
    QTest::newRow("names with colon backslash ampersand blanks and Chinese")
        << cam + "Cam%3A1%20%5Cx%20A%26B%20%E6%91%84%E5%83%8F%E5%A4%B4&audio=Mic%3A2" << "" << InputSourceForm::Camera
        << cam + "Cam%3A1%20%5Cx%20A%26B%20%E6%91%84%E5%83%8F%E5%A4%B4&audio=Mic%3A2"
        << QString::fromUtf8("video=Cam\\:1 \\\\x A&B 摄像头:audio=Mic\\:2").toUtf8() << "" << "rtbufsize=33554432"
        << kDshowProbe << kNoInput << true;
    QTest::newRow("microphone only is not a camera")
        << "dshow://capture?audio=Mic" << "" << InputSourceForm::NetworkUrl << "dshow://capture?audio=Mic"
        << QByteArray() << "" << "" << kDshowProbe << kNoInput << true;
    QTest::newRow("monitor with audioSource")
        << "DESKTOP://capture?monitor=1&wgc=1&audioSource=dshow%3A%2F%2Fcapture%3Faudio%3DMic" << ""
        << InputSourceForm::Monitor << "desktop://capture?monitor=1&wgc=1" << QByteArray() << "dshow://capture?audio=Mic"
        << kNet << "" << kNoInput << false;
    QTest::newRow("window") << "wgc://capture?hwnd=0x1a2b" << "" << InputSourceForm::Window
                            << "wgc://capture?hwnd=0x1a2b" << QByteArray() << "" << kNet << "" << kNoInput << false;
    QTest::newRow("file with a blank audioSource is left alone")
        << "file:///a.mp4?audioSource=%20" << "" << InputSourceForm::NetworkUrl << "file:///a.mp4?audioSource=%20"
        << QByteArray() << "" << kNet << "" << qint64(5000000) << false;
}

void TestInputSource::sourceForms()
{
    QFETCH(QString, source);
    QFETCH(QString, bridgeUrl);
    QFETCH(InputSourceForm, form);
    QFETCH(QString, openString);
    QFETCH(QByteArray, deviceSpec);
    QFETCH(QString, audioSource);
    QFETCH(QString, options);
    QFETCH(QString, probe);
    QFETCH(qint64, containerDurationUs);
    QFETCH(bool, live);

    QCOMPARE(inputSourceForm(source), form);
    QCOMPARE(openStringOf(source), openString);
    QCOMPARE(cameraDeviceSpecOf(source), deviceSpec);
    QCOMPARE(audioSourceOf(source), audioSource);

    const InputProxy proxy{"http://127.0.0.1:3128", "socks5://127.0.0.1:1080"};
    av::Dictionary dict;
    const bool viaBridge = !bridgeUrl.isEmpty();
    applyNetworkInputOptions(viaBridge ? bridgeUrl : openString, dict.address(), viaBridge, proxy);
    if (form == InputSourceForm::Camera)
        applyCameraInputOptions(source, dict.address());
    QCOMPARE(dictionaryText(dict.get()), options);

    av::Dictionary probeDict;
    applyProbeOptions(openString, probeDict.address());
    QCOMPARE(dictionaryText(probeDict.get()), probe);

    AVFormatContext* input = nullptr;
    if (containerDurationUs != kNoInput) {
        input = avformat_alloc_context();
        input->duration = containerDurationUs;
    }
    QCOMPARE(isLiveSourceUrl(source, input), live);
    avformat_free_context(input);
}

void TestInputSource::dshowEscaping_data()
{
    QTest::addColumn<QString>("video");
    QTest::addColumn<QString>("audio");
    QTest::addColumn<QByteArray>("spec");
    QTest::newRow("colon") << "Cam:1" << "" << QByteArray("video=Cam\\:1");
    QTest::newRow("backslash doubled, colon once") << "A\\:B" << "" << QByteArray("video=A\\\\\\:B");
    QTest::newRow("both") << "Cam" << "Mic (USB)" << QByteArray("video=Cam:audio=Mic (USB)");
    QTest::newRow("audio only") << "" << "Mic" << QByteArray("audio=Mic");
    QTest::newRow("blank video name counts as none") << "  " << "Mic" << QByteArray("audio=Mic");
    QTest::newRow("untrimmed name kept") << " Cam " << "" << QByteArray("video= Cam ");
    QTest::newRow("nothing") << "" << "" << QByteArray();
}

void TestInputSource::dshowEscaping()
{
    QFETCH(QString, video);
    QFETCH(QString, audio);
    QFETCH(QByteArray, spec);
    QCOMPARE(buildDshowDeviceSpec(video, audio), spec);
}

void TestInputSource::httpProxyLogLineHidesCredentials()
{
    QStringList lines;
    static QStringList* sink = nullptr;
    sink = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { sink->append(text); });
    av::Dictionary dict;
    applyNetworkInputOptions("http://cdn.example/a.ts", dict.address(), false,
                             InputProxy{"http://alice:s3cret@127.0.0.1:3128", {}});
    qInstallMessageHandler(previous);
    QCOMPARE(QByteArray(dict.value("http_proxy")), QByteArray("http://alice:s3cret@127.0.0.1:3128"));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("FFmpegVideoDecoder: http_proxy for HTTP(S) input"), qPrintable(lines[0]));
    QVERIFY2(lines[0].contains("127.0.0.1:3128"), qPrintable(lines[0]));
    QVERIFY2(!lines[0].contains("alice") && !lines[0].contains("s3cret"), qPrintable(lines[0]));
}

void TestInputSource::hardwareFormatSelection()
{
    AVCodecContext context{};
    const AVPixelFormat offered[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_CUDA, AV_PIX_FMT_NONE};
    QCOMPARE(selectHwPixelFormat(&context, offered), AV_PIX_FMT_YUV420P);
    AVPixelFormat wanted = AV_PIX_FMT_CUDA;
    context.opaque = &wanted;
    QCOMPARE(selectHwPixelFormat(&context, offered), AV_PIX_FMT_CUDA);
    wanted = AV_PIX_FMT_QSV;
    QCOMPARE(selectHwPixelFormat(&context, offered), AV_PIX_FMT_YUV420P);
    QCOMPARE(selectHwPixelFormat(&context, nullptr), AV_PIX_FMT_NONE);
}

QUORB_TEST_MAIN(TestInputSource)
#include "tst_inputsource.moc"
