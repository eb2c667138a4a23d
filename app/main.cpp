/*
 * Starts the application: registers metatypes, builds the application and its theme, and starts
 * logging. It then keeps one instance running: a start that finds another returns 0, and a failed
 * listen returns 1.
 */
#include "app/logging.h"
#include "app/singleinstance.h"
#include "engine/frametoken.h"
#include "ui/mainwindow.h"
#include "ui/common/uitheme.h"

#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QImage>
#include <QLocalServer>
#include <QPixmap>

namespace {
// Log files larger than 10 MiB (10 × 1024 × 1024 bytes) are deleted at start-up.
constexpr qint64 kLogPurgeLimitBytes = 10485760;
}

int main(int argc, char** argv)
{
    registerFrameTokenMetaType();
    qRegisterMetaType<QImage>("QImage");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QUOrbel"));
    initQuorbelResources();
    uitheme::installApplicationTheme(app);
    const QPixmap logo(QStringLiteral(":/resources/images/logo.png"));
    if (!logo.isNull())
        QGuiApplication::setWindowIcon(QIcon(logo));

    // Runs before initLogging, so this start's own file does not exist yet and cannot be deleted.
    purgeOversizedLogs(kLogPurgeLimitBytes);
    initLogging();

    QLocalServer server;
    QString error;
    switch (singleinstance::acquire(server, &error)) {
    case singleinstance::Outcome::AnotherInstanceRuns:
        return 0;
    case singleinstance::Outcome::ListenFailed:
        qCritical() << "Single-instance lock listen failed:" << error;
        return 1;
    case singleinstance::Outcome::Listening:
        break;
    }

    MainWindow window;
    QObject::connect(&server, &QLocalServer::newConnection, &window,
                     [&server, &window] { singleinstance::onSecondInstanceConnected(server, window); });
    window.show();
    // Put back after the window is built, since libraries opened there may replace the hook.
    installFfmpegLogCallback();
    return app.exec();
}
