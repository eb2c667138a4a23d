// No secret the operator typed reaches the screen or the log, however the
// address was typed: a destination refused at the start, a destination
// that cannot connect, and a channel source that cannot open, all on
// loopback ports where nothing listens. The program's own log runs as it
// does in the program, so the media library's lines are in it too.

#include "support/mainwindowtestaccess.h"
#include "support/outputsettingswidgettestaccess.h"
#include "support/testsupport.h"

#include "app/logging.h"
#include "app/loggingdiagnostics.h"
#include "base/settingsstore.h"
#include "show/framepipeline.h"
#include "ui/videoinputpanel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

enum class Path { RefusedAtStart, DestinationCannotConnect, SourceRefused, SourceCannotOpen };

// Every text the program's windows show or would show as a tool tip; the
// operator's own typing in a field is left out, its tool tip is not.
QStringList textsOnScreen()
{
    QStringList texts;
    for (QWidget* w : QApplication::allWidgets()) {
        texts << w->windowTitle() << w->toolTip();
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            texts << edit->placeholderText();
        if (auto* box = qobject_cast<QMessageBox*>(w))
            texts << box->text() << box->informativeText() << box->detailedText();
    }
    texts.removeAll(QString());
    return texts;
}

QStringList holding(const QStringList& texts, const QString& secret)
{
    QStringList found;
    for (const QString& text : texts) {
        if (text.contains(secret))
            found << text;
    }
    return found;
}

// The whole log file once everything logged so far is in it.
QByteArray wholeLog()
{
    static int marks = 0;
    const QByteArray mark = "log mark " + QByteArray::number(++marks);
    qInfo("%s", mark.constData());
    QByteArray content;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 5000) {
        QFile file(currentLogFilePath());
        if (file.open(QIODevice::ReadOnly) && (content = file.readAll()).contains(mark))
            break;
        QTest::qWait(20);
    }
    return content;
}

void seedDestination(const QString& url)
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    s.remove("output");
    s.setValue("output/fileEnabled", false);
    s.setValue("output/filePath", QString());
    s.setValue("output/streams/0/enabled", true);
    s.setValue("output/streams/0/protocol", url.section(QLatin1Char(':'), 0, 0).trimmed().toUpper());
    s.setValue("output/streams/0/url", url);
    s.sync();
}

} // namespace

Q_DECLARE_METATYPE(Path)

class TestSecretsOutOfSight : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void secretNeverShownNorLogged_data();
    void secretNeverShownNorLogged();
};

void TestSecretsOutOfSight::initTestCase()
{
    initLogging();
    QVERIFY(!currentLogFilePath().isEmpty());
}

void TestSecretsOutOfSight::cleanupTestCase()
{
    shutdownLogging();
}

void TestSecretsOutOfSight::secretNeverShownNorLogged_data()
{
    QTest::addColumn<Path>("path");
    QTest::addColumn<QString>("address"); // %1: the secret, %2: a TCP port, %3: a UDP port
    QTest::addColumn<bool>("chinese");

    const auto refused = Path::RefusedAtStart;
    const auto noConnection = Path::DestinationCannotConnect;
    const auto sourceRefused = Path::SourceRefused;
    const auto noSource = Path::SourceCannotOpen;

    QTest::newRow("start: blank after the port") << refused << "rtmp://127.0.0.1:1935 /live/%1" << false;
    QTest::newRow("start: blank after the port, Chinese") << refused << "rtmp://127.0.0.1:1935 /live/%1" << true;
    QTest::newRow("start: key after a blank, no path") << refused << "rtmp://127.0.0.1:1935 %1" << false;
    QTest::newRow("start: password, no host") << refused << "rtmp://bob:%1@:1935/live/key" << false;
    QTest::newRow("start: passphrase, port out of range")
        << refused << "srt://127.0.0.1:99999?passphrase=%1" << true;
    QTest::newRow("start: slash in the password") << refused << "tcp://bob:%1/x@127.0.0.1:%2" << false;
    QTest::newRow("start: rist secret without a key size") << refused << "rist://127.0.0.1:%3?secret=%1" << true;

    QTest::newRow("destination: blank in the key") << noConnection << "rtmp://127.0.0.1:%2/live/secret %1" << false;
    QTest::newRow("destination: blank in the key, Chinese")
        << noConnection << "rtmp://127.0.0.1:%2/live/secret %1" << true;
    QTest::newRow("destination: user and password") << noConnection << "rtmp://bob:%1@127.0.0.1:%2/live/key" << false;
    QTest::newRow("destination: srt passphrase") << noConnection << "srt://127.0.0.1:%3?passphrase=%1" << false;
    QTest::newRow("destination: srt jwt") << noConnection << "srt://127.0.0.1:%3?jwt=%1" << false;
    // Its words must not be cut out of the log lines of the sources below.
    QTest::newRow("destination: srt passphrase of words")
        << noConnection << "srt://127.0.0.1:%3?passphrase=%1 pass QQQQ" << false;

    QTest::newRow("source: hash in the rtmp password")
        << sourceRefused << "rtmp://bob:%1#x@127.0.0.1:%2/live/key" << false;
    QTest::newRow("source: hash in the rtsp password")
        << sourceRefused << "rtsp://admin:%1#HHHH@127.0.0.1:%2/stream1" << false;
    QTest::newRow("source: slash in the http password")
        << sourceRefused << "http://bob:%1/x@127.0.0.1:%2/live.ts" << true;
    QTest::newRow("source: question mark in the http password")
        << sourceRefused << "http://bob:%1?x@127.0.0.1:%2/live.ts" << false;

    QTest::newRow("source: rist secret, AES-192") << sourceRefused << "rist://@:%3?secret=%1&aes-type=192" << false;

    QTest::newRow("source: srt passphrase") << noSource << "srt://127.0.0.1:%3?passphrase=%1" << false;
    QTest::newRow("source: srt passphrase, Chinese") << noSource << "srt://127.0.0.1:%3?passphrase=%1" << true;
    QTest::newRow("source: srt stream id") << noSource << "srt://127.0.0.1:%3?mode=caller&streamid=%1" << false;
    QTest::newRow("source: rtmp key with a blank") << noSource << "rtmp://127.0.0.1:%2/live/%1 x" << false;
    QTest::newRow("source: http password") << noSource << "http://viewer:%1@127.0.0.1:%2/feed.ts" << true;
    QTest::newRow("source: rtsp password") << noSource << "rtsp://admin:%1@127.0.0.1:%2/stream" << false;
    QTest::newRow("source: zero-width space before the scheme")
        << noSource << "\u200Brtsp://admin:%1@127.0.0.1:%2/x" << false;
}

void TestSecretsOutOfSight::secretNeverShownNorLogged()
{
    QFETCH(Path, path);
    QFETCH(QString, address);
    QFETCH(bool, chinese);
    // Long enough for an SRT passphrase (10 to 79 characters), and one of
    // its own per row.
    static int rows = 0;
    const QString secret = QStringLiteral("Canary%1Secret").arg(++rows, 4, 10, QLatin1Char('0'));
    // Nothing listens on these: a TCP connection is refused at once, an SRT
    // caller hears nothing.
    const QString typed = address.arg(secret, QString::number(testsupport::freeTcpPort()),
                                      QString::number(testsupport::freeUdpPort()));
    testsupport::storeUiLanguage(chinese ? "zh" : "en");
    const auto forgetLanguage = qScopeGuard([] { testsupport::storeUiLanguage(QVariant()); });
    seedDestination(path == Path::SourceRefused || path == Path::SourceCannotOpen ? QString() : typed);

    MainWindow window;
    MainWindowTestAccess access(window);
    window.show();
    QStringList shown;
    QString told; // what the operator is told of the failure

    switch (path) {
    case Path::RefusedAtStart: {
        testsupport::onNextModal([&](QWidget* modal) {
            shown = textsOnScreen();
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                told = box->text();
            modal->close();
        });
        access.startOutput();
        QVERIFY(!access.framePipeline()->isOutputRunning());
        break;
    }
    case Path::DestinationCannotConnect: {
        OutputSettingsWidgetTestAccess panel(*access.outputSettings());
        QSignalSpy stopped(access.framePipeline(), &FramePipeline::programOutputStopped);
        emit access.outputSettings()->startOutputRequested();
        QVERIFY(access.framePipeline()->isOutputRunning());
        // The status tool tip says why once an attempt failed.
        QTRY_VERIFY_WITH_TIMEOUT(panel.status(0)->toolTip().contains('\n'), kEventuallyMs);
        told = panel.status(0)->toolTip();
        QTest::qWait(1500); // a retry or two more
        shown = textsOnScreen() << told;
        emit access.outputSettings()->stopOutputRequested();
        QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
        break;
    }
    case Path::SourceRefused: {
        testsupport::onNextModal([&](QWidget* modal) {
            shown = textsOnScreen();
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                told = box->text();
            modal->close();
        });
        access.channelPanels()[0]->setSource(typed);
        break;
    }
    case Path::SourceCannotOpen: {
        access.channelPanels()[0]->setSource(typed);
        QTRY_VERIFY_WITH_TIMEOUT(access.failureNotice() && access.failureNotice()->isVisible(), kEventuallyMs);
        told = access.failureNotice()->text();
        shown = textsOnScreen();
        access.channelPanels()[0]->setSource(QString());
        break;
    }
    }

    qInfo().noquote() << "told:" << told;
    QVERIFY2(!told.isEmpty(), "the operator was told nothing");
    // Of the address as typed, never of a web address guessed from it.
    QVERIFY2(told.contains(QLatin1String("://")) && (!told.contains(QLatin1String("http://")) || typed.contains(QLatin1String("http://"))),
             qPrintable(told));
    QVERIFY2(holding(shown, secret).isEmpty(), qPrintable(holding(shown, secret).join('\n')));
    const QByteArray log = wholeLog();
    QVERIFY2(!log.isEmpty(), "no log");
    QVERIFY2(!log.contains(secret.toUtf8()), log.constData());
    // The reason is in the interface's language, never in the library's
    // words ("Input/output error", "Connection refused").
    if (chinese)
        QVERIFY2(!told.contains(QRegularExpression("error|refused|failed", QRegularExpression::CaseInsensitiveOption)),
                 qPrintable(told));
}

QUORB_TEST_MAIN(TestSecretsOutOfSight)
#include "tst_secretsoutofsight.moc"
