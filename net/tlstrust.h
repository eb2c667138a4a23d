#pragma once

// How connections over TLS (RTMPS, HTTPS, TLS) check whom they talk to: the
// server's certificate and its name against the system's trusted
// certificates, and those of a private authority the user adds. A stream key
// or a source's credentials must never go to whoever answers at the address.
//
// Extra trusted certificates: the PEM file named by the environment variable
// QUORB_CA_FILE, trusted beside the system's. Any thread.

#include <QByteArray>

struct AVDictionary;

namespace tlstrust {

inline constexpr char kExtraCaVariable[] = "QUORB_CA_FILE";

// Whether FFmpeg connects to this URL over TLS.
bool usesTls(const QByteArray& url);

// For a URL over TLS, FFmpeg's options that make its TLS layer verify the
// server's certificate and name; nothing for any other URL. `checkedHost`:
// the name the certificate must carry when FFmpeg connects elsewhere than
// the server (a local relay); empty: the URL's own host.
void addVerification(AVDictionary** options, const QByteArray& url, const QByteArray& checkedHost = {});

} // namespace tlstrust
