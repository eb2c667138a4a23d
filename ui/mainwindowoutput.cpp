// Starting and stopping the program output from the output panel (the start
// itself and its rules are show/outputstart.h), the pipeline's reports, and
// the check that keeps a channel from reading what the program is being
// written to.

#include "ui/mainwindow.h"

#include "show/framepipeline.h"
#include "show/programdirector.h"
#include "net/streamurl.h"
#include "output/destinationoptions.h"
#include "output/recordingfilelist.h"
#include "show/outputstart.h"
#include "ui/common/uitranslation.h"
#include "ui/failuremessage.h"
#include "ui/outputsettingswidget.h"
#include "ui/outputnotices.h"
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

} // namespace

// Gathers everything a start needs from the output panel into one value; with no panel it returns
// a default-constructed value. Destination rows are pushed in panel order, so a destination index
// in the start's result is the panel's row index.
OutputStartSettings MainWindow::outputStartSettings() const
{
    OutputStartSettings settings;
    if (!outputSettings)
        return settings;
    settings.width = outputSettings->outputWidth();
    settings.height = outputSettings->outputHeight();
    settings.recordingEnabled = outputSettings->fileRecordingEnabled();
    settings.recordPath = outputSettings->outputFilePath();
    for (int i = 0; i < outputSettings->streamDestinationCount(); ++i) {
        settings.destinations.push_back(OutputDestinationSetting{outputSettings->streamDestinationEnabled(i),
                                                                 outputSettings->streamProtocol(i),
                                                                 outputSettings->streamUrl(i)});
    }
    settings.rate = outputSettings->outputRate();
    settings.encoder = EncoderOptions{.videoBitrateKbps = outputSettings->videoBitrateKbps(),
                                      .keyframeIntervalSeconds = outputSettings->keyframeIntervalSeconds(),
                                      .encoderMode = outputSettings->encoderMode(),
                                      .qualityPreset = outputSettings->qualityPreset()};
    settings.segmentEnabled = outputSettings->segmentEnabled();
    settings.segmentDurationMs = outputSettings->segmentDurationMs();
    settings.segmentSizeBytes = outputSettings->segmentSizeBytes();
    return settings;
}

// Hands the panel's recording path and stream targets to the pipeline ahead of a start. It does
// nothing while output runs, so editing the panel cannot change the targets of a running output.
// With recording off, the path handed over is empty.
void MainWindow::applyOutputTargetsToPipeline()
{
    if (!framePipeline || !outputSettings || framePipeline->isOutputRunning())
        return;
    const OutputStartSettings settings = outputStartSettings();
    framePipeline->setOutputPath(settings.recordingEnabled ? settings.recordPath.trimmed() : QString());
    framePipeline->setStreamTargets(streamTargetsFor(settings.destinations));
}

void MainWindow::startOutput()
{
    if (!framePipeline || !outputSettings)
        return;
    const bool chinese = uiLanguage == kChinese;
    const auto title = [](bool zh) { return uiText(zh, "Output", "输出"); };
    // An address or a protocol option that can never work would retry for
    // ever (or, over UDP, say "online" while nothing leaves): it is refused
    // before anything starts, the recording and the other destinations too. A URL of
    // another protocol is the start's own refusal, below.
    for (int i = 0; i < outputSettings->streamDestinationCount(); ++i) {
        if (!outputSettings->streamDestinationEnabled(i))
            continue;
        const QString url = streamurl::cleanAddress(outputSettings->streamUrl(i));
        // A URL of the wrong protocol ends these checks: the rows after it are left unchecked
        // here, since the start will refuse anyway.
        if (!streamUrlMatchesProtocol(outputSettings->streamProtocol(i), url))
            break;
        // The address is judged as a sending end. The first row with any problem refuses the whole
        // output, and the message names that row.
        const streamurl::AddressCheck address = streamurl::checkAddress(url.toUtf8(), streamurl::UrlEnd::Sending);
        if (address.problem != streamurl::AddressProblem::None) {
            // The log always gets the English wording (false), whatever the UI language is.
            qWarning().noquote() << "Output refused:" << destinationAddressMessage(i, url, address, false);
            // The box gets a text builder taking the language rather than a fixed string. The
            // lambda captures by value, so it keeps no reference to this call's locals.
            showStyledWarning(this, chinese, title,
                              [=](bool zh) { return destinationAddressMessage(i, url, address, zh); });
            return;
        }
        // The URL's protocol options are checked separately from the address. They refuse the
        // output the same way, with their own message.
        const DestinationOptionCheck options = checkDestinationOptions(url.toUtf8());
        if (options.problem != DestinationOptionCheck::Problem::None) {
            qWarning().noquote() << "Output refused:" << destinationOptionMessage(i, url, options, false);
            showStyledWarning(this, chinese, title,
                              [=](bool zh) { return destinationOptionMessage(i, url, options, zh); });
            return;
        }
    }
    using Outcome = OutputStartResult::Outcome;
    // The settings are read from the panel again rather than reused. The current time is the
    // moment of the start itself.
    const OutputStartResult result =
        startProgramOutput(*framePipeline, programDirector, outputStartSettings(), QDateTime::currentDateTime());
    // The four refusals return before setOutputActive, so the panel stays inactive. Only Started
    // and StartFailed go on past the switch.
    switch (result.outcome) {
    case Outcome::UrlDoesNotFitProtocol:
        showStyledWarning(this, chinese, title, [row = result.destination, protocol = result.protocol](bool zh) {
            return uiText(zh, "Stream %1 expects a %2:// URL.", "第 %1 路需要使用 %2:// 地址。")
                .arg(row + 1)
                .arg(protocol.toLower());
        });
        return;
    case Outcome::NoTarget:
        showStyledWarning(this, chinese, title, [](bool zh) {
            return uiText(zh, "Please fill output file path or stream URL, and select at least one output target.",
                          "请填写输出文件路径或推流地址，并至少勾选一个输出目标。");
        });
        return;
    case Outcome::SizeUnavailable:
        showStyledWarning(this, chinese, title, [](bool zh) {
            return uiText(zh, "The selected resolution is not available in this product edition.",
                          "当前产品版本不支持所选分辨率。");
        });
        return;
    case Outcome::HevcToRtmp:
        showStyledWarning(this, chinese, title, [](bool zh) {
            return uiText(zh,
                          "8K output uses HEVC. Standard RTMP services accept H.264 only.\nUse a HEVC-capable SRT "
                          "destination or record to MP4/MKV.",
                          "8K 输出使用 HEVC。标准 RTMP 服务仅接收 H.264。\n请使用支持 HEVC 的 SRT 目标，或录制为 MP4/MKV。");
        });
        return;
    case Outcome::Started:
    case Outcome::StartFailed:
        break;
    }
    // setOutputActive is called for both Started and StartFailed, so a failed start leaves the
    // panel inactive.
    const bool ok = result.outcome == Outcome::Started;
    outputSettings->setOutputActive(ok);
    // A nonzero error means the recording folder could not be used. It is reported in both
    // outcomes: after a start the output streams without recording, and after a failure it is the
    // reason the output did not start.
    const bool folderFailed = result.folderFailure.error != 0;
    const MediaFailure folderFailure = result.folderFailure;
    if (ok) {
        // The recording path and the pipeline's file list are kept for checkInputOutputConflict,
        // so a channel cannot pick up a file while it is being written.
        activeRecordingPath = result.recordingPath;
        activeRecordingFiles = framePipeline->recordingFiles();
        if (folderFailed)
            showFailureNotice([folderFailure](bool zh) {
                return failureMessage(folderFailure, zh)
                       + uiText(zh, ". The output streams without recording.", "。输出只推流，不录制。");
            });
        return;
    }
    if (folderFailed) {
        showStyledWarning(this, chinese, title, [folderFailure](bool zh) {
            return failureMessage(folderFailure, zh) + uiText(zh, ". The output did not start.", "。输出未启动。");
        });
        return;
    }
    // When result.over4096 is set, the hardware encoder paragraph goes first; the general
    // start-failure text always follows.
    showStyledWarning(this, chinese, title, [over4096 = result.over4096](bool zh) {
        QString text;
        if (over4096)
            text = uiText(zh,
                          "The selected 8K hardware HEVC encoder is unavailable. Update the GPU driver or choose a "
                          "supported GPU.\n\n",
                          "所选的8K硬件HEVC编码器不可用，请更新显卡驱动或使用支持8K编码的显卡。\n\n");
        // uiText takes the English text first, then the Chinese.
        return text + uiText(zh, kStartFailedEn, kStartFailedZh);
    });
}

// The stop runs asynchronously. The panel shows stopping from here, and the recording state is
// only cleared in onProgramOutputStopped. The still pump is stopped before the outputs.
void MainWindow::stopOutput()
{
    if (!framePipeline || !outputSettings)
        return;
    programDirector->stopStillPump();
    outputSettings->setStopping(true);
    framePipeline->stopOutputsAsync();
}

// With the recording path and file list cleared, checkInputOutputConflict no longer refuses those
// files as being recorded.
void MainWindow::onProgramOutputStopped()
{
    activeRecordingPath.clear();
    activeRecordingFiles.reset();
    if (outputSettings)
        outputSettings->setOutputActive(false);
}

// The output ended without a stop request. The panel is set to stopping, and the director is told
// the output ended, as after a stop.
void MainWindow::onProgramOutputTransportFailed(const QString& reason)
{
    if (outputSettings)
        outputSettings->setStopping(true);
    programDirector->onOutputEnded();
    // URL secrets are stripped from the reason before it is logged.
    const QString safeReason = withoutUrlSecrets(reason);
    qWarning() << "programOutputTransportFailed:" << safeReason;
    // The show stopped without the operator asking: say why.
    showFailureNotice([reason](bool zh) { return outputStoppedNotice(reason, zh); });
}

void MainWindow::onProgramRecordingFailed(const RecordingFailure& failure)
{
    qWarning() << "programRecordingFailed:" << failure.path << failure.detail;
    // When the recording failure also ended the output, it is handled like a transport failure.
    // Otherwise the streams go on and only the panel's recording state is marked stopped.
    if (failure.outputEnded) {
        // The pipeline stops the output: nothing else was being output.
        if (outputSettings)
            outputSettings->setStopping(true);
        programDirector->onOutputEnded();
    }
    if (outputSettings)
        outputSettings->setRecordingStopped();
    showFailureNotice([failure](bool zh) { return recordingStoppedNotice(failure, zh); });
}

void MainWindow::onProgramStreamStatusChanged(int index, const QString& status, const MediaFailure& problem)
{
    if (outputSettings)
        outputSettings->setStreamStatus(index, status, problem);
}

// Returns true when the source would read something the output writes or is set to write, and
// fills error in the current UI language when a pointer is given. An empty source, no panel or an
// invalid URL returns false.
bool MainWindow::checkInputOutputConflict(const QString& source, OutputSettingsWidget* settings, QString* error) const
{
    if (!settings || source.isEmpty())
        return false;
    // Device sources are parsed strictly as given. Any other source goes through fromUserInput,
    // which turns an absolute local path into a file URL.
    const bool deviceScheme = source.startsWith(QLatin1String("dshow://"), Qt::CaseInsensitive)
        || source.startsWith(QLatin1String("desktop://"), Qt::CaseInsensitive)
        || source.startsWith(QLatin1String("wgc://"), Qt::CaseInsensitive);
    const QUrl url = deviceScheme ? QUrl(source, QUrl::StrictMode) : QUrl::fromUserInput(source);
    if (!url.isValid())
        return false;
    // Only a local file gets a normalized path. Every URL gets a normalized key, so a file is
    // compared by path and a network address by its key.
    const QString inputPath = url.isLocalFile() ? normalizeLocalPathForCompare(url.toLocalFile()) : QString();
    const QString inputKey = normalizeUrlForCompare(url);
    const bool chinese = uiLanguage == kChinese;
    // fail always returns true and writes the error only when a pointer was given.
    auto fail = [error, chinese](const char* english, const char* chineseText) {
        if (error)
            *error = uiText(chinese, english, chineseText);
        return true;
    };

    // The files being written right now carry the start time in their
    // names (each segment its own), so the configured path alone does not
    // catch them.
    if (!inputPath.isEmpty()) {
        // The list holds the configured path of the running recording first, then the files the
        // pipeline reports it is writing.
        QStringList written = activeRecordingFiles ? activeRecordingFiles->paths() : QStringList();
        if (!activeRecordingPath.isEmpty())
            written.prepend(activeRecordingPath);
        if (isRecordingFile(url.toLocalFile(), written))
            return fail("The source cannot be the file being recorded.", "输入源不能与当前录制的输出文件相同。");
    }

    // The configured recording target is checked whether or not an output is running. A local
    // target is compared by path and any other by its normalized URL.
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
    // Only checked rows with a non-empty URL count. The first matching row decides, and file
    // destinations get their own message.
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
    // No match: no conflict, and error is left untouched.
    return false;
}
