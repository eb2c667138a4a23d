#pragma once

// A certificate authority of the test process's own, trusted by the program
// the way a user trusts a private one (the file QUORB_CA_FILE names), and
// server certificates for 127.0.0.1 and localhost signed by it or by nobody.

#include <QString>

namespace testsupport {

enum class ServerCertificate {
    Trusted,    // signed by the test authority
    SelfSigned, // signed by itself: nobody vouches for it
};

// Writes dir/cert.pem and dir/key.pem. The first call makes the authority
// and points QUORB_CA_FILE at it for the rest of the process. False when
// openssl fails.
bool makeServerCertificate(const QString& dir, ServerCertificate kind);

} // namespace testsupport
