// The About dialog against a local stand-in for the vendor's update
// service: each state it shows, the download, and what closing it ends.
#include "support/mainwindowtestaccess.h"
#include "modalanswer.h"
#include "app/updateclient.h"
#include "net/networkproxysettings.h"
#include "support/fakeupdateserver.h"
#include "support/proxypeers.h"
#include "support/testsupport.h"
#include "ui/mainwindow.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using testsupport::FakeUpdateServer;

namespace {

// How long Qt keeps an HTTP connection that no request uses.
constexpr int kQtIdleConnectionMs = 120000;

// Path of the update feed on the local server. init points the service's feed URL here, so each
// test steers the dialog's check by answering this route or keeping it silent.
const char* const kFeedPath = "/products/version.json";
// Path the download is expected to request for version 1.10.0 under the download base URL. One
// test compares the second request line with it, and others answer or stall this route.
const char* const kInstallerPath = "/products/quOrbelPro_Setup_1.10.0.exe";

// Pointers to the dialog's widgets, looked up by object name. Any of them stays null if its name
// is not found, so withAboutDialog runs inspect only when all seven labels and buttons exist.
struct AboutView {
    QDialog* dialog = nullptr;
    QLabel* installed = nullptr;
    QLabel* latest = nullptr;
    QLabel* newVersion = nullptr;
    QLabel* upToDate = nullptr;
    QLabel* error = nullptr;
    QPushButton* check = nullptr;
    QPushButton* updateNow = nullptr;

    // Reads the widget's own hidden flag rather than isVisible, so a label's state counts even
    // though it hangs under the dialog's visibility.
    bool shown(QWidget* w) const { return !w->isHidden(); }
    // Closes through the dialog's own button, as an operator's click would. This needs a
    // QDialogButtonBox with at least one button.
    void close() const { dialog->findChild<QDialogButtonBox*>()->buttons().first()->click(); }
};

// findChild searches all descendants by object name, so a renamed widget leaves only its own field
// null.
AboutView viewOf(QDialog* dialog)
{
    AboutView v;
    v.dialog = dialog;
    v.installed = dialog->findChild<QLabel*>("installedVersionLabel");
    v.latest = dialog->findChild<QLabel*>("latestVersionLabel");
    v.newVersion = dialog->findChild<QLabel*>("newVersionLabel");
    v.upToDate = dialog->findChild<QLabel*>("upToDateLabel");
    v.error = dialog->findChild<QLabel*>("updateErrorLabel");
    v.check = dialog->findChild<QPushButton*>("checkUpdatesButton");
    v.updateNow = dialog->findChild<QPushButton*>("updateNowButton");
    return v;
}

// Opens the dialog from the Help menu and runs `inspect` inside its modal
// loop; closes it afterwards unless `inspect` did.
bool withAboutDialog(MainWindow& window, const std::function<void(const AboutView&)>& inspect)
{
    // Receives whatever modal appears. Anything that does not cast to QDialog is left alone.
    ModalAnswer answer([&](QWidget* modal) {
        auto* dialog = qobject_cast<QDialog*>(modal);
        if (!dialog)
            return;
        const AboutView v = viewOf(dialog);
        // If any widget is missing, inspect is skipped and the dialog is only closed, so none of
        // the caller's checks run.
        if (v.installed && v.latest && v.newVersion && v.upToDate && v.error && v.check && v.updateNow)
            inspect(v);
        // Closing here ends the modal loop so that trigger() below can return. A dialog that
        // inspect already closed is not rejected a second time.
        if (dialog->isVisible())
            dialog->reject();
    });
    // Callers QVERIFY the returned flag to prove that the dialog opened at all.
    MainWindowTestAccess(window).aboutAction()->trigger();
    return answer.answered();
}

// Hands the next message box, once shown, to `action`.
void onNextMessageBox(const std::function<void(QMessageBox*)>& action)
{
    // The message box appears later, from inside a modal loop, so a heap timer polls every 10 ms
    // until a visible QMessageBox is the active modal widget.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        // Until the box appears, the active modal widget is the About dialog or nothing, so the
        // cast fails and polling goes on.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Stopping and scheduling deletion before action runs means no later tick, not even one
        // delivered while action spins events, calls action a second time.
        timer->stop();
        timer->deleteLater();
        action(box);
    });
    timer->start(10);
}

// Answers the next message box with `button`, keeping its text.
void answerNextMessageBox(QMessageBox::StandardButton button, QString* text)
{
    // The text is copied before the click because the click closes the box. The box must offer the
    // requested standard button.
    onNextMessageBox([button, text](QMessageBox* box) {
        *text = box->text();
        box->button(button)->click();
    });
}

// Tests count the QNetworkReply children of this manager to see whether a request is still alive
// after the dialog closes.
QNetworkAccessManager* managerOf(MainWindow& window)
{
    return window.findChild<QNetworkAccessManager*>();
}

} // namespace

// init gives each test function, and each data row, a fresh local server, fresh service URLs and a
// fresh temporary folder; cleanup removes them.
class TestAboutDialog : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void states_data();
    void states();
    void closingWhileCheckingDropsResult();
    void declinedConfirmationDownloadsNothing();
    void returnInConfirmationDownloadsNothing();
    void downloadedInstallerIsReportedNotRun();
    void closingWhileDownloadingEndsTheRequest();
    void oversizedInstallerRefused_data();
    void oversizedInstallerRefused();
    void failedCheckIsTold_data();
    void failedCheckIsTold();
    void failedDownloadIsTold_data();
    void failedDownloadIsTold();

private:
    // Created and made to listen in init and deleted in cleanup, so routes set by one row never
    // leak into the next.
    FakeUpdateServer* server = nullptr;
    // TMPDIR points into this folder for the duration of a test. The download tests check that it
    // is empty afterwards, which proves no partial installer was left behind.
    QTemporaryDir* tempRoot = nullptr;
};

void TestAboutDialog::init()
{
    testsupport::clearProxyConfiguration();
    NetworkProxySettings::setMode(NetworkProxySettings::Off);
    server = new FakeUpdateServer;
    QVERIFY(server->listen());
    // All three service URLs lead to the local server. This runs before any test builds its
    // MainWindow; failedCheckIsTold reads it back with updateService() and overrides single
    // fields.
    UpdateService service;
    service.feedUrl = server->url(kFeedPath);
    service.downloadBaseUrl = server->url("/products/");
    service.productPageUrl = server->url("/");
    setUpdateServiceForTesting(service);
    tempRoot = new QTemporaryDir;
    // TMPDIR is set only after the folder exists, so the folder itself lies in the real temporary
    // directory while later temporary files go inside it.
    qputenv("TMPDIR", tempRoot->path().toLocal8Bit());
}

void TestAboutDialog::cleanup()
{
    // TMPDIR is unset so that the next init creates its QTemporaryDir under the real temporary
    // directory, not inside one that was just deleted.
    delete server;
    delete tempRoot;
    qunsetenv("TMPDIR");
}

// status is used only when feed is not empty. An empty feed makes the route silent, which holds
// the dialog in its checking state.
void TestAboutDialog::states_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QByteArray>("feed");     // empty: the server never answers
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("checkText");
    QTest::addColumn<bool>("checkEnabled");
    QTest::addColumn<bool>("newShown");
    QTest::addColumn<bool>("upToDateShown");
    QTest::addColumn<bool>("updateNowShown");
    QTest::addColumn<QString>("error");
    // The text the latest-version label shows when no version is known. It comes from the product
    // code, so the rows follow its wording.
    const QString dash = noVersionText();
    // The server never answers: the label and the check button both read the checking text, and
    // the button stays disabled.
    QTest::newRow("checking") << false << QByteArray() << 200 << "Checking..." << "Checking..." << false << false
                              << false << false << "";
    QTest::newRow("checking, Chinese") << true << QByteArray() << 200 << "检查中..." << "检查中..." << false << false
                                       << false << false << "";
    // The row shows that 1.10.0 counts as newer than the installed 1.2.0, which a plain text
    // comparison would not give.
    QTest::newRow("update available") << false << QByteArray(R"({"quOrbelPro": "1.10.0"})") << 200 << "1.10.0"
                                      << "Check for updates" << true << true << false << true << "";
    // "1.2" is judged equal to the installed 1.2.0, so the dialog reports up to date rather than
    // an update.
    QTest::newRow("up to date") << false << QByteArray(R"({"quOrbelPro": "1.2"})") << 200 << "1.2"
                                << "Check for updates" << true << false << true << false << "";
    QTest::newRow("up to date, Chinese") << true << QByteArray(R"({"quOrbelPro": "1.2.0"})") << 200 << "1.2.0"
                                         << "检查更新" << true << false << true << false << "";
    // A JSON array has no product key: the dialog shows the dash and the not-found message, with
    // neither result label.
    QTest::newRow("nothing usable") << false << QByteArray(R"(["1.3.0"])") << 200 << dash << "Check for updates"
                                    << true << false << false << false
                                    << "Version info not found for this product.";
    // A 404 is told with the host and the HTTP status. The row's error is matched with contains.
    QTest::newRow("network error") << false << QByteArray("gone") << 404 << dash << "Check for updates" << true
                                   << false << false << false
                                   << "Cannot check for updates at 127.0.0.1: the server answered with an error "
                                      "(HTTP 404)";
}

void TestAboutDialog::states()
{
    QFETCH(bool, chinese);
    QFETCH(QByteArray, feed);
    QFETCH(int, status);
    QFETCH(QString, latest);
    QFETCH(QString, checkText);
    QFETCH(bool, checkEnabled);
    QFETCH(bool, newShown);
    QFETCH(bool, upToDateShown);
    QFETCH(bool, updateNowShown);
    QFETCH(QString, error);
    // A silent route accepts the connection and never replies, so the check stays in progress for
    // the whole row.
    if (feed.isEmpty())
        server->setRoute(kFeedPath, {200, {}, FakeUpdateServer::Behaviour::Silent});
    else
        server->answer(kFeedPath, feed, status);
    MainWindow window;
    window.setUiLanguage(chinese ? MainWindow::kChinese : MainWindow::kEnglish);
    const bool opened = withAboutDialog(window, [&](const AboutView& v) {
        // The check starts as the dialog opens.
        QTRY_COMPARE(server->requestHeads().size(), 1);
        // The reply arrives asynchronously, so the latest label is polled. For the checking rows
        // it already matches.
        QTRY_COMPARE(v.latest->text(), latest);
        QCOMPARE(v.installed->text(), QString("1.2.0"));
        QCOMPARE(v.check->text(), checkText);
        QCOMPARE(v.check->isEnabled(), checkEnabled);
        QCOMPARE(v.shown(v.newVersion), newShown);
        QCOMPARE(v.shown(v.upToDate), upToDateShown);
        QCOMPARE(v.shown(v.updateNow), updateNowShown);
        // Update now must be enabled exactly when it is shown; a shown but disabled button belongs
        // only to a re-check.
        QCOMPARE(v.updateNow->isEnabled(), updateNowShown);
        // The error label is shown exactly when the row expects a message, and its text need only
        // contain that message.
        QCOMPARE(v.shown(v.error), !error.isEmpty());
        if (!error.isEmpty())
            QVERIFY2(v.error->text().contains(error), qPrintable(v.error->text()));
    });
    QVERIFY(opened);
}

void TestAboutDialog::closingWhileCheckingDropsResult()
{
    server->setRoute(kFeedPath, {200, {}, FakeUpdateServer::Behaviour::Silent});
    MainWindow window;
    QVERIFY(withAboutDialog(window, [&](const AboutView& v) {
        // Waiting for the open connection makes the close happen while the check is really in
        // flight.
        QTRY_COMPARE(server->openConnections(), 1);
        QCOMPARE(v.latest->text(), QString("Checking..."));
        v.close();
    }));
    // Closing the dialog must end the request, so the server sees its connection drop.
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, kEventuallyMs);
    // Replies freed with deleteLater stay children of the manager until deferred deletes run, and
    // a count taken before that would still include them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_COMPARE(managerOf(window)->findChildren<QNetworkReply*>().size(), 0);

    // Opening again checks again, and that answer is shown.
    server->answer(kFeedPath, R"({"quOrbelPro": "1.10.0"})");
    QVERIFY(withAboutDialog(window, [&](const AboutView& v) {
        QTRY_COMPARE(v.latest->text(), QString("1.10.0"));
        QVERIFY(v.shown(v.updateNow));
    }));
    // Two feed requests, one per opening: the second opening checks anew instead of reusing the
    // dropped one.
    QCOMPARE(server->requestHeads().size(), 2);
}

void TestAboutDialog::declinedConfirmationDownloadsNothing()
{
    server->answer(kFeedPath, R"({"quOrbelPro": "1.10.0"})");
    MainWindow window;
    QString question;
    QVERIFY(withAboutDialog(window, [&](const AboutView& v) {
        // Waits for the check to finish, because Update now is enabled only after an update was
        // found.
        QTRY_VERIFY(v.updateNow->isEnabled());
        // Armed before the click because the click opens the confirmation modally and returns only
        // after it is answered.
        answerNextMessageBox(QMessageBox::No, &question);
        v.updateNow->click();
        // This leaves time in which a download, had one started, would show on the button and
        // reach the server.
        QTest::qWait(200);
        QCOMPARE(v.updateNow->text(), QString("Update now"));
        QVERIFY(v.check->isEnabled());
    }));
    QCOMPARE(question, QString("Download and install version 1.10.0 now? The app will close during installation."));
    // Only the feed request ever reached the server.
    QCOMPARE(server->requestHeads().size(), 1);
}

void TestAboutDialog::returnInConfirmationDownloadsNothing()
{
    server->answer(kFeedPath, R"({"quOrbelPro": "1.10.0"})");
    server->answer(kInstallerPath, "MZ installer bytes");
    MainWindow window;
    QString focused;
    bool stillOpen = false;
    QVERIFY(withAboutDialog(window, [&](const AboutView& v) {
        QTRY_VERIFY(v.updateNow->isEnabled());
        // Presses Return on whichever button holds focus, as the keyboard would, and records which
        // button that was.
        onNextMessageBox([&](QMessageBox* box) {
            QWidget* focus = box->focusWidget();
            auto* button = qobject_cast<QAbstractButton*>(focus);
            // Records "No" when focus is on the No button, otherwise that button's text, or "no
            // button" when focus is not on a button.
            focused = !button ? QString("no button") : button == box->button(QMessageBox::No) ? QString("No")
                                                                                               : button->text();
            // Return goes where the operator's keyboard goes.
            QTest::keyClick(focus ? focus : box, Qt::Key_Return);
            // If Return left the box open, it is closed with No so that the modal loop cannot hang
            // the test.
            stillOpen = box->isVisible();
            if (stillOpen)
                box->button(QMessageBox::No)->click();
        });
        v.updateNow->click();
        QTest::qWait(300);
        QCOMPARE(v.updateNow->text(), QString("Update now"));
        QVERIFY(!v.shown(v.error));
    }));
    // Focus starts on No, so Return declines and nothing is downloaded.
    QCOMPARE(focused, QString("No"));
    QVERIFY2(!stillOpen, "Return answers the confirmation");
    QCOMPARE(server->requestHeads().size(), 1);
}

void TestAboutDialog::downloadedInstallerIsReportedNotRun()
{
    // The download succeeds here, and the dialog then reports the file as a Windows installer
    // instead of running it.
    server->answer(kFeedPath, R"({"quOrbelPro": "1.10.0"})");
    server->answer(kInstallerPath, "MZ installer bytes");
    MainWindow window;
    QString question;
    QVERIFY(withAboutDialog(window, [&](const AboutView& v) {
        QTRY_VERIFY(v.updateNow->isEnabled());
        answerNextMessageBox(QMessageBox::Yes, &question);
        v.updateNow->click();
        QTRY_VERIFY(v.shown(v.error));
        // The error names the downloaded file and says it is a Windows installer.
        QVERIFY2(v.error->text().contains("quOrbelPro_Setup_1.10.0.exe")
                     && v.error->text().contains("Windows installer"),
                 qPrintable(v.error->text()));
        // The error state: no "Update now" until a new check; the app stays.
        QVERIFY(!v.shown(v.updateNow));
        QVERIFY(v.check->isEnabled());
        QVERIFY(v.dialog->isVisible());
        // A new check clears the error state.
        v.check->click();
        // While checking, the earlier result shows again without its error,
        // its button disabled.
        QVERIFY(!v.shown(v.error));
        QVERIFY(v.shown(v.updateNow));
        QVERIFY(!v.updateNow->isEnabled());
        // Once the check finishes, both buttons are enabled again.
        QTRY_VERIFY(v.check->isEnabled());
        QVERIFY(v.updateNow->isEnabled());
    }));
    // Three requests: the feed, the installer, and the feed again for the second check.
    QCOMPARE(server->requestHeads().size(), 3);
    QVERIFY(server->requestHeads().at(1).startsWith(QByteArray("GET ") + kInstallerPath));
}

void TestAboutDialog::closingWhileDownloadingEndsTheRequest()
{
    server->answer(kFeedPath, R"({"quOrbelPro": "1.10.0"})");
    // The stall keeps the installer download from ever finishing on its own.
    server->setRoute(kInstallerPath, {200, QByteArray(8192, 'x'), FakeUpdateServer::Behaviour::Stall});
    MainWindow window;
    QString question;
    QVERIFY(withAboutDialog(window, [&](const AboutView& v) {
        QTRY_VERIFY(v.updateNow->isEnabled());
        answerNextMessageBox(QMessageBox::Yes, &question);
        v.updateNow->click();
        // One open connection means the download is in flight when the state is read.
        QTRY_COMPARE(server->openConnections(), 1);
        // While downloading, the button shows progress and both buttons are disabled, so no second
        // download or check can start.
        QCOMPARE(v.updateNow->text(), QString("Downloading and installing..."));
        QVERIFY(!v.updateNow->isEnabled());
        QVERIFY(!v.check->isEnabled());
        v.close();
    }));
    // The server never sends the rest, and the download's own limit is ten
    // minutes: the request ends only because the close ends it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // No replies left under the manager means the close aborted the request.
    QTRY_COMPARE(managerOf(window)->findChildren<QNetworkReply*>().size(), 0);
    // Its connection closes with it, or once Qt's cache of idle connections
    // lets it go (two minutes): one busy run saw the latter, 118 s after
    // the close. Either way well inside the download's limit.
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, kQtIdleConnectionMs + kEventuallyMs);
}

void TestAboutDialog::oversizedInstallerRefused_data()
{
    // Both languages state the 512 MiB limit.
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("message");
    QTest::newRow("English") << false
                             << "Failed to download update package: it is larger than the 512 MiB limit, so the "
                                "download was stopped.";
    QTest::newRow("Chinese") << true << "下载更新包失败：文件超过 512 MiB 的大小上限，已停止下载。";
}

void TestAboutDialog::oversizedInstallerRefused()
{
    QFETCH(bool, chinese);
    QFETCH(QString, message);
    server->answer(kFeedPath, R"({"quOrbelPro": "1.10.0"})");
    FakeUpdateServer::Route route;
    route.behaviour = FakeUpdateServer::Behaviour::Stream;
    // 600 MiB is 629145600 bytes, more than the 536870912 bytes of a 512 MiB limit. Streaming lets
    // the server send the body without holding it all.
    route.streamLength = 600LL * 1024 * 1024;
    server->setRoute(kInstallerPath, route);
    MainWindow window;
    window.setUiLanguage(chinese ? MainWindow::kChinese : MainWindow::kEnglish);
    QString question;
    QVERIFY(withAboutDialog(window, [&](const AboutView& v) {
        QTRY_VERIFY(v.updateNow->isEnabled());
        answerNextMessageBox(QMessageBox::Yes, &question);
        v.updateNow->click();
        QTRY_VERIFY(v.shown(v.error));
        QCOMPARE(v.error->text(), message);
        // A refused download leaves no Update now, only a new check.
        QVERIFY(!v.shown(v.updateNow));
        QVERIFY(v.check->isEnabled());
    }));
    // The stopped download must leave no partial file in the temporary folder.
    QCOMPARE(QDir(tempRoot->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestAboutDialog::failedCheckIsTold_data()
{
    // Besides a URL, "silent" is also accepted: a local route that never answers within the
    // shortened timeout.
    QTest::addColumn<QString>("feed"); // "server": the local server's feed, answering `status`
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("message");
    // A free port that nothing listens on, so connecting is refused.
    const QString closed = QString("http://127.0.0.1:%1/products/version.json").arg(testsupport::freeTcpPort());
    // The .invalid top-level domain is reserved and never resolves, so this host always fails
    // lookup.
    const QString unknown = "http://updates.quorbel-no-such-host.invalid/products/version.json";
    QTest::newRow("unknown host") << unknown << 0 << false
                                  << "Cannot check for updates at updates.quorbel-no-such-host.invalid: the host name "
                                     "cannot be resolved";
    QTest::newRow("unknown host, Chinese") << unknown << 0 << true
                                           << "无法在 updates.quorbel-no-such-host.invalid 检查更新：无法解析主机名";
    QTest::newRow("closed port") << closed << 0 << false << "Cannot check for updates at 127.0.0.1: connection refused";
    QTest::newRow("closed port, Chinese") << closed << 0 << true << "无法在 127.0.0.1 检查更新：连接被拒绝";
    // A 503 is told as a server error even though the body carries JSON.
    QTest::newRow("server error, Chinese") << "server" << 503 << true
                                           << "无法在 127.0.0.1 检查更新：服务器返回了错误 (HTTP 503)";
    QTest::newRow("no answer within the limit")
        << "silent" << 0 << false << "Cannot check for updates at 127.0.0.1: the connection timed out";
    QTest::newRow("no answer within the limit, Chinese") << "silent" << 0 << true
                                                         << "无法在 127.0.0.1 检查更新：连接超时";
    // A 200 whose JSON names only another product yields the not-found message.
    QTest::newRow("no version in the feed, Chinese") << "server" << 200 << true << "未找到本产品的版本信息。";
}

void TestAboutDialog::failedCheckIsTold()
{
    QFETCH(QString, feed);
    QFETCH(int, status);
    QFETCH(bool, chinese);
    QFETCH(QString, message);
    // Starts from the service init set, so the local URLs stay unless a row replaces the feed URL.
    UpdateService service = updateService();
    // 500 ms makes the silent rows end in a timeout quickly.
    service.feedTimeoutMs = 500;
    if (feed == "silent")
        server->setRoute(kFeedPath, {200, {}, FakeUpdateServer::Behaviour::Silent});
    else if (feed == "server")
        server->answer(kFeedPath, R"({"someOtherProduct": "9.0.0"})", status);
    else
        service.feedUrl = feed;
    // Set before the window is built.
    setUpdateServiceForTesting(service);
    MainWindow window;
    window.setUiLanguage(chinese ? MainWindow::kChinese : MainWindow::kEnglish);
    QVERIFY(withAboutDialog(window, [&](const AboutView& v) {
        // A name lookup may take a while, so this waits longer than QTRY's default.
        QTRY_VERIFY_WITH_TIMEOUT(v.shown(v.error), kEventuallyMs);
        QCOMPARE(v.error->text(), message);
        // After a failed check the latest label falls back to the dash, with no Update now.
        QCOMPARE(v.latest->text(), noVersionText());
        QVERIFY(!v.shown(v.updateNow));
    }));
}

void TestAboutDialog::failedDownloadIsTold_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("message");
    QTest::newRow("English") << false << "Cannot download the update from 127.0.0.1: connection refused";
    QTest::newRow("Chinese") << true << "无法从 127.0.0.1 下载更新：连接被拒绝";
}

void TestAboutDialog::failedDownloadIsTold()
{
    QFETCH(bool, chinese);
    QFETCH(QString, message);
    server->answer(kFeedPath, R"({"quOrbelPro": "1.10.0"})");
    // The feed answers; the package lies on a server that is not there.
    UpdateService service = updateService();
    // The feed still answers on the local server, but the package URL points at a free port, so
    // only the download is refused.
    service.downloadBaseUrl = QString("http://127.0.0.1:%1/products/").arg(testsupport::freeTcpPort());
    setUpdateServiceForTesting(service);
    MainWindow window;
    window.setUiLanguage(chinese ? MainWindow::kChinese : MainWindow::kEnglish);
    QString question;
    QVERIFY(withAboutDialog(window, [&](const AboutView& v) {
        QTRY_VERIFY(v.updateNow->isEnabled());
        answerNextMessageBox(QMessageBox::Yes, &question);
        v.updateNow->click();
        QTRY_VERIFY(v.shown(v.error));
        QCOMPARE(v.error->text(), message);
        QVERIFY(v.check->isEnabled());
    }));
    // A download refused at connect leaves nothing in the temporary folder.
    QCOMPARE(QDir(tempRoot->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

QUORB_TEST_MAIN(TestAboutDialog)
#include "tst_aboutdialog.moc"
