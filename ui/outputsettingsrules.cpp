/*
 * Turns plain output-panel state into what the panel shows: status colours and texts, tool tips,
 * the gain label, restored list indices, the 8K encoder decision and the Start/Stop button's look.
 * Each function reads only its arguments plus the theme and translation helpers, so the panel can
 * call them whenever a state changes and apply the result to its controls.
 */
#include "ui/outputsettingsrules.h"

#include "engine/outputsizepolicy.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"
#include "ui/failuremessage.h"

namespace outputrules {

using uitranslation::uiText;

namespace {

// The start and the stop button differ only in their colours.
QString startStopStyleSheet(const char* background, const char* text, const char* border, const char* hover,
                            const char* disabledBackground, const char* disabledText, const char* disabledBorder)
{
    // %1 to %7 take the arguments in order: normal background, text, border and hover background,
    // then the disabled background, text and border.
    return QStringLiteral("QPushButton { background:%1;color:%2;border:1px solid %3;border-radius:4px;"
                          "padding:5px 12px;font-weight:600; }QPushButton:hover { background:%4; }"
                          "QPushButton:disabled { background:%5;color:%6;border-color:%7; }")
        .arg(QLatin1String(background), QLatin1String(text), QLatin1String(border), QLatin1String(hover),
             QLatin1String(disabledBackground), QLatin1String(disabledText), QLatin1String(disabledBorder));
}

// Frame rates at or above 59 count as 60 fps, so a stored 59.94 restores as 60 fps and a stored 50
// as 30 fps.
constexpr double kSixtyFpsThreshold = 59.0;
// The recommendation for 1920x1080 at 30 fps: a stored bitrate equal to it
// was most likely written while following.
constexpr int kDefaultRecommendationKbps = 7500;

} // namespace

// Words not listed here, such as "connecting", "stopped" and "idle", get the muted colour.
QString statusColor(const QString& word)
{
    if (word == QLatin1String("online"))
        return QLatin1String(uitheme::kStatusOnline);
    if (word == QLatin1String("congested"))
        return QLatin1String(uitheme::kStatusCongested);
    if (word == QLatin1String("reconnecting"))
        return QLatin1String(uitheme::kGoldBright);
    return QLatin1String(uitheme::kTextMuted);
}

// Any word not matched, "idle" among them, reads as Idle.
QString statusText(const QString& word, bool chinese)
{
    if (word == QLatin1String("online"))
        return uiText(chinese, "Online", "在线");
    if (word == QLatin1String("connecting"))
        return uiText(chinese, "Connecting", "连接中");
    if (word == QLatin1String("reconnecting"))
        return uiText(chinese, "Retrying", "重连中");
    if (word == QLatin1String("congested"))
        return uiText(chinese, "Congested", "拥塞");
    if (word == QLatin1String("stopped"))
        return uiText(chinese, "Stopped", "已停止");
    return uiText(chinese, "Idle", "空闲");
}

QString statusToolTip(int destinationNumber, const MediaFailure& problem, bool chinese)
{
    const QString base = uiText(chinese, "Stream destination %1 status", "推流地址 %1 状态").arg(destinationNumber);
    // An error of 0 means no problem, so the tip keeps to its first line.
    if (problem.error == 0)
        return base;
    return base + QLatin1Char('\n') + failureMessage(problem, chinese);
}

QString protocolToolTip(const QString& protocol, bool chinese)
{
    // Upper-casing makes the match ignore case, so "rtmp" gets the same tip as "RTMP". HTTP and
    // any unknown protocol take the last tip.
    const QString p = protocol.toUpper();
    if (p == QLatin1String("RTMP") || p == QLatin1String("RTMPS") || p == QLatin1String("TCP"))
        return uiText(chinese, "Manual SOCKS5 proxy is supported for this protocol.",
                      "此协议支持手动 SOCKS5 代理。");
    if (p == QLatin1String("SRT") || p == QLatin1String("RIST") || p == QLatin1String("UDP")
        || p == QLatin1String("RTP"))
        return uiText(chinese,
                      "For proxy routing, enable TUN mode in v2rayN; manual SOCKS5 TCP relay does "
                      "not carry this protocol.",
                      "如需代理转发，请开启 v2rayN 的 TUN 模式；手动 SOCKS5 TCP 转发不承载此协议。");
    return uiText(chinese, "Uses the configured HTTP proxy when supported by FFmpeg.",
                  "FFmpeg 支持时使用已配置的 HTTP 代理。");
}

QString urlPlaceholder(const QString& protocol, int destinationNumber, bool chinese)
{
    return uiText(chinese, "%1 URL %2", "%1 地址 %2").arg(protocol).arg(destinationNumber);
}

QString gainText(int percent)
{
    // Shows two decimals of percent/100: 137 gives "1.37x" and 25 gives "0.25x".
    return QStringLiteral("%1x").arg(percent / 100.0, 0, 'f', 2);
}

// A stored follow flag wins. Without one, following is on when no bitrate was stored or when the
// stored bitrate equals the 7500 kbps recommendation. A stored 7500 therefore follows, while a
// stored 8000 keeps the operator's value.
bool bitrateFollowsFromStore(bool bitrateStored, int bitrateKbps, bool followStored, bool follow)
{
    if (followStored)
        return follow;
    return !bitrateStored || bitrateKbps == kDefaultRecommendationKbps;
}

int fpsIndexForStored(double fps)
{
    return fps >= kSixtyFpsThreshold ? 1 : 0;
}

// With count 3, a stored 2 stays 2, while a stored 3 or -1 gives the fallback.
int listIndexOrDefault(int stored, int count, int fallback)
{
    return stored >= 0 && stored < count ? stored : fallback;
}

// Only the 8K case forces anything. At 7680x4320 and 60 fps, hardware encoding and the Performance
// preset are forced and both lists are disabled. At 30 fps the encoder is forced and locked, but
// the preset stays free while no output runs. Below 8K both lists depend only on outputActive, and
// the tool tips stay empty, so applying the decision clears any earlier 8K tip.
EightKDecision eightKRule(QSize effectiveSize, double fps, bool outputActive, bool chinese)
{
    EightKDecision d;
    d.eightK = recommendEncodingSettings(effectiveSize, fps).over4096;
    const bool sixty = fps >= kSixtyFpsThreshold;
    if (d.eightK) {
        d.forceHardwareEncoder = true;
        d.forcePerformancePreset = sixty;
        d.encoderEnabled = false;
        d.encoderToolTip = uiText(chinese, "8K requires hardware HEVC encoding", "8K必须使用硬件HEVC编码");
        if (sixty) {
            d.presetEnabled = false;
            d.presetToolTip = uiText(chinese, "8K60 uses the Performance preset to maintain real-time output",
                                     "8K60使用性能预设以保证实时输出");
        } else {
            d.presetEnabled = !outputActive;
        }
    } else {
        d.encoderEnabled = !outputActive;
        d.presetEnabled = !outputActive;
    }
    return d;
}

// The text has three states, and Stopping takes precedence. The tool tip and colours depend on
// outputActive alone, so a run that is stopping keeps the stop colours.
StartStopLook startStopLook(bool outputActive, bool stopping, bool chinese)
{
    using namespace uitheme;
    StartStopLook look;
    if (stopping)
        look.text = uiText(chinese, "Stopping...", "正在停止...");
    else if (outputActive)
        look.text = uiText(chinese, "Stop Output", "停止输出");
    else
        look.text = uiText(chinese, "Start Output", "开始输出");

    if (outputActive) {
        look.toolTip = uiText(chinese, "Stop writing and close file/stream output", "结束写入并关闭文件与推流连接");
        look.styleSheet = startStopStyleSheet(kStopBg, kStopText, kStopBorder, kStopHover, kStopDisabledBg,
                                              kStopDisabledText, kStopDisabledBorder);
    } else {
        look.toolTip = uiText(chinese, "Write program output to file and/or stream", "将节目输出写入文件和/或推流");
        look.styleSheet = startStopStyleSheet(kStartBg, kStartText, kStartBorder, kStartHover, kStartDisabledBg,
                                              kStartDisabledText, kStartDisabledBorder);
    }
    return look;
}

} // namespace outputrules
