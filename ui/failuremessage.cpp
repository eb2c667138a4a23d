/*
 * Turns failure records and address and option checks into one-line messages for the operator, in
 * English or Chinese. Most messages join a task phrase naming the target, a separator for the
 * language and a reason phrase. failureMessage and sourceAddressMessage build that shape from the
 * reason and address-problem texts. The two destination messages put a problem text into a
 * sentence numbered by row. Every URL or path shown passes through shownTarget, so secrets are cut
 * before display. Rows and channels come in from zero and are shown from one.
 */
#include "ui/failuremessage.h"

#include "base/secrettext.h"
#include "net/streamurl.h"
#include "ui/common/uitranslation.h"

#include <QDir>

#include <cmath>

using uitranslation::uiText;

namespace {

// A source, folder or destination as typed, secrets cut.
QString shownTarget(const QString& target)
{
    // A text containing "://" is kept as written. Anything else is treated as a local path and
    // shown with native separators, so "C:/rec" shows as "C:\rec" on Windows.
    const QString safe = streamurl::redactUrl(target.trimmed());
    return safe.contains(QLatin1String("://")) ? safe : QDir::toNativeSeparators(safe);
}

// A port typed with a blank in it may run on into the stream key
// ("1935 key"): what follows the blank is cut as the key is.
QString shownPort(const QByteArray& port)
{
    // "1935 key": the blank is at index 4 and " key" is not empty after trimming, so the result is
    // "1935 ***". "1935 " or "abc" comes back unchanged.
    const qsizetype blank = port.indexOf(' ');
    if (blank < 0 || port.mid(blank).trimmed().isEmpty())
        return QString::fromUtf8(port);
    return QString::fromUtf8(port.left(blank + 1)) + QStringLiteral("***");
}

// What failed, on which target: "Cannot open rtmp://host/live/***".
QString taskText(MediaTask task, const QString& target, bool chinese)
{
    // Each task phrase has one %1, which is filled with the redacted target.
    QString what;
    switch (task) {
    case MediaTask::OpenSource:
        what = uiText(chinese, "Cannot open %1", "无法打开 %1");
        break;
    case MediaTask::ReadSource:
        what = uiText(chinese, "Cannot go on reading %1", "无法继续读取 %1");
        break;
    case MediaTask::PrepareRecordingFolder:
        what = uiText(chinese, "Cannot write to the recording folder %1", "无法写入录制文件夹 %1");
        break;
    case MediaTask::PublishStream:
        what = uiText(chinese, "Cannot send to %1", "无法推流到 %1");
        break;
    }
    return what.arg(shownTarget(target));
}

// Chinese text takes the full-width colon with no space; English takes a colon and a space.
QString reasonSeparator(bool chinese) { return chinese ? QStringLiteral("：") : QStringLiteral(": "); }

} // namespace

// Each named reason maps to a fixed phrase, and ffmpegError is ignored for it. Only Other goes on
// to the number checks below.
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
    case FailureReason::NotAPicture:
        return uiText(chinese, "it is not a picture that can be read (the file is empty, damaged or of another kind)",
                      "不是可读取的图片（文件为空、已损坏或是其他类型的文件）");
    case FailureReason::DiskFull:
        return uiText(chinese, "the disk is full", "磁盘已满");
    case FailureReason::NoDisplay:
        return uiText(chinese,
                      "no X display can be reached (DISPLAY is not set or the X server does not answer; a "
                      "Wayland-only session cannot be captured)",
                      "无法连接 X 显示（未设置 DISPLAY 或 X 服务器不可达；仅 Wayland 时无法采集桌面）");
    case FailureReason::NoSuchMonitor:
        return uiText(chinese, "there is no monitor with this number", "没有这个编号的显示器");
    case FailureReason::NoSuchWindow:
        return uiText(chinese, "the window does not exist or has been closed", "窗口不存在或已关闭");
    case FailureReason::DisplayUnsupported:
        return uiText(chinese, "the X display does not use 32-bit colour, which capture needs",
                      "X 显示的像素格式不是 32 位，无法采集");
    case FailureReason::WindowCaptureUnsupported:
        return uiText(chinese, "the X display cannot capture windows (it needs the Composite extension)",
                      "X 显示无法采集窗口（需要 Composite 扩展）");
    case FailureReason::PictureTooLarge:
        return uiText(chinese, "the picture is larger than capture can take; make the window smaller or lower the "
                               "resolution",
                      "画面超过采集能处理的大小，请缩小窗口或降低分辨率");
    case FailureReason::CaptureLibraryMissing:
        return uiText(chinese, "the window capture library libwgccapture.so is missing or damaged (it belongs "
                               "beside the program)",
                      "窗口采集库 libwgccapture.so 缺失或损坏（应放在程序所在目录）");
    case FailureReason::NoSuchDevice:
        return uiText(chinese, "there is no camera or microphone by this name", "没有这个名称的摄像头或麦克风");
    case FailureReason::DeviceUnavailable:
        return uiText(chinese, "the device does not open; another program may be using it, or it was unplugged",
                      "设备无法打开：可能正被其他程序占用，或已拔出");
    case FailureReason::NoDeviceInput:
        return uiText(chinese, "this FFmpeg has no input for cameras and microphones (libavdevice)",
                      "此 FFmpeg 没有摄像头和麦克风输入（libavdevice）");
    case FailureReason::NoSound:
        return uiText(chinese, "it holds no sound that can be decoded", "其中没有可解码的声音");
    case FailureReason::SecureConnectionFailed:
        return uiText(chinese, "the secure connection failed (certificate or TLS error)",
                      "安全连接失败（证书或 TLS 错误）");
    case FailureReason::ConnectionClosed:
        return uiText(chinese, "the server closed the connection", "服务器关闭了连接");
    case FailureReason::ProxyFailed:
        return uiText(chinese, "the proxy server cannot be reached or refused the request",
                      "无法连接代理服务器，或代理拒绝了请求");
    case FailureReason::ServerError:
        return uiText(chinese, "the server answered with an error", "服务器返回了错误");
    case FailureReason::NotFoundOnServer:
        return uiText(chinese, "the server has nothing at this address (not found)", "服务器上没有这个地址的内容（未找到）");
    case FailureReason::KeyRefused:
        return uiText(chinese, "the server refused the stream key or the access", "服务器拒绝了推流密钥或访问");
    case FailureReason::StreamNameInUse:
        return uiText(chinese, "the server refused the stream key: another publisher is already sending under it",
                      "服务器拒绝了推流密钥：已有其他推流端在使用它推流");
    case FailureReason::ServerRefusedConnection:
        return uiText(chinese,
                      "the server refused the connection: it has no application by the address's path, or does not "
                      "let this client in",
                      "服务器拒绝了连接：服务器上没有地址路径所指的应用，或不允许本客户端接入");
    case FailureReason::StreamRefused:
        return uiText(chinese, "the server refused the stream (the server's own words are in the log)",
                      "服务器拒绝了该流（服务器的原话见日志）");
    case FailureReason::UnknownProtocol:
        return uiText(chinese, "the address does not start with a protocol this program knows (such as rtmp:// or "
                               "srt://), nor is it a file",
                      "地址不是以本程序支持的协议开头（例如 rtmp:// 或 srt://），也不是文件");
    case FailureReason::InvalidArgument:
        return uiText(chinese, "a value in the address or its options is not accepted",
                      "地址或其选项中有不被接受的值");
    case FailureReason::InputOutputError:
        return uiText(chinese, "no data could be sent or received (input/output error)",
                      "无法收发数据（输入/输出错误）");
    case FailureReason::CertificateNotVerified:
        return uiText(chinese, "the server's certificate could not be verified", "无法验证服务器的证书");
    case FailureReason::TlsHandshakeFailed:
        return uiText(chinese, "the secure connection could not be set up (TLS handshake failed)",
                      "无法建立安全连接（TLS 握手失败）");
    case FailureReason::NetworkUnreachable:
        return uiText(chinese, "the network or the host cannot be reached", "无法到达网络或主机");
    case FailureReason::AddressInUse:
        return uiText(chinese, "the local port is already in use", "本地端口已被占用");
    case FailureReason::EndedEarly:
        return uiText(chinese, "the data ended before it could be read", "数据在读取完成前已结束");
    case FailureReason::OutOfMemory:
        return uiText(chinese, "there is not enough memory", "内存不足");
    case FailureReason::Other:
        break;
    }
    // Zero means no code at all. A code from -4095 to -1 is read as a negated system errno and
    // shown positive, so -111 gives "the system reported error 111".
    if (ffmpegError == 0)
        return uiText(chinese, "unknown error", "未知错误");
    // The library's own words stay in the log: the operator is told the
    // number in the UI language. AVERROR(errno) is the system's number negated.
    if (ffmpegError < 0 && ffmpegError > -4096)
        return uiText(chinese, "the system reported error %1", "系统报告了错误 %1").arg(-ffmpegError);
    // Any other code is shown as it stands, sign included, so -5000 gives "error -5000".
    return uiText(chinese, "the media library reported error %1", "媒体库报告了错误 %1").arg(ffmpegError);
}

QString failureMessage(const MediaFailure& failure, bool chinese)
{
    return taskText(failure.task, failure.target, chinese) + reasonSeparator(chinese)
           + failureReasonText(failure.reason, failure.error, chinese);
}

// The port is formatted up front but used by only two cases. Problem None gives an empty string.
QString addressProblemText(const streamurl::AddressCheck& check, bool chinese)
{
    const QString port = shownPort(check.port);
    switch (check.problem) {
    case streamurl::AddressProblem::None:
        break;
    case streamurl::AddressProblem::NoHost:
        return uiText(chinese, "the address names no host", "地址中没有主机");
    case streamurl::AddressProblem::NoPort:
        return uiText(chinese, "the address names no port, which this protocol needs", "地址中没有端口，而该协议需要端口");
    case streamurl::AddressProblem::PortNotNumber:
        return uiText(chinese, "the port “%1” is not a number", "端口“%1”不是数字").arg(port);
    case streamurl::AddressProblem::Malformed:
        return uiText(chinese, "the address is not a valid URL", "地址不是有效的 URL");
    case streamurl::AddressProblem::PortOutOfRange:
        return uiText(chinese, "the port %1 is out of range (1 to 65535)", "端口 %1 超出范围（1 到 65535）").arg(port);
    // keySize is the raw option value from the address, shown as UTF-8. An example is aes-type=192
    // asking for encryption with no secret.
    case streamurl::AddressProblem::RistKeySizeWithoutSecret:
        return uiText(chinese, "%1 asks for encryption, but the address gives no secret (add secret=...)",
                      "%1 要求加密，但地址中没有密钥（请添加 secret=...）")
            .arg(QString::fromUtf8(check.keySize));
    case streamurl::AddressProblem::RistSecretWithoutKeySize:
        return uiText(chinese,
                      "the address gives a secret but no key size, so nothing would be encrypted (add "
                      "aes-type=128 or aes-type=256)",
                      "地址中有密钥但没有密钥长度，因此不会加密（请添加 aes-type=128 或 aes-type=256）");
    case streamurl::AddressProblem::RistKeySizeNotSupported:
        return uiText(chinese, "the key size %1 is not one RIST encrypts with (use aes-type=128 or aes-type=256)",
                      "密钥长度 %1 不是 RIST 可用的加密长度（请使用 aes-type=128 或 aes-type=256）")
            .arg(QString::fromUtf8(check.keySize));
    }
    return {};
}

QString sourceAddressMessage(const QString& source, const streamurl::AddressCheck& check, bool chinese)
{
    return taskText(MediaTask::OpenSource, source, chinese) + reasonSeparator(chinese)
           + addressProblemText(check, chinese);
}

// The row is shown from one. The two-argument arg fills %2 and %3 in one pass, so a percent
// sequence inside the URL or the problem text is never taken as a placeholder.
QString destinationAddressMessage(int row, const QString& url, const streamurl::AddressCheck& check, bool chinese)
{
    return uiText(chinese, "Stream destination %1 (%2): %3. The output did not start.",
                  "推流目标 %1（%2）：%3。输出未启动。")
        .arg(row + 1)
        .arg(shownTarget(url), addressProblemText(check, chinese));
}

// The chained arg calls each fill the lowest placeholder left: channel, then source, then seconds.
// The Chinese text orders %3 before %2, yet each number keeps its value. Channel 0 with 5 seconds
// gives "CH1 has no signal: ... for 5 s.".
QString noSignalMessage(int channel, const QString& source, int seconds, bool chinese)
{
    return uiText(chinese, "CH%1 has no signal: no picture from %2 for %3 s.",
                  "CH%1 无信号：%3 秒内没有收到来自 %2 的画面。")
        .arg(channel + 1)
        .arg(shownTarget(source))
        .arg(seconds);
}

// Problem None gives an empty string. The problems with fixed texts return at once, and only
// Network builds the composed message below.
QString updateFailureMessage(const UpdateFailure& failure, bool chinese)
{
    switch (failure.problem) {
    case UpdateProblem::None:
        return QString();
    case UpdateProblem::Network:
        break;
    case UpdateProblem::NoVersionInFeed:
        return uiText(chinese, "Version info not found for this product.", "未找到本产品的版本信息。");
    case UpdateProblem::InstallerTooLarge:
        return installerTooLargeText(chinese);
    case UpdateProblem::CannotSavePackage:
        return uiText(chinese, "Cannot save the update package: the temporary folder cannot be written (is the disk "
                               "full?).",
                      "无法保存更新包：临时文件夹无法写入（磁盘是否已满？）。");
    case UpdateProblem::NoDownloadAddress:
        return uiText(chinese, "Cannot download the update: the server gave no download address.",
                      "无法下载更新：服务器没有给出下载地址。");
    case UpdateProblem::SavedNotStarted:
        return uiText(chinese,
                      "The update package was saved to %1, but it is a Windows installer and cannot run on this "
                      "system. Nothing was started.",
                      "更新包已保存到 %1，但它是 Windows 安装程序，无法在本系统上运行。未启动任何程序。")
            .arg(failure.savedFile);
    }
    // The task decides the phrase, and the host fills its placeholder.
    const QString what = failure.task == UpdateTask::Check
                             ? uiText(chinese, "Cannot check for updates at %1", "无法在 %1 检查更新")
                             : uiText(chinese, "Cannot download the update from %1", "无法从 %1 下载更新");
    // An unnamed reason gets a generic network phrase. A named reason is passed error 0, so no
    // library number ever shows here.
    QString why = failure.reason == FailureReason::Other
                      ? uiText(chinese, "the network request failed", "网络请求失败")
                      : failureReasonText(failure.reason, 0, chinese);
    // A status of 400 or above is appended in the same form in both languages, for example "...
    // the server answered with an error (HTTP 503)".
    if (failure.httpStatus >= 400)
        why += QStringLiteral(" (HTTP %1)").arg(failure.httpStatus);
    return what.arg(failure.host) + reasonSeparator(chinese) + why;
}

namespace {

// A whole value well inside the qint64 range prints as an integer, so 1000000.0 shows "1000000"
// rather than the "1e+06" of QString::number's default format. A fractional or huge value, such as
// 2.5, uses that default.
QString optionBound(double value)
{
    return std::floor(value) == value && std::fabs(value) < 9.2e18 ? QString::number(qint64(value))
                                                                   : QString::number(value);
}

// The option is shown as name=value from its stored bytes. Problem None gives an empty string.
QString destinationOptionText(const DestinationOptionCheck& check, bool chinese)
{
    const QString option = QString::fromUtf8(check.name + '=' + check.value);
    switch (check.problem) {
    case DestinationOptionCheck::Problem::None:
        break;
    case DestinationOptionCheck::Problem::NotANumber:
        return uiText(chinese, "the option %1 is not a number", "选项 %1 不是数字").arg(option);
    case DestinationOptionCheck::Problem::UnknownValue:
        return uiText(chinese, "the option %1 takes no such value", "选项 %1 没有这个取值").arg(option);
    case DestinationOptionCheck::Problem::OutOfRange:
        // An unbounded range has only a lower limit, so only the minimum is shown.
        if (check.unbounded)
            return uiText(chinese, "the option %1 is out of range (at least %2)", "选项 %1 超出范围（至少 %2）")
                .arg(option, optionBound(check.min));
        return uiText(chinese, "the option %1 is out of range (%2 to %3)", "选项 %1 超出范围（%2 到 %3）")
            .arg(option, optionBound(check.min), optionBound(check.max));
    }
    return {};
}

} // namespace

// Uses the same sentence frame as destinationAddressMessage, with the option problem in place of
// the address problem.
QString destinationOptionMessage(int row, const QString& url, const DestinationOptionCheck& check, bool chinese)
{
    return uiText(chinese, "Stream destination %1 (%2): %3. The output did not start.",
                  "推流目标 %1（%2）：%3。输出未启动。")
        .arg(row + 1)
        .arg(shownTarget(url), destinationOptionText(check, chinese));
}
