#include "ui/failuremessage.h"

#include "avglue/avptr.h"
#include "net/streamurl.h"
#include "ui/common/uitranslation.h"

#include <QDir>

using uitranslation::uiText;

namespace {

QString shownTarget(const QString& target)
{
    const QString safe = QString::fromUtf8(streamurl::redactUrl(target.trimmed().toUtf8()));
    return safe.contains(QLatin1String("://")) ? safe : QDir::toNativeSeparators(safe);
}

} // namespace

QString failureReasonText(FailureReason reason, int ffmpegError, bool chinese)
{
    switch (reason) {
    case FailureReason::ConnectionRefused:
        return uiText(chinese, "connection refused", "连接被拒绝");
    case FailureReason::HostNotFound:
        return uiText(chinese, "the host name cannot be resolved", "无法解析主机名");
    case FailureReason::TimedOut:
        return uiText(chinese, "the connection timed out", "连接超时");
    case FailureReason::NotFound:
        return uiText(chinese, "no such file or folder", "文件或文件夹不存在");
    case FailureReason::NoPermission:
        return uiText(chinese, "permission denied", "没有访问权限");
    case FailureReason::Unsupported:
        return uiText(chinese, "the format is not recognised, or it holds no video that can be decoded",
                      "格式无法识别，或其中没有可解码的视频");
    case FailureReason::DiskFull:
        return uiText(chinese, "the disk is full", "磁盘已满");
    case FailureReason::Other:
        break;
    }
    if (ffmpegError == 0)
        return uiText(chinese, "unknown error", "未知错误");
    return av::errorText(ffmpegError);
}

QString failureMessage(const MediaFailure& failure, bool chinese)
{
    QString what;
    switch (failure.task) {
    case MediaTask::OpenSource:
        what = uiText(chinese, "Cannot open %1", "无法打开 %1");
        break;
    case MediaTask::ReadSource:
        what = uiText(chinese, "Cannot go on reading %1", "无法继续读取 %1");
        break;
    case MediaTask::PrepareRecordingFolder:
        what = uiText(chinese, "Cannot write to the recording folder %1", "无法写入录制文件夹 %1");
        break;
    }
    return what.arg(shownTarget(failure.target)) + (chinese ? QStringLiteral("：") : QStringLiteral(": "))
           + failureReasonText(failure.reason, failure.error, chinese);
}
