#pragma once

#include "base/secrettext.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// The rules for the URLs an output publishes to: which schemes are network
// destinations, which carry FLV, how a URL is written into a log line, the
// RTMPS upgrade of a known ingest, and which query parameters travel as
// protocol options instead. Pure functions, any thread.
namespace streamurl {

// The address the program reads from what was typed or stored: without the
// blanks and the characters that show nothing (a zero-width space, a
// byte-order mark) pasted around it, and, when it is a "scheme://" address,
// without any such character within it and with its scheme in lower case,
// as the media library looks its protocols up. Any other text (a file path)
// keeps what lies within it.
QString cleanAddress(const QString& typed);

// The address with each "@" of its user information but the last written
// "%40". The media library ends the user information at the last "@" before
// the host, Qt's URL reader at the first; escaped, a password typed with an
// "@" in it reads the same to both, and the library unescapes the user
// information it sends (HTTP, RTSP). Any other text comes back unchanged.
QByteArray escapeAtInUserInfo(const QByteArray& url);
QString escapeAtInUserInfo(const QString& url);

// A destination the encoder publishes to over the network (not a file).
bool isNetworkOutputUrl(const QByteArray& url);
// Anywhere in the text: an RTMP URL of any flavour (rtmp, rtmps, rtmpt,
// rtmpe), its scheme in any case.
bool isRtmpUrl(const QByteArray& text);
// A destination written as FLV: the "flv" muxer or an RTMP-family URL.
// Such a destination is live: encoded at a constant rate with millisecond
// stamps, and it cannot carry HEVC.
bool carriesFlv(const QByteArray& url, const QByteArray& muxer);

// redactUrl, a URL fit for a log line or the screen, is declared in
// base/secrettext.h, included here.
// The user name and password of a URL's authority replaced by `mask`; an
// empty mask removes them with their "@" (for a proxy shown on screen).
QByteArray redactCredentials(const QByteArray& url, const QByteArray& mask = QByteArrayLiteral("***"));

// A YouTube RTMP ingest URL as its RTMPS twin (port 443 unless another
// than 1935 was given); any other URL unchanged.
QByteArray upgradeIngestToRtmps(const QByteArray& url);

using ProtocolOptions = QList<QPair<QByteArray, QByteArray>>;
// FFmpeg names a connection that fails by its whole URL in its own log, so
// SRT and RIST secrets travel as protocol options, which it never logs:
// returns the URL without them and appends them to `secrets`. A RIST
// secret takes its key size with it ("aes-type", librist's name, or
// "encryption", FFmpeg's option, in the query), as FFmpeg's "encryption"
// option: FFmpeg 5.1 checks a key size librist read from the address
// against the secret librist read there, before its own "secret" option
// is copied in, and refused every such address; and "encryption" is no
// name librist reads, so left in the address it encrypted nothing.
QByteArray takeSecretsAsOptions(const QByteArray& url, ProtocolOptions& secrets);

// What keeps the host and port of a network URL from ever working, found
// from the text alone, before anything is opened.
enum class AddressProblem {
    None,
    NoHost,         // "rtmp:///live", "srt://:9000" calling out
    NoPort,         // a scheme with no default port given none ("udp://239.0.0.1")
    PortNotNumber,  // "udp://@:abc"
    PortOutOfRange, // 0, or above 65535
    Malformed,      // host and port look right, yet the text is no URL ("rtsp://ca mera/")
    // RIST encryption that cannot work (main profile, as FFmpeg opens it):
    RistKeySizeWithoutSecret, // "?aes-type=128" and no secret, or an empty one
    RistSecretWithoutKeySize, // "?secret=..." alone: librist would send and take it unencrypted
    RistKeySizeNotSupported,  // a key size other than 128 or 256 ("aes-type=192", "encryption=abc")
};
struct AddressCheck {
    AddressProblem problem = AddressProblem::None;
    QByteArray port;    // the port as written, for PortNotNumber and PortOutOfRange
    QByteArray keySize; // the key size's query item as written ("aes-type=192"), for the RIST problems
};
// Which end of the connection the URL is: a receiving end may listen on
// every local address and so leave the host out (UDP, RTP and RIST
// receivers: "udp://@:1234"); either end may listen when its query says so
// ("?listen=1", "?mode=listener").
enum class UrlEnd { Receiving, Sending };
// The host and port of "scheme://[user@]host[:port][/path][?query]" checked
// for the network schemes (RTMP family, RTSP, HTTP(S), UDP, RTP, SRT, RIST,
// TCP), and a RIST address's encryption; None for any other text (a file,
// a capture string) and for what only the network can tell (a name that
// does not resolve, a secret the other end does not share).
AddressCheck checkAddress(const QByteArray& url, UrlEnd end);

} // namespace streamurl
