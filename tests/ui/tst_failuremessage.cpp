// The operator's sentence for a media failure: what failed, on which target,
// and why, in both UI languages, with the target's secrets cut.

#include "support/testsupport.h"
#include "ui/failuremessage.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

Q_DECLARE_METATYPE(MediaTask)

class TestFailureMessage : public QObject {
    Q_OBJECT
private slots:
    void sentence_data();
    void sentence();
};

void TestFailureMessage::sentence_data()
{
    QTest::addColumn<MediaTask>("task");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("nameUnresolved"); // what the opener's own lookup found
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");

    const QString rtmp = "rtmp://127.0.0.1:1935/live/KEY1";
    QTest::newRow("refused connection")
        << MediaTask::OpenSource << rtmp << AVERROR(ECONNREFUSED) << false
        << "Cannot open rtmp://127.0.0.1:1935/live/***: connection refused"
        << "无法打开 rtmp://127.0.0.1:1935/live/***：连接被拒绝";
    QTest::newRow("unknown host: FFmpeg says input/output error")
        << MediaTask::OpenSource << "rtmp://studio.invalid/live/KEY1" << AVERROR(EIO) << true
        << "Cannot open rtmp://studio.invalid/live/***: the host name cannot be resolved"
        << "无法打开 rtmp://studio.invalid/live/***：无法解析主机名";
    QTest::newRow("timed out") << MediaTask::OpenSource << "srt://10.0.0.9:9000?passphrase=SECRET1"
                               << AVERROR(ETIMEDOUT) << false
                               << "Cannot open srt://10.0.0.9:9000?passphrase=***: the connection timed out"
                               << "无法打开 srt://10.0.0.9:9000?passphrase=***：连接超时";
    QTest::newRow("missing file") << MediaTask::OpenSource << "/media/show/intro.mp4" << AVERROR(ENOENT) << false
                                  << "Cannot open /media/show/intro.mp4: no such file or folder"
                                  << "无法打开 /media/show/intro.mp4：文件或文件夹不存在";
    QTest::newRow("permission denied") << MediaTask::OpenSource << "/media/show/locked.mp4" << AVERROR(EACCES)
                                       << false << "Cannot open /media/show/locked.mp4: permission denied"
                                       << "无法打开 /media/show/locked.mp4：没有访问权限";
    const QString unsupportedEnglish =
        "Cannot open /media/x.bin: the format is not recognised, or it holds no video that can be decoded";
    const QString unsupportedChinese = "无法打开 /media/x.bin：格式无法识别，或其中没有可解码的视频";
    QTest::newRow("garbage bytes") << MediaTask::OpenSource << "/media/x.bin" << AVERROR_INVALIDDATA << false
                                   << unsupportedEnglish << unsupportedChinese;
    QTest::newRow("no video stream") << MediaTask::OpenSource << "/media/x.bin" << AVERROR_STREAM_NOT_FOUND << false
                                     << unsupportedEnglish << unsupportedChinese;
    QTest::newRow("no decoder") << MediaTask::OpenSource << "/media/x.bin" << AVERROR_DECODER_NOT_FOUND << false
                                << unsupportedEnglish << unsupportedChinese;
    QTest::newRow("no demuxer") << MediaTask::OpenSource << "/media/x.bin" << AVERROR_DEMUXER_NOT_FOUND << false
                                << unsupportedEnglish << unsupportedChinese;
    QTest::newRow("disk full") << MediaTask::PrepareRecordingFolder << "/srv/rec" << AVERROR(ENOSPC) << false
                               << "Cannot write to the recording folder /srv/rec: the disk is full"
                               << "无法写入录制文件夹 /srv/rec：磁盘已满";
    QTest::newRow("folder not writable") << MediaTask::PrepareRecordingFolder << "/srv/rec" << AVERROR(EACCES)
                                         << false << "Cannot write to the recording folder /srv/rec: permission denied"
                                         << "无法写入录制文件夹 /srv/rec：没有访问权限";
    QTest::newRow("folder on a read-only disk")
        << MediaTask::PrepareRecordingFolder << "/srv/rec" << AVERROR(EROFS) << false
        << "Cannot write to the recording folder /srv/rec: permission denied"
        << "无法写入录制文件夹 /srv/rec：没有访问权限";
    QTest::newRow("connection lost while playing")
        << MediaTask::ReadSource << "rtmp://user:PASS1@host/live/KEY1" << AVERROR(ECONNRESET) << false
        << "Cannot go on reading rtmp://***@host/live/***: the server closed the connection"
        << "无法继续读取 rtmp://***@host/live/***：服务器关闭了连接";
    // Every reason in the UI language: FFmpeg's words ("Input/output error",
    // "Server returned 404 Not Found") go to the log only.
    QTest::newRow("input/output error")
        << MediaTask::OpenSource << "srt://127.0.0.1:9?passphrase=SECRET1" << AVERROR(EIO) << false
        << "Cannot open srt://127.0.0.1:9?passphrase=***: no data could be sent or received (input/output error)"
        << "无法打开 srt://127.0.0.1:9?passphrase=***：无法收发数据（输入/输出错误）";
    QTest::newRow("not found on the server")
        << MediaTask::OpenSource << "http://127.0.0.1:8080/live/KEY1.ts" << AVERROR_HTTP_NOT_FOUND << false
        << "Cannot open http://127.0.0.1:8080/live/***: the server has nothing at this address (not found)"
        << "无法打开 http://127.0.0.1:8080/live/***：服务器上没有这个地址的内容（未找到）";
    QTest::newRow("key refused") << MediaTask::PublishStream << "https://ingest.example/up/KEY1"
                                 << AVERROR_HTTP_FORBIDDEN << false
                                 << "Cannot send to https://ingest.example/up/***: the server refused the stream key "
                                    "or the access"
                                 << "无法推流到 https://ingest.example/up/***：服务器拒绝了推流密钥或访问";
    QTest::newRow("invalid argument")
        << MediaTask::PublishStream << "udp://239.0.0.1:5000?ttl=999" << AVERROR(EINVAL) << false
        << "Cannot send to udp://239.0.0.1:5000?ttl=999: a value in the address or its options is not accepted"
        << "无法推流到 udp://239.0.0.1:5000?ttl=999：地址或其选项中有不被接受的值";
    QTest::newRow("unknown protocol") << MediaTask::OpenSource << "rtmpx://host/live/KEY1"
                                      << AVERROR_PROTOCOL_NOT_FOUND << false
                                      << "Cannot open rtmpx://host/live/***: the address does not start with a "
                                         "protocol this program knows (such as rtmp:// or srt://), nor is it a file"
                                      << "无法打开 rtmpx://host/live/***：地址不是以本程序支持的协议开头（例如 rtmp:// "
                                         "或 srt://），也不是文件";
    QTest::newRow("a system error without words")
        << MediaTask::OpenSource << "/media/x.mp4" << AVERROR(EXDEV) << false
        << "Cannot open /media/x.mp4: the system reported error 18" << "无法打开 /media/x.mp4：系统报告了错误 18";
    QTest::newRow("FFmpeg's own error code")
        << MediaTask::OpenSource << "/media/x.mp4" << AVERROR_BUG << false
        << QString("Cannot open /media/x.mp4: the media library reported error %1").arg(AVERROR_BUG)
        << QString("无法打开 /media/x.mp4：媒体库报告了错误 %1").arg(AVERROR_BUG);
}

void TestFailureMessage::sentence()
{
    QFETCH(MediaTask, task);
    QFETCH(QString, target);
    QFETCH(int, error);
    QFETCH(bool, nameUnresolved);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    MediaFailure failure{task, target, error, failureReasonFor(error), "step"};
    if (nameUnresolved)
        failure.reason = FailureReason::HostNotFound;
    QCOMPARE(failureMessage(failure, false), english);
    QCOMPARE(failureMessage(failure, true), chinese);
    for (const char* secret : {"KEY1", "PASS1", "SECRET1"}) {
        QVERIFY(!failureMessage(failure, false).contains(secret));
        QVERIFY(!failureMessage(failure, true).contains(secret));
    }
}

QUORB_TEST_MAIN(TestFailureMessage)
#include "tst_failuremessage.moc"
