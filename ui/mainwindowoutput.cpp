// Starting and stopping the program output: the checks before a start, the
// recording file's name, the pipeline's reports, and the check that keeps a
// channel from reading what the program is being written to.

#include "ui/mainwindow.h"

#include "engine/framepipeline.h"
#include "engine/programdirector.h"
#include "output/recordingfilelist.h"
#include "output/streamtarget.h"
#include "ui/common/uitranslation.h"
#include "ui/failuremessage.h"
#include "ui/outputsettingswidget.h"
#include "ui/outputstartrules.h"
#include "ui/common/styledwarning.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

using uitranslation::uiText;

namespace {

const char* const kStartFailedZh =
    "无法开始推流/输出。\n\n若日志出现 RTMP_Connect0 / 10060，说明本机 TCP 连不上推流服务器（国内访问 YouTube 的 "
    "rtmp://:1935 很常见）。可尝试：\n• 开启代理/VPN 的 TUN 模式\n• 或改用 rtmps://…（YouTube 支持 443 端口 RTMPS）\n"
    "• 确认推流密钥正确，且 YouTube Studio 已开启直播";
const char* const kStartFailedEn =
    "Unable to start stream/output.\n\nIf the log shows RTMP_Connect0 / 10060, the PC cannot TCP-reach the server "
    "(common for YouTube rtmp://:1935). Try:\n• Use a VPN/proxy in TUN mode\n• Or paste rtmps://… (YouTube supports "
    "RTMPS on port 443)\n• Confirm the stream key and that Live is enabled in YouTube Studio";

bool isRtmpProtocol(const QString& protocol)
{
    const QString p = protocol.trimmed();
    return p.compare(QLatin1String("RTMP"), Qt::CaseInsensitive) == 0
        || p.compare(QLatin1String("RTMPS"), Qt::CaseInsensitive) == 0;
}

} // namespace

std::vector<StreamTarget> MainWindow::collectStreamTargets() const
{
    std::vector<StreamTarget> targets;
    if (!outputSettings)
        return targets;
    for (int i = 0; i < outputSettings->streamDestinationCount(); ++i) {
        if (!outputSettings->streamDestinationEnabled(i))
            continue;
        const QString url = outputSettings->streamUrl(i).trimmed();
        const QString protocol = outputSettings->streamProtocol(i);
        if (!url.isEmpty() && streamUrlMatchesProtocol(protocol, url))
            targets.push_back(StreamTarget{url, muxerForProtocol(protocol), i});
    }
    return targets;
}

void MainWindow::applyOutputTargetsToPipeline()
{
    if (!framePipeline || !outputSettings || framePipeline->isOutputRunning())
        return;
    framePipeline->setOutputPath(outputSettings->fileRecordingEnabled() ? outputSettings->outputFilePath().trimmed()
                                                                        : QString());
    framePipeline->setStreamTargets(collectStreamTargets());
}

void MainWindow::startOutput()
{
    if (!framePipeline || !outputSettings)
        return;
    const bool chinese = uiLanguage == kChinese;
    const QString title = uiText(chinese, "Output", "输出");
    for (int i = 0; i < outputSettings->streamDestinationCount(); ++i) {
        if (!outputSettings->streamDestinationEnabled(i))
            continue;
        const QString protocol = outputSettings->streamProtocol(i);
        const QString url = outputSettings->streamUrl(i).trimmed();
        if (!streamUrlMatchesProtocol(protocol, url)) {
            showStyledWarning(this, title,
                              uiText(chinese, "Stream %1 expects a %2:// URL.", "第 %1 路需要使用 %2:// 地址。")
                                  .arg(i + 1)
                                  .arg(protocol.toLower()));
            return;
        }
        // An address that can never work would retry for ever (or, over
        // UDP, say "online" while nothing leaves): it is refused before
        // anything starts, the recording and the other destinations too.
        const streamurl::AddressCheck address = streamurl::checkAddress(url.toUtf8(), streamurl::UrlEnd::Sending);
        if (address.problem != streamurl::AddressProblem::None) {
            qWarning().noquote() << "Output refused:" << destinationAddressMessage(i, url, address, false);
            showStyledWarning(this, title, destinationAddressMessage(i, url, address, chinese));
            return;
        }
    }
    framePipeline->setOutputResolutionSelection(outputSettings->outputWidth(), outputSettings->outputHeight());
    const QString recordPath = outputSettings->outputFilePath().trimmed();
    const std::vector<StreamTarget> targets = collectStreamTargets();
    const bool recording = outputSettings->fileRecordingEnabled();
    if (targets.empty() && !recording) {
        showStyledWarning(this, title,
                          uiText(chinese,
                                 "Please fill output file path or stream URL, and select at least one output target.",
                                 "请填写输出文件路径或推流地址，并至少勾选一个输出目标。"));
        return;
    }
    const QSize size = framePipeline->lockOutputResolution();
    if (size.width() < 1 || size.height() < 1) {
        showStyledWarning(this, title,
                          uiText(chinese, "The selected resolution is not available in this product edition.",
                                 "当前产品版本不支持所选分辨率。"));
        return;
    }
    const bool over4096 = framePipeline->effectiveOutput().recommendation.over4096;
    if (over4096) {
        for (int i = 0; i < outputSettings->streamDestinationCount(); ++i) {
            if (outputSettings->streamDestinationEnabled(i) && isRtmpProtocol(outputSettings->streamProtocol(i))) {
                showStyledWarning(
                    this, title,
                    uiText(chinese,
                           "8K output uses HEVC. Standard RTMP services accept H.264 only.\nUse a HEVC-capable SRT "
                           "destination or record to MP4/MKV.",
                           "8K 输出使用 HEVC。标准 RTMP 服务仅接收 H.264。\n请使用支持 HEVC 的 SRT 目标，或录制为 MP4/MKV。"));
                framePipeline->unlockOutputResolution();
                return;
            }
        }
    }
    applyEncodingSettingsToPipeline();

    QString path;
    if (recording && !recordPath.isEmpty()) {
        // Two starts within one second would get the same name; the second
        // must not truncate the first.
        path = freeRecordingPath(timestampedRecordingPath(recordPath, QDateTime::currentDateTime()),
                                 [](const QString& p) { return QFileInfo::exists(p); });
    }
    framePipeline->setOutputPath(path);
    framePipeline->setStreamTargets(targets);
    const bool ok = framePipeline->startOutputs();
    outputSettings->setOutputActive(ok);
    const MediaFailure folderFailure = framePipeline->recordingFolderFailure();
    const QString folderProblem = folderFailure.error != 0 ? failureMessage(folderFailure, chinese) : QString();
    if (ok) {
        activeRecordingPath = path;
        activeRecordingFiles = framePipeline->recordingFiles();
        programDirector->onOutputStarted();
        if (!folderProblem.isEmpty())
            showFailureNotice(folderProblem + uiText(chinese, ". The output streams without recording.",
                                                     "。输出只推流，不录制。"));
        return;
    }
    if (!folderProblem.isEmpty()) {
        showStyledWarning(this, title,
                          folderProblem + uiText(chinese, ". The output did not start.", "。输出未启动。"));
        return;
    }
    QString text;
    if (over4096)
        text = uiText(chinese,
                      "The selected 8K hardware HEVC encoder is unavailable. Update the GPU driver or choose a "
                      "supported GPU.\n\n",
                      "所选的8K硬件HEVC编码器不可用，请更新显卡驱动或使用支持8K编码的显卡。\n\n");
    text += uiText(chinese, kStartFailedEn, kStartFailedZh);
    showStyledWarning(this, title, text);
}

void MainWindow::stopOutput()
{
    if (!framePipeline || !outputSettings)
        return;
    programDirector->stopImagePump();
    outputSettings->setStopping(true);
    framePipeline->stopOutputsAsync();
}

void MainWindow::onProgramOutputStopped()
{
    activeRecordingPath.clear();
    activeRecordingFiles.reset();
    if (outputSettings)
        outputSettings->setOutputActive(false);
}

void MainWindow::onProgramOutputTransportFailed(const QString& reason)
{
    if (outputSettings)
        outputSettings->setStopping(true);
    programDirector->onOutputEnded();
    const QString safeReason = withoutUrlSecrets(reason);
    qWarning() << "programOutputTransportFailed:" << safeReason;
    // The show stopped without the operator asking: say why.
    showFailureNotice(outputStoppedNotice(reason, uiLanguage == kChinese));
}

void MainWindow::onProgramRecordingFailed(const RecordingFailure& failure)
{
    qWarning() << "programRecordingFailed:" << failure.path << failure.detail;
    if (failure.outputEnded) {
        // The pipeline stops the output: nothing else was being output.
        if (outputSettings)
            outputSettings->setStopping(true);
        programDirector->onOutputEnded();
    }
    if (outputSettings)
        outputSettings->setRecordingStopped();
    showFailureNotice(recordingStoppedNotice(failure, uiLanguage == kChinese));
}

void MainWindow::onProgramStreamStatusChanged(int index, const QString& status, const MediaFailure& problem)
{
    if (outputSettings)
        outputSettings->setStreamStatus(index, status, problem);
}

bool MainWindow::checkInputOutputConflict(const QString& source, OutputSettingsWidget* settings, QString* error) const
{
    if (!settings || source.isEmpty())
        return false;
    const bool deviceScheme = source.startsWith(QLatin1String("dshow://"), Qt::CaseInsensitive)
        || source.startsWith(QLatin1String("desktop://"), Qt::CaseInsensitive)
        || source.startsWith(QLatin1String("wgc://"), Qt::CaseInsensitive);
    const QUrl url = deviceScheme ? QUrl(source, QUrl::StrictMode) : QUrl::fromUserInput(source);
    if (!url.isValid())
        return false;
    const QString inputPath = url.isLocalFile() ? normalizeLocalPathForCompare(url.toLocalFile()) : QString();
    const QString inputKey = normalizeUrlForCompare(url);
    const bool chinese = uiLanguage == kChinese;
    auto fail = [error, chinese](const char* english, const char* chineseText) {
        if (error)
            *error = uiText(chinese, english, chineseText);
        return true;
    };

    // The files being written right now carry the start time in their
    // names (each segment its own), so the configured path alone does not
    // catch them.
    if (!inputPath.isEmpty()) {
        QStringList written = activeRecordingFiles ? activeRecordingFiles->paths() : QStringList();
        if (!activeRecordingPath.isEmpty())
            written.prepend(activeRecordingPath);
        if (isRecordingFile(url.toLocalFile(), written))
            return fail("The source cannot be the file being recorded.", "输入源不能与当前录制的输出文件相同。");
    }

    if (settings->fileRecordingEnabled()) {
        const QString r = settings->outputFilePath().trimmed();
        if (!r.isEmpty()) {
            const QUrl u = QUrl::fromUserInput(r);
            if (u.isLocalFile()) {
                if (!inputPath.isEmpty() && inputPath == normalizeLocalPathForCompare(u.toLocalFile()))
                    return fail("The source cannot be the file being recorded.", "输入源不能与当前录制的输出文件相同。");
            } else if (!inputKey.isEmpty() && inputKey == normalizeUrlForCompare(u)) {
                return fail("The source cannot be the address being recorded to.", "输入源不能与当前录制的输出地址相同。");
            }
        }
    }
    for (int i = 0; i < settings->streamDestinationCount(); ++i) {
        if (!settings->streamDestinationEnabled(i))
            continue;
        const QString s = settings->streamUrl(i).trimmed();
        if (s.isEmpty())
            continue;
        const QUrl u = QUrl::fromUserInput(s);
        if (u.isLocalFile()) {
            if (!inputPath.isEmpty() && inputPath == normalizeLocalPathForCompare(u.toLocalFile()))
                return fail("The source cannot be the file of a checked stream destination.",
                            "输入源不能与已勾选的推流地址（文件目标）相同。");
        } else if (!inputKey.isEmpty() && inputKey == normalizeUrlForCompare(u)) {
            return fail("The source cannot be the address of a checked stream destination.",
                            "输入源不能与已勾选的推流地址相同。");
        }
    }
    return false;
}
