#pragma once

// The one rule that keeps secrets out of every text that leaves the
// program: the screen, tool tips, messages and every line of the log, our
// own and those the media library and other libraries write. It works on
// whatever the operator typed, well formed or not (a blank after the port
// or inside the key, a missing "//", backslashes), and errs towards cutting.
//
// What is secret in an address:
// - the user information before the host ("user:password@"), any scheme,
//   whatever it holds: a "/", "?" or "#" typed unescaped in a password
//   does not end it;
// - for RTMP-like and HTTP(S) addresses, the stream key: the last part of
//   the path, with everything after it (query and fragment included), or,
//   with no path, whatever follows the host and port;
// - for every scheme, the values of query items whose name looks like a
//   passphrase, key, stream id, token (a JWT too), password or signature.
// Each becomes "***".
//
// Threads: any thread. The remembered secrets are guarded by one mutex,
// held only to copy or change the list; nothing here logs.

#include <QByteArray>
#include <QString>

namespace secrettext {

// The user information of an address, with or without a scheme
// ("bob:pw@proxy:8080"), replaced by `mask`; an empty mask removes it with
// its "@". The rest is left as it is.
QByteArray cutUserInfo(const QByteArray& address, const QByteArray& mask = QByteArrayLiteral("***"));

// Where the "@" that ends the user information of an address stands, its
// authority starting at `from` (after "scheme://"); -1 when it has none.
qsizetype userInfoEnd(const QByteArray& address, qsizetype from);

// A free text (a log line, a message): every secret remembered so far,
// where it stands whole, the credentials of an authorization header
// ("Authorization: Basic ***", Bearer, Digest, a proxy's), the path and
// query of an HTTP request line as an address's, and every address in it
// cut. An address in a line ends at a blank or a quote, so the secrets of
// an address typed with a blank in it are cut through the remembered list.
QByteArray cutText(const QByteArray& text);
QString cutText(const QString& text);

// Remembers the secrets of an address the program is about to hand to a
// library, which may write it whole, or any part of it, into its own log
// lines. Each secret is kept whole, never cut into words, as written, escaped
// and unescaped (as a URL is, and as the library escapes a request), and as a
// URL reader splits it; the user information also in base64, as a request
// sends it; an RTMP key typed with a blank also up to the blank, where the
// library ends the key it uses. The most recent hundred or so are kept; one
// shorter than four characters is too likely a plain word to be cut
// everywhere.
void remember(const QByteArray& address);

} // namespace secrettext

// The address rules live in net/streamurl.h, which brings this one along;
// it is declared here, below the log, whose cut of every line uses it.
namespace streamurl {

// One address as typed, its secrets cut, fit for a log line or the screen.
// Text that is no address (a file path, a capture string) comes back
// unchanged.
QByteArray redactUrl(const QByteArray& url);
QString redactUrl(const QString& url);

} // namespace streamurl
