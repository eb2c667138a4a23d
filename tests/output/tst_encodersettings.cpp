// Encoder sink configuration: clamps, encoder choice and fallback, the
// settings the opened encoder really got, and the pure URL helpers.

#include "base/clock.h"
#include "output/ffmpegencodersink.h"
#include "output/videoencoderchoice.h"
#include "support/encodersinkdriver.h"
#include "support/encodersinktestaccess.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <QMutex>
#include <QRegularExpression>
#include <QtTest>

#include <cstdarg>

namespace {

using Access = EncoderSinkTestAccess;

// Counts FFmpeg log lines written by hardware encoder contexts, which shows
// whether a hardware encoder was tried at all.
QMutex hardwareLogMutex;
int hardwareLogLines = 0; // guarded by hardwareLogMutex

void countHardwareLines(void* avcl, int level, const char* fmt, va_list args)
{
    if (avcl && level <= AV_LOG_WARNING) {
        const AVClass* cls = *static_cast<AVClass**>(avcl);
        const char* name = cls && cls->item_name ? cls->item_name(avcl) : "";
        if (std::strstr(name, "nvenc") || std::strstr(name, "_qsv") || std::strstr(name, "_amf")) {
            QMutexLocker lock(&hardwareLogMutex);
            ++hardwareLogLines;
        }
    }
    av_log_default_callback(avcl, level, fmt, args);
}

int takeHardwareLines()
{
    QMutexLocker lock(&hardwareLogMutex);
    return std::exchange(hardwareLogLines, 0);
}

QString privateOption(const AVCodecContext* codec, const char* key)
{
    uint8_t* value = nullptr;
    if (av_opt_get(codec->priv_data, key, 0, &value) < 0)
        return {};
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(value));
    av_free(value);
    return text;
}

} // namespace

class TestEncoderSettings : public QObject {
    Q_OBJECT

private slots:
    // Runs first: the hardware warning is once per process.
    void hardwareFallbackWarnsOnceAndRemembersFailedSize();
    void hardwareEncoderMemory_data();
    void hardwareEncoderMemory();
    void clampsSettings_data();
    void clampsSettings();
    void configureKeepsUsableTargets_data();
    void configureKeepsUsableTargets();
    void openedEncoderSettings_data();
    void openedEncoderSettings();
    void automaticBitrateCaps_data();
    void automaticBitrateCaps();
    void sizeLimits_data();
    void sizeLimits();
    void segmentFileNames_data();
    void segmentFileNames();
    void redactUrl_data();
    void redactUrl();
    void proxyCredentialsNeverLogged_data();
    void proxyCredentialsNeverLogged();
    void ingestUpgrade_data();
    void ingestUpgrade();
};

void TestEncoderSettings::hardwareFallbackWarnsOnceAndRemembersFailedSize()
{
    av_log_set_callback(countHardwareLines);
    testsupport::LogCapture log;
    const QString warning = "FfmpegEncoderSink: NVENC/QSV/AMF unavailable for H.264 ; trying software encoder";
    // The sinks' clock: the window in which a size is not tried on
    // hardware again falls exactly where the steps put it.
    ManualClock clock(100'000'000'000);

    FfmpegEncoderSink first(clock);
    QVERIFY(first.configure("/tmp/first.mp4", {}, OutputRate{30, 1}));
    QVERIFY(first.probeEncoder(640, 360));
    QCOMPARE(QString(Access::videoCodec(first)->codec->name), QString("libx264"));
    QCOMPARE(log.count(warning), 1);
    QVERIFY2(takeHardwareLines() > 0, "no hardware encoder was tried");

    // The same size up to the end of the window: straight to software, no
    // second warning.
    clock.advanceNs(videoencoderchoice::HardwareEncoderMemory::kRetryAfterNs - 1);
    FfmpegEncoderSink second(clock);
    QVERIFY(second.configure("/tmp/second.mp4", {}, OutputRate{30, 1}));
    QVERIFY(second.probeEncoder(640, 360));
    QCOMPARE(QString(Access::videoCodec(second)->codec->name), QString("libx264"));
    QCOMPARE(takeHardwareLines(), 0);

    // Once the window has passed, the size is tried on hardware again.
    clock.advanceNs(1);
    FfmpegEncoderSink again(clock);
    QVERIFY(again.configure("/tmp/again.mp4", {}, OutputRate{30, 1}));
    QVERIFY(again.probeEncoder(640, 360));
    QCOMPARE(QString(Access::videoCodec(again)->codec->name), QString("libx264"));
    QVERIFY(takeHardwareLines() > 0);

    // Another size is tried on hardware at once, still without a warning.
    FfmpegEncoderSink third(clock);
    QVERIFY(third.configure("/tmp/third.mp4", {}, OutputRate{30, 1}));
    QVERIFY(third.probeEncoder(800, 450));
    QVERIFY(takeHardwareLines() > 0);
    QCOMPARE(log.count(warning), 1);

    // Hardware only has nothing to fall back to, and tries hardware
    // whatever failed before.
    FfmpegEncoderSink hardwareOnly(clock);
    QVERIFY(hardwareOnly.configure("/tmp/hw.mp4", {}, OutputRate{30, 1}));
    hardwareOnly.setEncoderOptions({0, 2, EncoderOptions::HardwareOnly, 1});
    QVERIFY(!hardwareOnly.probeEncoder(640, 360));
    QVERIFY(takeHardwareLines() > 0);
    QCOMPARE(log.count("FfmpegEncoderSink: encoder capability probe failed for 640 x 360 @ 30"), 1);
    av_log_set_callback(av_log_default_callback);
}

void TestEncoderSettings::hardwareEncoderMemory_data()
{
    // The memory's state: the encoder that worked last (none: "") and the
    // size that failed on all of them at 50 s (none: ""). Asked at `atNs`
    // for 1920x1080.
    QTest::addColumn<QString>("worked");
    QTest::addColumn<QString>("failedSize");
    QTest::addColumn<qint64>("atNs");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("tried");
    const QStringList all{"h264_nvenc", "h264_qsv", "h264_amf"};
    constexpr qint64 failedAt = 50'000'000'000;
    constexpr qint64 window = videoencoderchoice::HardwareEncoderMemory::kRetryAfterNs;
    const int automatic = EncoderOptions::Automatic;
    QTest::newRow("nothing known") << "" << "" << failedAt << automatic << all;
    QTest::newRow("the last that worked first")
        << "h264_amf" << "" << failedAt << automatic << QStringList{"h264_amf", "h264_nvenc", "h264_qsv"};
    QTest::newRow("the failed size at once") << "" << "1920x1080" << failedAt << automatic << QStringList{};
    QTest::newRow("the failed size to the end of the window")
        << "" << "1920x1080" << failedAt + window - 1 << automatic << QStringList{};
    QTest::newRow("the failed size after the window") << "" << "1920x1080" << failedAt + window << automatic << all;
    QTest::newRow("another size") << "" << "1280x720" << failedAt << automatic << all;
    QTest::newRow("the failed size, hardware only")
        << "" << "1920x1080" << failedAt << int(EncoderOptions::HardwareOnly) << all;
    QTest::newRow("a later success forgets the failure") << "h264_qsv" << "1920x1080" << failedAt << automatic
                                                         << QStringList{"h264_qsv", "h264_nvenc", "h264_amf"};
}

void TestEncoderSettings::hardwareEncoderMemory()
{
    QFETCH(QString, worked);
    QFETCH(QString, failedSize);
    QFETCH(qint64, atNs);
    QFETCH(int, mode);
    QFETCH(QStringList, tried);

    videoencoderchoice::HardwareEncoderMemory memory;
    if (!failedSize.isEmpty())
        memory.failedAll(failedSize.toStdString(), 50'000'000'000);
    if (!worked.isEmpty())
        memory.worked(worked.toStdString());
    QStringList got;
    for (const std::string& name : memory.candidates({"h264_nvenc", "h264_qsv", "h264_amf"}, "1920x1080", mode, atNs))
        got << QString::fromStdString(name);
    QCOMPARE(got, tried);
}

void TestEncoderSettings::clampsSettings_data()
{
    QTest::addColumn<QList<int>>("given");
    QTest::addColumn<QList<int>>("stored");
    QTest::newRow("above range") << QList<int>{300000, 0, 5, -1} << QList<int>{200000, 1, 2, 0};
    QTest::newRow("below range") << QList<int>{-5, 9, -1, 7} << QList<int>{0, 4, 0, 2};
    QTest::newRow("in range") << QList<int>{6000, 3, 1, 1} << QList<int>{6000, 3, 1, 1};
}

void TestEncoderSettings::clampsSettings()
{
    QFETCH(QList<int>, given);
    QFETCH(QList<int>, stored);
    FfmpegEncoderSink sink;
    sink.setEncoderOptions({given[0], given[1], given[2], given[3]});
    QCOMPARE(Access::encodingParams(sink), stored);
    sink.setOutputSize(-2, 720);
    sink.setSegmentation(SegmentOptions{true, -1, -1});
    QCOMPARE(Access::sizeAndSegments(sink), (QList<qint64>{0, 720, 0, 0}));
}

void TestEncoderSettings::configureKeepsUsableTargets_data()
{
    QTest::addColumn<QString>("recordPath");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("muxer");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("flvDestination");
    QTest::newRow("FLV in capitals") << "" << "rtmp://127.0.0.1/live/k" << "FLV" << true << true;
    QTest::newRow("blank url") << "" << "   " << "flv" << false << false;
    QTest::newRow("blank muxer") << "" << "srt://127.0.0.1:9000" << " " << false << false;
    QTest::newRow("RTMPE url") << "" << "RTMPE://127.0.0.1/live/k" << "mpegts" << true << true;
    QTest::newRow("SRT") << "" << "srt://127.0.0.1:9000" << "mpegts" << true << false;
    QTest::newRow("blank path, no target") << "  " << "" << "" << false << false;
    QTest::newRow("recording only") << "/tmp/x.mp4" << "" << "" << true << false;
}

void TestEncoderSettings::configureKeepsUsableTargets()
{
    QFETCH(QString, recordPath);
    QFETCH(QString, url);
    QFETCH(QString, muxer);
    QFETCH(bool, result);
    QFETCH(bool, flvDestination);
    FfmpegEncoderSink sink;
    std::vector<StreamTarget> targets;
    if (!url.isEmpty() || !muxer.isEmpty())
        targets.push_back({url, muxer, 0});
    QCOMPARE(sink.configure(recordPath, targets, OutputRate{30, 1}), result);
    QCOMPARE(Access::flvDestination(sink), flvDestination);
}

void TestEncoderSettings::openedEncoderSettings_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<double>("fps");
    QTest::addColumn<int>("kbps");
    QTest::addColumn<int>("keyframeSeconds");
    QTest::addColumn<int>("preset");
    QTest::addColumn<bool>("live");
    QTest::addColumn<qint64>("bitRate");
    QTest::addColumn<int>("gop");
    QTest::addColumn<QString>("presetName");
    QTest::newRow("1080p30 automatic") << 1920 << 1080 << 30.0 << 0 << 2 << 1 << false << qint64(7465000) << 60 << "veryfast";
    QTest::newRow("1080p at 1 fps: floor") << 1920 << 1080 << 1.0 << 0 << 2 << 0 << false << qint64(2500000) << 2 << "ultrafast";
    QTest::newRow("2160p60 automatic") << 3840 << 2160 << 60.0 << 0 << 1 << 2 << false << qint64(59720000) << 60 << "medium";
    QTest::newRow("explicit above the cap") << 640 << 360 << 25.0 << 300000 << 4 << 1 << false << qint64(200000000) << 100 << "veryfast";
    QTest::newRow("0.3 fps still opens") << 640 << 360 << 0.3 << 1000 << 2 << 1 << false << qint64(1000000) << 2 << "veryfast";
    QTest::newRow("live FLV") << 1280 << 720 << 30.0 << 4500 << 2 << 1 << true << qint64(4500000) << 60 << "veryfast";
}

void TestEncoderSettings::openedEncoderSettings()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(double, fps);
    QFETCH(int, kbps);
    QFETCH(int, keyframeSeconds);
    QFETCH(int, preset);
    QFETCH(bool, live);
    QFETCH(qint64, bitRate);
    QFETCH(int, gop);
    QFETCH(QString, presetName);
    FfmpegEncoderSink sink;
    if (live)
        QVERIFY(sink.configure({}, {{"rtmp://127.0.0.1/live/k", "flv", 0}}, OutputRate::fromFps(fps)));
    else
        QVERIFY(sink.configure("/tmp/settings.mkv", {}, OutputRate::fromFps(fps)));
    sink.setEncoderOptions({kbps, keyframeSeconds, EncoderOptions::SoftwareOnly, preset});
    QVERIFY(sink.probeEncoder(width, height));
    const AVCodecContext* codec = Access::videoCodec(sink);
    QVERIFY(codec);
    const int rate = std::max(1, int(std::floor(fps + 0.5)));
    QCOMPARE(QString(codec->codec->name), QString("libx264"));
    QCOMPARE(codec->width, width);
    QCOMPARE(codec->height, height);
    QCOMPARE(codec->pix_fmt, AV_PIX_FMT_YUV420P);
    QCOMPARE(codec->max_b_frames, 0);
    QCOMPARE(codec->gop_size, gop);
    QCOMPARE(codec->framerate.num, rate);
    QCOMPARE(codec->framerate.den, 1);
    QCOMPARE(codec->time_base.num, 1);
    QCOMPARE(codec->time_base.den, live ? 1000 : rate);
    QCOMPARE(qint64(codec->bit_rate), bitRate);
    QCOMPARE(qint64(codec->rc_max_rate), bitRate);
    QCOMPARE(qint64(codec->rc_min_rate), live ? bitRate : 0);
    QCOMPARE(qint64(codec->rc_buffer_size), live ? bitRate : 2 * bitRate);
    QVERIFY(codec->flags & AV_CODEC_FLAG_GLOBAL_HEADER); // Matroska and FLV carry global headers
    QCOMPARE(privateOption(codec, "preset"), presetName);
    QCOMPARE(privateOption(codec, "tune"), QString("zerolatency"));
    const QString params = privateOption(codec, "x264-params");
    QCOMPARE(params.contains(QString("keyint=%1:min-keyint=%1").arg(gop)), live);
}

void TestEncoderSettings::automaticBitrateCaps_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<double>("fps");
    QTest::addColumn<qint64>("kbps");
    QTest::newRow("1080p30") << 1920 << 1080 << 30.0 << qint64(7465);
    QTest::newRow("1080p60 capped at 20000") << 1920 << 1080 << 120.0 << qint64(20000);
    QTest::newRow("below 1 fps counts as 1") << 1920 << 1080 << 0.2 << qint64(2500);
    QTest::newRow("2160p60") << 3840 << 2160 << 60.0 << qint64(59720);
    QTest::newRow("2160p capped at 100000") << 3840 << 2160 << 120.0 << qint64(100000);
    QTest::newRow("4320p60 capped at 200000") << 7680 << 4320 << 60.0 << qint64(200000);
}

void TestEncoderSettings::automaticBitrateCaps()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(double, fps);
    QFETCH(qint64, kbps);
    QCOMPARE(qint64(FfmpegEncoderSink::automaticBitrateKbps(fps, width, height)), kbps);
}

void TestEncoderSettings::sizeLimits_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message");
    QTest::newRow("4097 rounds down to 4096") << 4097 << 0 << true << QString();
    QTest::newRow("4098 automatic") << 4098 << 0 << false << "FfmpegEncoderSink: real-time 8K requires explicit hardware encoding";
    QTest::newRow("4098 software") << 4098 << 2 << false << "FfmpegEncoderSink: real-time 8K requires explicit hardware encoding";
    QTest::newRow("4098 hardware, none here") << 4098 << 1 << false << "FfmpegEncoderSink: encoder capability probe failed for 4098 x 2160 @ 30";
}

void TestEncoderSettings::sizeLimits()
{
    QFETCH(int, width);
    QFETCH(int, mode);
    QFETCH(bool, accepted);
    QFETCH(QString, message);
    testsupport::LogCapture log;
    FfmpegEncoderSink sink;
    QVERIFY(sink.configure("/tmp/big.mp4", {}, OutputRate{30, 1}));
    sink.setEncoderOptions({0, 2, mode, 0});
    QCOMPARE(sink.probeEncoder(width, 2160), accepted);
    if (accepted) {
        QCOMPARE(Access::videoCodec(sink)->width, 4096);
        QCOMPARE(Access::videoCodec(sink)->codec_id, AV_CODEC_ID_H264);
    } else {
        QCOMPARE(log.count(message), 1);
    }
}

void TestEncoderSettings::segmentFileNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("segmented") << "/rec/show.mp4" << true << 1 << "^/rec/show_\\d{8}_\\d{6}_001\\.mp4$";
    QTest::newRow("index 12") << "/rec/show.mkv" << true << 12 << "^/rec/show_\\d{8}_\\d{6}_012\\.mkv$";
    QTest::newRow("index 1234") << "/rec/show.mkv" << true << 1234 << "^/rec/show_\\d{8}_\\d{6}_1234\\.mkv$";
    QTest::newRow("no suffix") << "/rec/show" << true << 2 << "^/rec/show_\\d{8}_\\d{6}_002$";
    QTest::newRow("two dots") << "/rec/show.final.mp4" << true << 1 << "^/rec/show\\.final_\\d{8}_\\d{6}_001\\.mp4$";
    QTest::newRow("off") << "/rec/show.mp4" << false << 3 << "^/rec/show\\.mp4$";
}

void TestEncoderSettings::segmentFileNames()
{
    QFETCH(QString, path);
    QFETCH(bool, enabled);
    QFETCH(int, index);
    QFETCH(QString, pattern);
    FfmpegEncoderSink sink;
    sink.configure(path, {}, OutputRate{30, 1});
    sink.setSegmentation(SegmentOptions{enabled, 0, 0});
    const QString name = Access::segmentFileName(sink, index);
    QVERIFY2(QRegularExpression(pattern).match(name).hasMatch(), qPrintable(name));
}

void TestEncoderSettings::redactUrl_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("redacted");
    QTest::newRow("key") << QByteArray("rtmp://host/live/key") << QByteArray("rtmp://host/live/***");
    QTest::newRow("no path") << QByteArray("rtmp://host") << QByteArray("rtmp://host");
    QTest::newRow("trailing slash") << QByteArray("rtmp://host/live/") << QByteArray("rtmp://host/live/");
    QTest::newRow("options after a blank") << QByteArray("rtmps://h/app/k live=1 x/y") << QByteArray("rtmps://h/app/***");
    QTest::newRow("https") << QByteArray("HTTPS://h/ingest/abc") << QByteArray("HTTPS://h/ingest/***");
    QTest::newRow("srt unchanged") << QByteArray("srt://host:9000") << QByteArray("srt://host:9000");
    QTest::newRow("file unchanged") << QByteArray("/rec/show.mp4") << QByteArray("/rec/show.mp4");
}

void TestEncoderSettings::redactUrl()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, redacted);
    QCOMPARE(streamurl::redactUrl(url), redacted);
}

void TestEncoderSettings::proxyCredentialsNeverLogged_data()
{
    QTest::addColumn<QByteArray>("proxy");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("user and password") << QByteArray("http://bob:s3cret@127.0.0.1:3128") << QByteArray("http://***@127.0.0.1:3128");
    QTest::newRow("@ in the password") << QByteArray("http://bob:p@ss@proxy:8080/") << QByteArray("http://***@proxy:8080/");
    QTest::newRow("no scheme") << QByteArray("bob:pw@proxy:8080") << QByteArray("***@proxy:8080");
    QTest::newRow("no credentials") << QByteArray("http://127.0.0.1:3128") << QByteArray("http://127.0.0.1:3128");
}

void TestEncoderSettings::proxyCredentialsNeverLogged()
{
    QFETCH(QByteArray, proxy);
    QFETCH(QByteArray, logged);
    QCOMPARE(FfmpegEncoderSink::redactProxyCredentials(proxy), logged);
}

void TestEncoderSettings::ingestUpgrade_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("default port") << QByteArray("rtmp://a.rtmp.youtube.com/live2/key")
                                  << QByteArray("rtmps://a.rtmps.youtube.com:443/live2/key");
    QTest::newRow("1935") << QByteArray("rtmp://a.rtmp.youtube.com:1935/live2/key")
                          << QByteArray("rtmps://a.rtmps.youtube.com:443/live2/key");
    QTest::newRow("8080 kept") << QByteArray("rtmp://a.rtmp.youtube.com:8080/live2/key")
                               << QByteArray("rtmps://a.rtmps.youtube.com:8080/live2/key");
    QTest::newRow("other host") << QByteArray("rtmp://127.0.0.1/live/key") << QByteArray("rtmp://127.0.0.1/live/key");
    QTest::newRow("look-alike host") << QByteArray("rtmp://evilrtmp.youtube.com/live/key")
                                     << QByteArray("rtmp://evilrtmp.youtube.com/live/key");
    QTest::newRow("already rtmps") << QByteArray("rtmps://a.rtmps.youtube.com/live2/key")
                                   << QByteArray("rtmps://a.rtmps.youtube.com/live2/key");
}

void TestEncoderSettings::ingestUpgrade()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, result);
    QCOMPARE(FfmpegEncoderSink::upgradeIngestToRtmps(url), result);
}

QUORB_TEST_MAIN(TestEncoderSettings)
#include "tst_encodersettings.moc"
