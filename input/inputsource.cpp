/*
 * Sorts a source string into its form and works out the FFmpeg options each form opens with.
 * inputSourceForm tests the scheme, then the camera spec, then "://". openStringOf and
 * audioSourceOf split off the separate microphone item, and cameraDeviceSpecOf combines them with
 * parseDshowUrl and buildDshowDeviceSpec. The three-argument applyNetworkInputOptions looks up the
 * proxies in effect and hands them to the four-argument one, which sets the options.
 */
#include "input/inputsource.h"

#include "base/secrettext.h"
#include "net/networkproxysettings.h"
#include "net/streamurl.h"

#include <QDebug>
#include <QUrl>
#include <QUrlQuery>

namespace {

constexpr const char* kNetworkTimeoutUs = "30000000";
constexpr const char* kRtmpBufferSize = "2097152";
const QString kAudioSourceItem = QStringLiteral("audioSource");

// Callers pass an already lowercased string; the first matching prefix returns true, and an empty
// list returns false.
bool startsWithAny(const QString& lower, std::initializer_list<const char*> prefixes)
{
    for (const char* p : prefixes) {
        if (lower.startsWith(QLatin1String(p)))
            return true;
    }
    return false;
}

bool isRtmpFamily(const QString& lower) { return startsWithAny(lower, {"rtmp://", "rtmps://", "rtmpt://"}); }

} // namespace

InputSourceForm inputSourceForm(const QString& source)
{
    const QString scheme = QUrl(source, QUrl::TolerantMode).scheme().toLower();
    if (scheme == QLatin1String("desktop"))
        return InputSourceForm::Monitor;
    if (scheme == QLatin1String("wgc"))
        return InputSourceForm::Window;
    if (!cameraDeviceSpecOf(source).isEmpty())
        return InputSourceForm::Camera;
    if (source.contains(QLatin1String("://")))
        return InputSourceForm::NetworkUrl;
    return InputSourceForm::LocalFile;
}

QString audioSourceOf(const QString& source)
{
    const QUrl url(source, QUrl::TolerantMode);
    if (!url.isValid())
        return {};
    const QString value = QUrlQuery(url.query()).queryItemValue(kAudioSourceItem);
    // queryItemValue returns its pretty-decoded form, so the value is percent-decoded once more
    // before trimming.
    return QUrl::fromPercentEncoding(value.toUtf8()).trimmed();
}

QString openStringOf(const QString& source)
{
    QUrl url(source, QUrl::TolerantMode);
    // A string without the item is returned as given, not re-encoded.
    if (!url.isValid() || audioSourceOf(source).isEmpty())
        return source;
    QUrlQuery query(url.query());
    query.removeAllQueryItems(kAudioSourceItem);
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

bool parseDshowUrl(const QString& source, QString* video, QString* audio)
{
    // Outputs are cleared first, so they are empty whenever false is returned.
    if (video)
        video->clear();
    if (audio)
        audio->clear();
    const QUrl url(source, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("dshow"), Qt::CaseInsensitive) != 0)
        return false;
    // Fully decoded: the pretty-decoded form keeps "%3A" and "%25" encoded,
    // which would name a different device.
    const QUrlQuery query(url.query());
    const QString v = query.queryItemValue(QStringLiteral("video"), QUrl::FullyDecoded);
    const QString a = query.queryItemValue(QStringLiteral("audio"), QUrl::FullyDecoded);
    if (video)
        *video = v;
    if (audio)
        *audio = a;
    return !v.isEmpty() || !a.isEmpty();
}

QString escapeDshowDeviceName(const QString& name)
{
    // Backslashes first, so the ones put before colons are not doubled again.
    QString out = name;
    // Example: a:b\c becomes a\:b\\c.
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char(':'), QLatin1String("\\:"));
    return out;
}

QByteArray buildDshowDeviceSpec(const QString& video, const QString& audio)
{
    // Whitespace-only names count as absent, but present names go in untrimmed. With neither name
    // the spec is empty.
    const bool hasVideo = !video.trimmed().isEmpty();
    const bool hasAudio = !audio.trimmed().isEmpty();
    QString spec;
    if (hasVideo && hasAudio)
        spec = QStringLiteral("video=%1:audio=%2").arg(escapeDshowDeviceName(video), escapeDshowDeviceName(audio));
    else if (hasVideo)
        spec = QStringLiteral("video=%1").arg(escapeDshowDeviceName(video));
    else if (hasAudio)
        spec = QStringLiteral("audio=%1").arg(escapeDshowDeviceName(audio));
    return spec.toUtf8();
}

QByteArray cameraDeviceSpecOf(const QString& source)
{
    QString video;
    QString audio;
    // A dshow string without a video name is not of the camera form and yields an empty spec.
    if (!parseDshowUrl(openStringOf(source), &video, &audio) || video.isEmpty())
        return {};
    // The separate microphone replaces the camera's own audio, so the spec names only the video
    // device.
    if (!audioSourceOf(source).isEmpty())
        audio.clear();
    return buildDshowDeviceSpec(video, audio);
}

void applyCameraInputOptions(const QString& source, AVDictionary** options)
{
    av_dict_set(options, "rtbufsize",
                audioSourceOf(source).isEmpty() ? kCameraRtbufsize : kCameraWithMicrophoneRtbufsize, 0);
}

InputProxy currentInputProxy(const QString& url)
{
    // Asked only for the kinds of URL that use them: finding a proxy may
    // probe local ports.
    InputProxy proxy;
    // Each proxy is looked up only for the URLs that use it: HTTP for what usesHttpProxy accepts,
    // SOCKS for rtmps and rtsps.
    if (NetworkProxySettings::usesHttpProxy(url))
        proxy.httpProxy = NetworkProxySettings::effectiveHttpProxyUtf8();
    if (startsWithAny(url.toLower(), {"rtmps://", "rtsps://"}))
        proxy.socksUrl = NetworkProxySettings::effectiveSocksUrl();
    return proxy;
}

void applyNetworkInputOptions(const QString& openString, AVDictionary** options, bool viaBridge)
{
    // The same guard as the four-argument overload, so no proxy lookup happens for non-network
    // strings. A bridged input gets an empty InputProxy.
    if (!openString.contains(QLatin1String("://")) || openString.startsWith(QLatin1String("dshow://"), Qt::CaseInsensitive))
        return;
    applyNetworkInputOptions(openString, options, viaBridge, viaBridge ? InputProxy{} : currentInputProxy(openString));
}

void applyNetworkInputOptions(const QString& openString, AVDictionary** options, bool viaBridge,
                              const InputProxy& proxy)
{
    if (!openString.contains(QLatin1String("://")) || openString.startsWith(QLatin1String("dshow://"), Qt::CaseInsensitive))
        return;
    const QString lower = openString.toLower();
    const bool rtsp = startsWithAny(lower, {"rtsp://", "rtsps://"});
    // Every network input gets the read/write timeout.
    av_dict_set(options, "rw_timeout", kNetworkTimeoutUs, 0);
    // FFmpeg 5.1 dropped RTSP's "stimeout"; its socket timeout is "timeout".
    // Other protocols give "timeout" other meanings (listen mode on RTMP), so
    // it is set for RTSP only.
    if (rtsp)
        av_dict_set(options, "timeout", kNetworkTimeoutUs, 0);
    // Proxy options apply only to direct opens; a bridged input connects through the bridge.
    if (!viaBridge) {
        if (NetworkProxySettings::usesHttpProxy(openString) && !proxy.httpProxy.isEmpty()) {
            secrettext::remember(proxy.httpProxy);
            av_dict_set(options, "http_proxy", proxy.httpProxy.constData(), 0);
            // The proxy is logged with its credentials redacted.
            qInfo() << "FFmpegVideoDecoder: http_proxy for HTTP(S) input" << streamurl::redactCredentials(proxy.httpProxy);
        }
        // FFmpeg has no SOCKS option for these: they normally cross the proxy
        // through the local relay, so reaching here means that failed.
        if (startsWithAny(lower, {"rtmps://", "rtsps://"}) && !proxy.socksUrl.isEmpty())
            qWarning() << "FFmpegVideoDecoder: SOCKS relay unavailable; the TLS input connects directly, not through the proxy";
    }
    if (isRtmpFamily(lower)) {
        av_dict_set(options, "rtmp_live", "live", 0);
        av_dict_set(options, "buffer_size", kRtmpBufferSize, 0);
    }
    // TCP transport is forced for RTSP and for every bridged input, whatever its scheme.
    if (viaBridge || rtsp)
        av_dict_set(options, "rtsp_transport", "tcp", 0);
}

void applyProbeOptions(const QString& openString, AVDictionary** options)
{
    const QString lower = openString.toLower();
    // Only dshow and the RTMP family get their own probe options; any other string adds nothing.
    if (lower.startsWith(QLatin1String("dshow://"))) {
        av_dict_set(options, "analyzeduration", "2000000", 0);
        av_dict_set(options, "probesize", "2000000", 0);
    } else if (isRtmpFamily(lower)) {
        av_dict_set(options, "analyzeduration", "10000000", 0);
        av_dict_set(options, "probesize", "8000000", 0);
    }
}

bool isLiveSourceUrl(const QString& source, const AVFormatContext* input)
{
    const QString lower = source.toLower();
    // These schemes are live by prefix alone. Any other URL is live only when its opened input
    // reports a duration below 1. A null input, or a string without "://", is not live.
    if (startsWithAny(lower, {"dshow://", "rtmp://", "rtmps://", "rtmpt://", "rtsp://", "rtsps://", "rtp:", "udp:", "srtp:"}))
        return true;
    return lower.contains(QLatin1String("://")) && input && input->duration < 1;
}

AVPixelFormat selectHwPixelFormat(AVCodecContext* context, const AVPixelFormat* offered)
{
    if (!offered)
        return AV_PIX_FMT_NONE;
    // Without a wanted format behind opaque, the decoder's first offer is taken. The scan stops at
    // the AV_PIX_FMT_NONE terminator.
    if (!context || !context->opaque)
        return offered[0];
    const AVPixelFormat wanted = *static_cast<const AVPixelFormat*>(context->opaque);
    for (const AVPixelFormat* p = offered; *p != AV_PIX_FMT_NONE; ++p) {
        if (*p == wanted)
            return wanted;
    }
    return offered[0];
}


MediaFailure deviceOpenFailure(const QString& source, int error, const QString& step)
{
    // NotFound becomes NoSuchDevice and NoPermission is kept. Every other reason, including
    // unknown ones, becomes DeviceUnavailable.
    MediaFailure failure{MediaTask::OpenSource, source, error, failureReasonFor(error), step};
    // A device is not a file: "no such file" means no such device, and a
    // device that exists but will not open is mostly one held elsewhere.
    if (failure.reason == FailureReason::NotFound)
        failure.reason = FailureReason::NoSuchDevice;
    else if (failure.reason != FailureReason::NoPermission)
        failure.reason = FailureReason::DeviceUnavailable;
    return failure;
}
