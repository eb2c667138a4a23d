#include "support/testca.h"

#include "net/tlstrust.h"
#include "support/testsupport.h"

#include <QFile>
#include <QTemporaryDir>

namespace testsupport {

namespace {

constexpr int kOpensslTimeoutMs = 30000;

bool openssl(const QStringList& arguments)
{
    QByteArray output;
    return runProgram("openssl", arguments, &output, kOpensslTimeoutMs) == 0;
}

// The authority's folder, made once; empty when openssl failed.
QString authorityDir()
{
    static QTemporaryDir dir;
    // The function-local statics make the authority at the first call only, and a failure is
    // remembered: later calls return an empty path without running openssl again.
    static const bool made = [] {
        if (!dir.isValid())
            return false;
        const QString d = dir.path();
        if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca-key.pem", "-out",
                      d + "/ca.pem", "-days", "30", "-subj", "/CN=QUOrbel test authority", "-addext",
                      "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
            return false;
        // The trust variable is set only after openssl succeeded, so it never names a certificate
        // that was not written.
        qputenv(tlstrust::kExtraCaVariable, QFile::encodeName(d + "/ca.pem"));
        return true;
    }();
    return made ? dir.path() : QString();
}

} // namespace

bool makeServerCertificate(const QString& dir, ServerCertificate kind)
{
    const QString names = "subjectAltName=IP:127.0.0.1,DNS:localhost";
    // The authority is made even for a self-signed certificate, so the trust variable is in place
    // whichever kind a test asks for first.
    const QString ca = authorityDir();
    if (ca.isEmpty())
        return false;
    if (kind == ServerCertificate::SelfSigned)
        return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out",
                        dir + "/cert.pem", "-days", "30", "-subj", "/CN=127.0.0.1", "-addext", names});
    // The signing request carries no extensions; the x509 step reads them from this file and puts
    // them in the signed certificate.
    QFile extensions(dir + "/server.ext");
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write((names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n").toUtf8()) < 0)
        return false;
    extensions.close();
    // The && means signing runs only when the key and request were written.
    return openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/server.csr",
                    "-subj", "/CN=127.0.0.1"})
           && openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", ca + "/ca.pem", "-CAkey", ca + "/ca-key.pem",
                       "-CAcreateserial", "-out", dir + "/cert.pem", "-days", "30", "-extfile", dir + "/server.ext"});
}

} // namespace testsupport
