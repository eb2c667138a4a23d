/*
 * Writes an nginx configuration into dir, starts nginx from it through a PeerProcess, and reports
 * whether the requested ports came up. A second call lists the .flv files nginx recorded there.
 */
#include "support/nginxrtmp.h"

#include <QDir>
#include <QFile>

namespace testsupport {

bool startNginxRtmp(PeerProcess& peer, const QString& dir, const NginxRtmpPorts& ports, const QString& onPublishUrl,
                    ServerCertificate certificate)
{
    // Created first because record_path in the configuration points at dir/rec.
    QDir().mkpath(dir + "/rec");
    // %1 stands for dir at each place. %3 becomes an on_publish directive only when a URL is
    // given, and stays blank otherwise.
    QString conf = QString("daemon off; master_process on; worker_processes 1; user root; pid %1/nginx.pid;\n"
                           "error_log %1/error.log info;\n"
                           "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                           "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                           "events { worker_connections 256; }\n"
                           "rtmp { server { listen 127.0.0.1:%2; chunk_size 4096;\n"
                           "  application live { live on; record all; record_path %1/rec; record_unique on;\n"
                           "    %3\n"
                           "    allow publish 127.0.0.1; deny publish all; allow play 127.0.0.1; deny play all; } } }\n")
                       .arg(dir)
                       .arg(ports.rtmp)
                       .arg(onPublishUrl.isEmpty() ? QString() : "on_publish " + onPublishUrl + ";");
    // The TLS front end is added only for a nonzero RTMPS port. The certificate is written before
    // the configuration names dir/cert.pem and dir/key.pem; a failure there ends the start.
    if (ports.rtmps != 0) {
        if (!makeServerCertificate(dir, certificate))
            return false;
        conf += QString("stream { server { listen 127.0.0.1:%1 ssl;\n"
                        "  ssl_certificate %2/cert.pem; ssl_certificate_key %2/key.pem;\n"
                        "  proxy_pass 127.0.0.1:%3; } }\n")
                    .arg(ports.rtmps)
                    .arg(dir)
                    .arg(ports.rtmp);
    }
    QFile f(dir + "/nginx.conf");
    if (!f.open(QIODevice::WriteOnly) || f.write(conf.toUtf8()) < 0)
        return false;
    f.close();
    if (!peer.start("nginx", {"-c", dir + "/nginx.conf", "-p", dir, "-e", dir + "/error.log"}, ports.rtmp))
        return false;
    // The RTMPS port is checked separately, since peer.start is given only the RTMP port.
    return ports.rtmps == 0 || tcpListening(ports.rtmps);
}

QStringList nginxRecordings(const QString& dir)
{
    QStringList files;
    // QDir::Time puts the newest first, and Reversed turns that into oldest first. Only regular
    // files ending in .flv are listed.
    for (const QFileInfo& fi : QDir(dir + "/rec").entryInfoList({"*.flv"}, QDir::Files, QDir::Time | QDir::Reversed))
        files << fi.absoluteFilePath();
    return files;
}

} // namespace testsupport
