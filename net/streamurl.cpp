#include "net/streamurl.h"

#include "base/secrettext.h"

#include <QDebug>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace streamurl {

namespace {

template <std::size_t N>
bool startsWithAny(const QByteArray& lower, const char* const (&prefixes)[N])
{
    return std::any_of(std::begin(prefixes), std::end(prefixes), [&lower](const char* p) { return lower.startsWith(p); });
}

template <std::size_t N>
bool isOneOf(const QByteArray& key, const char* const (&names)[N])
{
    return std::any_of(std::begin(names), std::end(names), [&key](const char* n) { return key == n; });
}

// The names a RIST address's query gives its key size by: librist's own,
// and FFmpeg's option, which the program reads from the query as well.
constexpr const char* kRistKeySizeNames[] = {"aes-type", "encryption"};

// A key size as a whole decimal number, or -1.
int ristKeySize(const QByteArray& value)
{
    const bool digits = !value.isEmpty() && value.size() <= 9
                        && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? value.toInt() : -1;
}

// What a RIST address's query says of its encryption. librist takes a
// value as written, without percent decoding, and a name given twice by
// its last value; the names are read in any case, as the secrets are.
struct RistQuery {
    QByteArray secret;
    QByteArray keySizeItem; // as written, "aes-type=128"
    QByteArray keySize;
};

RistQuery readRistQuery(const QByteArray& url)
{
    RistQuery read;
    const int query = url.indexOf('?');
    if (query < 0)
        return read;
    for (const QByteArray& pair : url.mid(query + 1).split('&')) {
        const int eq = pair.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = pair.left(eq).toLower();
        if (key == "secret") {
            read.secret = pair.mid(eq + 1);
        } else if (isOneOf(key, kRistKeySizeNames)) {
            read.keySizeItem = pair;
            read.keySize = pair.mid(eq + 1);
        }
    }
    return read;
}

} // namespace

QString cleanAddress(const QString& typed)
{
    const auto shows = [](char32_t c) { return QChar::category(c) != QChar::Other_Format && !QChar::isSpace(c); };
    QList<uint> text = typed.toUcs4();
    const auto first = std::find_if(text.cbegin(), text.cend(), shows);
    const auto last = std::find_if(text.crbegin(), text.crend(), shows).base();
    text = first < last ? QList<uint>(first, last) : QList<uint>();
    static const QRegularExpression withScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    QString address = QString::fromUcs4(reinterpret_cast<const char32_t*>(text.constData()), text.size());
    const QRegularExpressionMatch scheme = withScheme.match(address);
    if (!scheme.hasMatch())
        return address;
    text.removeIf([](char32_t c) { return QChar::category(c) == QChar::Other_Format; });
    address = QString::fromUcs4(reinterpret_cast<const char32_t*>(text.constData()), text.size());
    return address.replace(0, scheme.capturedLength(), scheme.captured().toLower());
}

bool isNetworkOutputUrl(const QByteArray& url)
{
    static const char* const schemes[] = {"rtmp://", "rtmps://", "rtmpt://", "rtmpe://", "http://", "https://",
                                          "udp://",  "rtp://",   "srt://",   "rist://",  "tcp://"};
    return startsWithAny(url.trimmed().toLower(), schemes);
}

bool isRtmpUrl(const QByteArray& text)
{
    const QByteArray lower = text.toLower();
    return lower.contains("rtmp://") || lower.contains("rtmps://") || lower.contains("rtmpt://")
           || lower.contains("rtmpe://");
}

bool carriesFlv(const QByteArray& url, const QByteArray& muxer)
{
    static const char* const rtmpSchemes[] = {"rtmp://", "rtmps://", "rtmpt://", "rtmpe://"};
    return muxer.trimmed().toLower() == "flv" || startsWithAny(url.trimmed().toLower(), rtmpSchemes);
}

QByteArray redactCredentials(const QByteArray& url, const QByteArray& mask)
{
    return secrettext::cutUserInfo(url, mask);
}

QByteArray upgradeIngestToRtmps(const QByteArray& url)
{
    static const QString ingestHost = QStringLiteral("rtmp.youtube.com");
    const QByteArray trimmed = url.trimmed();
    if (!trimmed.toLower().startsWith("rtmp://"))
        return url;
    QUrl parsed = QUrl::fromEncoded(trimmed);
    const QString host = parsed.host().toLower();
    if (!parsed.isValid() || (host != ingestHost && !host.endsWith(QLatin1Char('.') + ingestHost)))
        return url;
    parsed.setHost(host.left(host.size() - ingestHost.size()) + QStringLiteral("rtmps.youtube.com"));
    parsed.setScheme(QStringLiteral("rtmps"));
    if (parsed.port() < 0 || parsed.port() == 1935)
        parsed.setPort(443);
    const QByteArray result = parsed.toEncoded(QUrl::FullyEncoded);
    qInfo() << "FfmpegEncoderSink: YouTube RTMP -> RTMPS for reachability:" << redactUrl(result);
    return result;
}

QByteArray takeSecretsAsOptions(const QByteArray& url, ProtocolOptions& secrets)
{
    static const char* const srtSecrets[] = {"passphrase", "streamid"};
    static const char* const ristSecrets[] = {"secret"};
    const QByteArray lower = url.trimmed().toLower();
    const bool srt = lower.startsWith("srt://");
    if (!srt && !lower.startsWith("rist://"))
        return url;
    const int query = url.indexOf('?');
    if (query < 0)
        return url;
    QByteArray kept;
    for (const QByteArray& pair : url.mid(query + 1).split('&')) {
        const int eq = pair.indexOf('=');
        const QByteArray key = (eq < 0 ? pair : pair.left(eq)).toLower();
        const bool secret = srt ? isOneOf(key, srtSecrets) : isOneOf(key, ristSecrets);
        if (secret && eq > 0) {
            secrets.append({key, pair.mid(eq + 1)});
            continue;
        }
        if (!srt && isOneOf(key, kRistKeySizeNames) && eq > 0) {
            const QByteArray value = pair.mid(eq + 1);
            const int size = ristKeySize(value);
            secrets.append({QByteArrayLiteral("encryption"), size < 0 ? value : QByteArray::number(size)});
            continue;
        }
        if (!pair.isEmpty())
            kept += (kept.isEmpty() ? "" : "&") + pair;
    }
    return kept.isEmpty() ? url.left(query) : url.left(query + 1) + kept;
}

namespace {

constexpr const char* kCheckedSchemes[] = {"rtmp", "rtmps", "rtmpt", "rtmpe", "rtmpts", "rtsp", "rtsps", "http",
                                           "https", "udp", "rtp", "srt", "rist", "tcp"};

// The host and port of `text`, a URL of `scheme` whose authority starts at
// `from` and whose user information, if it has any, ends at `at` ("@"), or
// at the last "@" of the authority when `at` is negative.
AddressProblem checkHostPort(const QByteArray& text, const QByteArray& scheme, int from, int at, UrlEnd end,
                             QByteArray& badPort)
{
    // FFmpeg gives these no default port.
    static const char* const portNeeded[] = {"udp", "rtp", "srt", "rist", "tcp"};
    static const char* const boundLocally[] = {"udp", "rtp", "rist"};

    if (at >= from)
        from = at + 1;
    int authorityEnd = from;
    while (authorityEnd < text.size() && !std::strchr("/?#", text.at(authorityEnd)))
        ++authorityEnd;
    QByteArray hostPort = text.mid(from, authorityEnd - from);
    if (const int last = hostPort.lastIndexOf('@'); last >= 0)
        hostPort = hostPort.mid(last + 1);

    QByteArray host = hostPort;
    QByteArray port;
    bool hasPort = false;
    if (hostPort.startsWith('[')) {
        const int close = hostPort.indexOf(']');
        host = close < 0 ? hostPort.mid(1) : hostPort.mid(1, close - 1);
        const QByteArray rest = close < 0 ? QByteArray() : hostPort.mid(close + 1);
        hasPort = rest.startsWith(':');
        port = rest.mid(1);
        if (!rest.isEmpty() && !hasPort) {
            badPort = rest;
            return AddressProblem::PortNotNumber;
        }
    } else if (const int colon = hostPort.indexOf(':'); colon >= 0) {
        host = hostPort.left(colon);
        port = hostPort.mid(colon + 1);
        hasPort = true;
    }

    // An empty port after the colon is no port at all, as FFmpeg reads it.
    if (hasPort && !port.isEmpty()) {
        badPort = port;
        const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits)
            return AddressProblem::PortNotNumber;
        QByteArray significant = port;
        while (significant.size() > 1 && significant.startsWith('0'))
            significant.remove(0, 1);
        if (significant.size() > 5 || significant.toInt() < 1 || significant.toInt() > 65535)
            return AddressProblem::PortOutOfRange;
        badPort.clear();
    } else if (isOneOf(scheme, portNeeded)) {
        return AddressProblem::NoPort;
    }

    if (host.isEmpty()) {
        static const char* const listenItems[] = {"listen", "listen=1", "listen=2", "mode=listener"};
        const int query = text.indexOf('?', authorityEnd);
        const QList<QByteArray> items = query < 0 ? QList<QByteArray>() : text.mid(query + 1).toLower().split('&');
        const bool asksToListen = std::any_of(items.cbegin(), items.cend(),
                                              [](const QByteArray& item) { return isOneOf(item, listenItems); });
        const bool bindsLocally = end == UrlEnd::Receiving && isOneOf(scheme, boundLocally);
        if (!asksToListen && !bindsLocally)
            return AddressProblem::NoHost;
    }
    return AddressProblem::None;
}

// Receivers decrypt AES-128 and AES-256 only; a secret without a key size
// leaves the stream unencrypted, which a receiver expecting it takes in
// all the same (librist 0.2.7): both would seem to work while they do not.
AddressCheck checkRistEncryption(const QByteArray& text)
{
    const RistQuery read = readRistQuery(text);
    const int size = read.keySizeItem.isEmpty() ? 0 : ristKeySize(read.keySize);
    if (size != 0 && size != 128 && size != 256)
        return {AddressProblem::RistKeySizeNotSupported, {}, read.keySizeItem};
    if (size != 0 && read.secret.isEmpty())
        return {AddressProblem::RistKeySizeWithoutSecret, {}, read.keySizeItem};
    if (size == 0 && !read.secret.isEmpty())
        return {AddressProblem::RistSecretWithoutKeySize, {}, read.keySizeItem};
    return {};
}

} // namespace

QByteArray escapeAtInUserInfo(const QByteArray& url)
{
    const qsizetype separator = url.indexOf("://");
    if (separator <= 0)
        return url;
    const qsizetype from = separator + 3;
    qsizetype authorityEnd = from;
    while (authorityEnd < url.size() && !std::strchr("/?#", url.at(authorityEnd)))
        ++authorityEnd;
    const qsizetype at = url.lastIndexOf('@', authorityEnd - 1);
    if (at <= from)
        return url;
    QByteArray userInfo = url.mid(from, at - from);
    if (!userInfo.contains('@'))
        return url;
    return url.left(from) + userInfo.replace("@", "%40") + url.mid(at);
}

QString escapeAtInUserInfo(const QString& url)
{
    return QString::fromUtf8(escapeAtInUserInfo(url.toUtf8()));
}

AddressCheck checkAddress(const QByteArray& url, UrlEnd end)
{
    const QByteArray text = url.trimmed();
    const int sep = text.indexOf("://");
    if (sep <= 0) {
        // "rtmp:host/live/key" or "srt:/host:9000" names a network scheme
        // without its "//": FFmpeg takes no host from it, and an output
        // would be left out after it started.
        const int colon = text.indexOf(':');
        if (colon > 0 && isOneOf(text.left(colon).toLower(), kCheckedSchemes))
            return {AddressProblem::Malformed, {}, {}};
        return {};
    }
    const QByteArray scheme = text.left(sep).toLower();
    if (!isOneOf(scheme, kCheckedSchemes))
        return {};

    // The host follows the user information as the log's cut reads it, so
    // a password typed with "/", "?" or "#" in it never reads as the port.
    // An "@" in a query or key may end no user information at all: the
    // address is refused only when neither reading can work.
    const int from = sep + 3;
    const int at = int(secrettext::userInfoEnd(text, from));
    AddressCheck check;
    check.problem = checkHostPort(text, scheme, from, at, end, check.port);
    if (check.problem != AddressProblem::None && at >= 0) {
        QByteArray plainPort;
        if (checkHostPort(text, scheme, from, -1, end, plainPort) == AddressProblem::None)
            check = {};
    }
    if (check.problem != AddressProblem::None)
        return check;
    if (!QUrl(QString::fromUtf8(escapeAtInUserInfo(text)), QUrl::TolerantMode).isValid())
        return {AddressProblem::Malformed, {}, {}};
    if (scheme == "rist")
        return checkRistEncryption(text);
    return {};
}

} // namespace streamurl
