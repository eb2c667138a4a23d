#include "base/secrettext.h"

#include <QList>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace secrettext {

namespace {

constexpr qsizetype kShortestRemembered = 4;
constexpr std::size_t kMostRemembered = 128;

// Schemes written with "//", recognised even when the colon is missing.
constexpr const char* kKnownSchemes[] = {"http", "https", "srt",  "rist", "udp",  "rtp",    "tcp",    "rtsp",
                                         "rtsps", "mms",  "mmsh", "mmst", "tls",  "ftp",    "sftp",   "socks5",
                                         "socks5h"};
// A query item is secret when its name holds one of these.
constexpr const char* kSecretNameParts[] = {"pass", "pwd", "secret", "key", "token", "streamid", "auth", "sig", "cred",
                                            "jwt"};

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isSeparator(char c) { return c == '/' || c == '\\'; }
bool isSchemeChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

template <std::size_t N>
bool isOneOf(const QByteArray& name, const char* const (&names)[N])
{
    return std::any_of(std::begin(names), std::end(names), [&name](const char* n) { return name == n; });
}

// Schemes whose stream key is the last part of the path: every RTMP
// flavour (and a misspelt one), and HTTP ingest.
bool keyInPath(const QByteArray& scheme)
{
    return scheme.startsWith("rtmp") || scheme == "http" || scheme == "https";
}

bool isSecretName(const QByteArray& name)
{
    if (name == "user" || name == "username")
        return true;
    return std::any_of(std::begin(kSecretNameParts), std::end(kSecretNameParts),
                       [&name](const char* part) { return name.contains(part); });
}

// The length in bytes of the character at `i` when it shows nothing: a
// blank, or a format character such as a zero-width space or a byte-order
// mark pasted along with an address; 0 for any other.
qsizetype invisibleAt(const QByteArray& text, qsizetype i)
{
    const auto lead = static_cast<unsigned char>(text.at(i));
    if (lead < 0x80)
        return isBlank(text.at(i)) ? 1 : 0;
    // Decoded by hand: QString::fromUtf8 drops a byte-order mark.
    const qsizetype length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + length > text.size())
        return 0;
    char32_t c = lead & (0x7F >> length);
    for (qsizetype k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text.at(i + k)) & 0x3F);
    return QChar::category(c) == QChar::Other_Format || QChar::isSpace(c) ? length : 0;
}

struct Span {
    qsizetype begin = 0;
    qsizetype end = 0;
};

struct Scheme {
    QByteArray name;      // lower case; empty when the text has none
    qsizetype after = 0;  // the first character after the colon and the slashes
};

// "scheme:" at the start, after blanks, written loosely: blanks before the
// colon, any number of slashes or backslashes after it, and for a known
// scheme the colon itself may be missing ("rtmp//host"). One letter before
// a colon is a drive ("C:\Videos"), not a scheme.
Scheme findScheme(const QByteArray& text)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && invisibleAt(text, i) > 0)
        i += invisibleAt(text, i);
    const qsizetype start = i;
    if (i >= n || !std::isalpha(static_cast<unsigned char>(text.at(i))))
        return {};
    while (i < n && isSchemeChar(text.at(i)))
        ++i;
    if (i - start < 2)
        return {};
    const QByteArray name = text.mid(start, i - start).toLower();
    qsizetype j = i;
    while (j < n && isBlank(text.at(j)))
        ++j;
    if (j < n && text.at(j) == ':')
        ++j;
    else if (!((keyInPath(name) || isOneOf(name, kKnownSchemes)) && j < n && isSeparator(text.at(j))))
        return {};
    while (j < n && isSeparator(text.at(j)))
        ++j;
    return {name, j};
}

// What may follow the "@" that ends the user information: a host and port.
bool isHostChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr(".-_~%:[]", c);
}

qsizetype authorityEnd(const QByteArray& text, qsizetype from)
{
    while (from < text.size() && !std::strchr("/\\?#", text.at(from)))
        ++from;
    return from;
}

// The user information of an address whose authority starts at `from`:
// up to the last "@" before the path, query or fragment. A password typed
// with "/", "?" or "#" in it, unescaped, runs on past them to the first
// "@" that a host and port follow.
Span userInfoSpan(const QByteArray& text, qsizetype from)
{
    const qsizetype end = authorityEnd(text, from);
    for (qsizetype i = end - 1; i > from; --i) {
        if (text.at(i) == '@')
            return {from, i};
    }
    for (qsizetype at = text.indexOf('@', end); at > from; at = text.indexOf('@', at + 1)) {
        const auto host = text.cbegin() + at + 1;
        if (std::all_of(host, text.cbegin() + authorityEnd(text, at + 1), isHostChar))
            return {from, at};
    }
    return {};
}

// The stream key of an RTMP-like address whose path (or whatever follows
// the host) starts at `from`.
void appendKeySpan(const QByteArray& text, qsizetype from, QList<Span>& spans)
{
    const qsizetype n = text.size();
    qsizetype pathEnd = from;
    while (pathEnd < n && text.at(pathEnd) != '?' && text.at(pathEnd) != '#')
        ++pathEnd;
    // A blank inside the path, with text after it, is inside the key ("live/
    // secret key") or starts options after it ("live/key live=1"): the key
    // runs from its part of the path to the end.
    qsizetype firstNonBlank = from;
    while (firstNonBlank < pathEnd && isBlank(text.at(firstNonBlank)))
        ++firstNonBlank;
    for (qsizetype i = firstNonBlank; i < pathEnd; ++i) {
        if (!isBlank(text.at(i)) || text.mid(i).trimmed().isEmpty())
            continue;
        qsizetype start = i;
        while (start > firstNonBlank && !isSeparator(text.at(start - 1)))
            --start;
        spans.append({start, n});
        return;
    }
    qsizetype segmentEnd = pathEnd;
    bool trailingSeparator = false;
    while (segmentEnd > from && (isSeparator(text.at(segmentEnd - 1)) || isBlank(text.at(segmentEnd - 1)))) {
        trailingSeparator = trailingSeparator || isSeparator(text.at(segmentEnd - 1));
        --segmentEnd;
    }
    qsizetype separatorBefore = -1;
    qsizetype separators = 0;
    for (qsizetype i = from; i < segmentEnd; ++i) {
        if (isSeparator(text.at(i))) {
            separatorBefore = i;
            ++separators;
        }
    }
    qsizetype segmentStart = separatorBefore + 1;
    if (separatorBefore < 0) {
        segmentStart = from;
        while (segmentStart < segmentEnd && isBlank(text.at(segmentStart)))
            ++segmentStart;
    }
    // "app/" alone names no key; "app/key/" does.
    const bool appOnly = trailingSeparator && separators <= 1 && separatorBefore >= 0;
    if (segmentStart < segmentEnd && !appOnly) {
        spans.append({segmentStart, pathEnd < n ? n : segmentEnd});
        return;
    }
    if (pathEnd + 1 < n)
        spans.append({pathEnd + 1, n});
}

// The values of secret query items, the query starting at `from` ("?").
void appendQuerySpans(const QByteArray& text, qsizetype from, QList<Span>& spans)
{
    const qsizetype n = text.size();
    qsizetype itemStart = from + 1;
    while (itemStart <= n) {
        qsizetype itemEnd = text.indexOf('&', itemStart);
        if (itemEnd < 0)
            itemEnd = n;
        const qsizetype eq = text.indexOf('=', itemStart);
        if (eq >= 0 && eq < itemEnd && eq + 1 < itemEnd
            && isSecretName(text.mid(itemStart, eq - itemStart).trimmed().toLower()))
            spans.append({eq + 1, itemEnd});
        itemStart = itemEnd + 1;
    }
}

// Where the secrets of one address lie, in order and apart.
QList<Span> secretSpans(const QByteArray& text)
{
    QList<Span> spans;
    const Scheme scheme = findScheme(text);
    if (scheme.name.isEmpty())
        return spans;
    const Span user = userInfoSpan(text, scheme.after);
    if (user.end > user.begin)
        spans.append(user);
    const qsizetype host = user.end > user.begin ? user.end + 1 : scheme.after;
    if (keyInPath(scheme.name)) {
        qsizetype hostEnd = host;
        while (hostEnd < text.size() && !std::strchr("/\\?#", text.at(hostEnd)) && !isBlank(text.at(hostEnd)))
            ++hostEnd;
        appendKeySpan(text, hostEnd, spans);
    } else if (const qsizetype query = text.indexOf('?', host); query >= 0) {
        appendQuerySpans(text, query, spans);
    }
    return spans;
}

QByteArray cutSpans(QByteArray text, const QList<Span>& spans)
{
    for (auto it = spans.crbegin(); it != spans.crend(); ++it)
        text.replace(it->begin, it->end - it->begin, QByteArrayLiteral("***"));
    return text;
}

// An address in a line ends at a blank, a quote, or the full-width
// punctuation of a Chinese sentence ("：", "，", "（", "。"): U+3000 to U+303F
// and U+FF00 to U+FF3F, whose UTF-8 starts E3 80 or EF BC.
bool endsAddressInText(const QByteArray& text, qsizetype i)
{
    const char c = text.at(i);
    if (isBlank(c) || std::strchr("\"'<>`", c))
        return true;
    if (i + 1 >= text.size())
        return false;
    const auto lead = static_cast<unsigned char>(c);
    const auto next = static_cast<unsigned char>(text.at(i + 1));
    return (lead == 0xE3 && next == 0x80) || (lead == 0xEF && next == 0xBC);
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Every place `secret` stands whole in `text`: not where it is part of a
// longer word, so a remembered secret never cuts a name like "passphrase"
// that the cut of an address reads later.
void cutWhole(QByteArray& text, const QByteArray& secret)
{
    const bool wordAtStart = isWordChar(secret.front());
    const bool wordAtEnd = isWordChar(secret.back());
    for (qsizetype at = text.indexOf(secret); at >= 0; at = text.indexOf(secret, at)) {
        const qsizetype after = at + secret.size();
        const bool inWord = (wordAtStart && at > 0 && isWordChar(text.at(at - 1)))
                            || (wordAtEnd && after < text.size() && isWordChar(text.at(after)));
        if (inWord) {
            ++at;
            continue;
        }
        text.replace(at, secret.size(), QByteArrayLiteral("***"));
        at += 3;
    }
}

// A request the media library writes into its log at the debug level
// carries its credentials in a header: "Authorization: Basic" and the
// base64 of "user:password", "Bearer" and a token, "Digest" and the user's
// name with the response worked out from the password; the same to a proxy.
// What follows the scheme's name, to the end of the line, is cut.
void cutAuthorizationHeaders(QByteArray& text)
{
    static const QByteArray header = QByteArrayLiteral("authorization");
    const QByteArray lower = text.toLower();
    QList<qsizetype> found;
    for (qsizetype at = lower.indexOf(header); at >= 0; at = lower.indexOf(header, at + header.size()))
        found.prepend(at);
    const auto isLineBlank = [](char c) { return c == ' ' || c == '\t'; };
    for (const qsizetype at : std::as_const(found)) {
        qsizetype i = at + header.size();
        while (i < text.size() && isLineBlank(text.at(i)))
            ++i;
        if (i >= text.size() || text.at(i) != ':')
            continue;
        ++i;
        while (i < text.size() && isLineBlank(text.at(i)))
            ++i;
        qsizetype lineEnd = i;
        while (lineEnd < text.size() && text.at(lineEnd) != '\r' && text.at(lineEnd) != '\n')
            ++lineEnd;
        qsizetype word = i;
        while (word < lineEnd && (isWordChar(text.at(word)) || text.at(word) == '-'))
            ++word;
        qsizetype value = word;
        while (value < lineEnd && isLineBlank(text.at(value)))
            ++value;
        // A lone value is all credential; after a scheme's name, the rest is.
        if (value == word || value >= lineEnd)
            value = i;
        if (value < lineEnd)
            text.replace(value, lineEnd - value, QByteArrayLiteral("***"));
    }
}

// The target of an HTTP request line the library logs ("GET /live/key?token=
// x HTTP/1.1"): its path and query as the library escaped them, after the
// address they came from was remembered in another form. Cut as the path of
// an HTTP address is.
void cutRequestTargets(QByteArray& text)
{
    static const QByteArray methods[] = {"GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "PATCH "};
    static const QByteArray base = QByteArrayLiteral("http://h");
    for (const QByteArray& method : methods) {
        for (qsizetype at = text.indexOf(method); at >= 0; at = text.indexOf(method, at + 1)) {
            const qsizetype target = at + method.size();
            if ((at > 0 && isWordChar(text.at(at - 1))) || target >= text.size() || text.at(target) != '/')
                continue;
            qsizetype end = target;
            while (end < text.size() && !isBlank(text.at(end)))
                ++end;
            QByteArray cut = streamurl::redactUrl(base + text.mid(target, end - target));
            // Read as an address that is not the host's path (an "@" in
            // it): the whole target goes.
            cut = cut.startsWith(base + '/') ? cut.mid(base.size()) : QByteArrayLiteral("/***");
            text.replace(target, end - target, cut);
            at = target;
        }
    }
}

// Guarded by rememberedMutex; newest last.
std::mutex rememberedMutex;
std::deque<QByteArray> remembered;

void rememberOne(const QByteArray& secret)
{
    const QByteArray trimmed = secret.trimmed();
    if (trimmed.size() < kShortestRemembered)
        return;
    std::lock_guard lock(rememberedMutex);
    if (std::find(remembered.begin(), remembered.end(), trimmed) != remembered.end())
        return;
    remembered.push_back(trimmed);
    while (remembered.size() > kMostRemembered)
        remembered.pop_front();
}

} // namespace

qsizetype userInfoEnd(const QByteArray& address, qsizetype from)
{
    const Span user = userInfoSpan(address, from);
    return user.end > user.begin ? user.end : -1;
}

QByteArray cutUserInfo(const QByteArray& address, const QByteArray& mask)
{
    const qsizetype separator = address.indexOf("://");
    const Span user = userInfoSpan(address, separator < 0 ? 0 : separator + 3);
    if (user.end <= user.begin)
        return address;
    QByteArray out = address;
    if (mask.isEmpty())
        return out.remove(user.begin, user.end - user.begin + 1);
    return out.replace(user.begin, user.end - user.begin, mask);
}

QByteArray cutText(const QByteArray& text)
{
    QByteArray out = text;
    std::vector<QByteArray> secrets;
    {
        std::lock_guard lock(rememberedMutex);
        secrets.assign(remembered.cbegin(), remembered.cend());
    }
    // The longest first: a short secret that is part of a longer one (a key
    // alone, and the key with its query) would otherwise leave the rest of
    // the longer one standing.
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const QByteArray& a, const QByteArray& b) { return a.size() > b.size(); });
    for (const QByteArray& secret : secrets)
        cutWhole(out, secret);
    cutAuthorizationHeaders(out);
    cutRequestTargets(out);
    // Each "scheme:/" starts an address that runs to a blank or a quote.
    qsizetype colon = out.indexOf(":/");
    while (colon > 0) {
        qsizetype start = colon;
        while (start > 0 && isSchemeChar(out.at(start - 1)))
            --start;
        while (start < colon && !std::isalpha(static_cast<unsigned char>(out.at(start))))
            ++start;
        qsizetype end = colon;
        while (end < out.size() && !endsAddressInText(out, end))
            ++end;
        // Punctuation after an address belongs to the sentence around it.
        while (end > colon + 1 && std::strchr(":,;.)]", out.at(end - 1)))
            --end;
        if (colon - start >= 2) {
            const QByteArray cut = streamurl::redactUrl(out.mid(start, end - start));
            out.replace(start, end - start, cut);
            end = start + cut.size();
        }
        colon = out.indexOf(":/", end);
    }
    return out;
}

QString cutText(const QString& text)
{
    return QString::fromUtf8(cutText(text.toUtf8()));
}

void remember(const QByteArray& address)
{
    const Scheme scheme = findScheme(address);
    const Span user = userInfoSpan(address, scheme.after);
    for (const Span& span : secretSpans(address)) {
        const QByteArray secret = address.mid(span.begin, span.end - span.begin);
        // The password alone, and each without what a URL reader ends an
        // authority or a key at ("bob:pw/x@host" is read as host "bob", port
        // "pw"). Never the words of a secret: a word of one is a plain word
        // anywhere else, "pass" within "passphrase".
        QList<QByteArray> whole{secret};
        if (const qsizetype colon = secret.indexOf(':'); colon >= 0)
            whole << secret.mid(colon + 1);
        const bool isUserInfo = span.begin == user.begin && user.end > user.begin;
        if (isUserInfo) {
            // An HTTP or RTSP request sends it unescaped in base64.
            rememberOne(secret.toBase64());
            rememberOne(QByteArray::fromPercentEncoding(secret).toBase64());
        } else if (scheme.name.startsWith("rtmp")) {
            // The library's RTMP reads a path only up to its first blank, and
            // names what it read as the stream: that word is the key it uses.
            const QByteArray key = secret.trimmed();
            if (const qsizetype blank = key.indexOf(' '); blank > 0)
                whole << key.left(blank);
        }
        QList<QByteArray> forms = whole;
        for (const QByteArray& form : std::as_const(whole)) {
            for (char stop : {'/', '?', '#'}) {
                if (const qsizetype cut = form.indexOf(stop); cut > 0)
                    forms << form.left(cut);
            }
        }
        for (const QByteArray& form : std::as_const(forms)) {
            rememberOne(form);
            rememberOne(QByteArray::fromPercentEncoding(form));
            rememberOne(form.toPercentEncoding("/:@!$&'()*+,;=~"));
            // As the library escapes a request's path and query: blanks,
            // quotes and bytes beyond ASCII only.
            rememberOne(form.toPercentEncoding("!#$%&'()*+,/:;=?@[]"));
        }
    }
}

} // namespace secrettext

namespace streamurl {

QByteArray redactUrl(const QByteArray& url)
{
    return secrettext::cutSpans(url, secrettext::secretSpans(url));
}

QString redactUrl(const QString& url)
{
    return QString::fromUtf8(redactUrl(url.toUtf8()));
}

} // namespace streamurl
