#include "net/tlstrust.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

extern "C" {
#include <libavutil/dict.h>
}

#include <memory>
#include <mutex>

namespace {

// Where Linux distributions keep the system's trusted certificates in one
// file; FFmpeg's GnuTLS reads the system's on its own only when it is given
// no file of its own.
constexpr const char* kSystemBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                          "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};

std::mutex bundleMutex;
// Guarded by bundleMutex: the file made for the extra certificates named
// last, and that name.
QByteArray bundleFor;
std::unique_ptr<QTemporaryFile> bundle;

// The system's certificates followed by the extra ones, in a private file
// that lives as long as the process; empty when there are no extra ones.
QByteArray trustBundle()
{
    const QByteArray extra = qgetenv(tlstrust::kExtraCaVariable);
    if (extra.isEmpty())
        return {};
    std::lock_guard<std::mutex> lock(bundleMutex);
    if (bundle && bundleFor == extra)
        return QFile::encodeName(bundle->fileName());
    QFile extraFile(QFile::decodeName(extra));
    if (!extraFile.open(QIODevice::ReadOnly)) {
        qWarning() << "TLS: the extra trusted certificates in" << extraFile.fileName()
                   << "cannot be read; only the system's are trusted";
        return {};
    }
    QByteArray pem;
    for (const char* path : kSystemBundles) {
        QFile system(QString::fromLatin1(path));
        if (system.open(QIODevice::ReadOnly)) {
            pem = system.readAll() + '\n';
            break;
        }
    }
    pem += extraFile.readAll();
    auto file = std::make_unique<QTemporaryFile>(QDir::temp().filePath(QStringLiteral("quorbel-trust-XXXXXX.pem")));
    if (!file->open() || file->write(pem) != pem.size() || !file->flush()) {
        qWarning() << "TLS: the trusted certificates cannot be gathered in a file; only the system's are trusted";
        return {};
    }
    bundle = std::move(file);
    bundleFor = extra;
    return QFile::encodeName(bundle->fileName());
}

} // namespace

namespace tlstrust {

bool usesTls(const QByteArray& url)
{
    const QByteArray lower = url.trimmed().toLower();
    for (const char* scheme : {"rtmps://", "https://", "tls://"}) {
        if (lower.startsWith(scheme))
            return true;
    }
    return false;
}

void addVerification(AVDictionary** options, const QByteArray& url, const QByteArray& checkedHost)
{
    if (!usesTls(url))
        return;
    av_dict_set(options, "tls_verify", "1", 0);
    if (!checkedHost.isEmpty())
        av_dict_set(options, "verifyhost", checkedHost.constData(), 0);
    const QByteArray caFile = trustBundle();
    if (!caFile.isEmpty())
        av_dict_set(options, "ca_file", caFile.constData(), 0);
}

} // namespace tlstrust
