// The network proxy dialog driven through its widgets: what it shows for
// each stored mode, what Save and Cancel store, credentials kept off the
// screen, and detection that never stalls the GUI thread.
#include "support/mainwindowtestaccess.h"
#include "modalanswer.h"
#include "base/settingsstore.h"
#include "net/networkproxysettings.h"
#include "ui/networkproxydialog.h"
#include "support/proxypeers.h"
#include "support/socketpeers.h"
#include "support/testsupport.h"
#include "ui/mainwindow.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace nps = NetworkProxySettings;
using namespace testsupport;

namespace {

const QString kDetecting = "Detecting proxies...";

struct ProxyDialogView {
    QDialog* dialog = nullptr;
    QComboBox* mode = nullptr;
    QLineEdit* http = nullptr;
    QLineEdit* socks = nullptr;
    QLabel* status = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

ProxyDialogView viewOf(QDialog* dialog)
{
    ProxyDialogView v;
    v.dialog = dialog;
    v.mode = dialog->findChild<QComboBox*>();
    const QList<QLineEdit*> edits = dialog->findChildren<QLineEdit*>();
    if (edits.size() == 2) {
        v.http = edits[0];
        v.socks = edits[1];
    }
    v.status = dialog->findChild<QLabel*>("proxyStatus");
    v.buttons = dialog->findChild<QDialogButtonBox*>();
    return v;
}

// Opens the dialog from the Tools menu and runs `inspect` inside its modal
// loop; closes it afterwards (Cancel) unless `inspect` did.
bool withProxyDialog(MainWindow& window, const std::function<void(const ProxyDialogView&)>& inspect)
{
    ModalAnswer answer([&](QWidget* modal) {
        auto* dialog = qobject_cast<QDialog*>(modal);
        if (!dialog)
            return;
        const ProxyDialogView view = viewOf(dialog);
        if (view.mode && view.http && view.socks && view.status && view.buttons)
            inspect(view);
        if (dialog->isVisible())
            dialog->reject();
    });
    MainWindowTestAccess(window).networkProxyAction()->trigger();
    return answer.answered();
}

void storeProxy(nps::Mode mode, const QString& http, const QString& socks)
{
    nps::setMode(mode);
    nps::setManualHttpProxyUrl(http);
    nps::setManualSocksProxyUrl(socks);
}

QVariant storedValue(const char* key)
{
    QSettings s(settingsstore::kOrganisation, settingsstore::kApplication);
    return s.value(key);
}

bool waitForDetection(const ProxyDialogView& v, int timeoutMs = 15000)
{
    return QTest::qWaitFor([&] { return v.status->text() != kDetecting; }, timeoutMs);
}

} // namespace

class TestProxyDialog : public QObject {
    Q_OBJECT
private slots:
    void init();

    void openState_data();
    void openState();
    void autoShowsDetectedSocksOnly();
    void autoMasksCredentials();
    void autoDetectionKeepsEventLoopTurning();
    void switchingAwayDropsDetection();

    void save_data();
    void save();
    void cancelStoresNothing();
};


void TestProxyDialog::init()
{
    clearProxyConfiguration();
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestProxyDialog::openState_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("http");
    QTest::addColumn<QString>("socks");
    QTest::addColumn<QString>("comboText");
    QTest::addColumn<bool>("editable");
    QTest::addColumn<QString>("httpPlaceholder");
    QTest::addColumn<QString>("socksPlaceholder");
    QTest::addColumn<QString>("status");
    const QString httpExample = "e.g. http://127.0.0.1:10809";
    const QString socksExample = "e.g. socks5://127.0.0.1:10808";
    QTest::newRow("off") << false << int(nps::Off) << "http://10.0.0.1:3128" << "" << "Off (direct)" << false << ""
                         << "" << "Direct connection";
    QTest::newRow("off, Chinese") << true << int(nps::Off) << "" << "" << "关闭（直连）" << false << "" << ""
                                  << "直接连接";
    QTest::newRow("manual, nothing stored") << false << int(nps::Manual) << "" << "" << "Manual" << true
                                            << httpExample << socksExample << "No proxy detected";
    QTest::newRow("manual, nothing stored, Chinese")
        << true << int(nps::Manual) << "" << "" << "手动" << true << "例如 http://127.0.0.1:10809"
        << "例如 socks5://127.0.0.1:10808" << "未检测到代理";
    QTest::newRow("manual, both stored")
        << false << int(nps::Manual) << "http://10.0.0.1:3128" << "socks5://10.0.0.2:1080" << "Manual" << true
        << httpExample << socksExample << "HTTP  http://10.0.0.1:3128   |   SOCKS  socks5://10.0.0.2:1080";
    QTest::newRow("manual, credentials masked")
        << false << int(nps::Manual) << "http://alice:s3cret@10.0.0.1:3128" << "socks5://bob:hunter2@10.0.0.2:1080"
        << "Manual" << true << httpExample << socksExample
        << "HTTP  http://10.0.0.1:3128   |   SOCKS  socks5://10.0.0.2:1080";
}

void TestProxyDialog::openState()
{
    QFETCH(bool, chinese);
    QFETCH(int, mode);
    QFETCH(QString, http);
    QFETCH(QString, socks);
    QFETCH(QString, comboText);
    QFETCH(bool, editable);
    QFETCH(QString, httpPlaceholder);
    QFETCH(QString, socksPlaceholder);
    QFETCH(QString, status);
    storeProxy(nps::Mode(mode), http, socks);
    MainWindow window;
    window.setUiLanguage(chinese ? MainWindow::kChinese : MainWindow::kEnglish);
    const bool opened = withProxyDialog(window, [&](const ProxyDialogView& v) {
        QCOMPARE(v.mode->count(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(v.mode->itemData(i).toInt(), i);
        QCOMPARE(v.mode->currentText(), comboText);
        QCOMPARE(v.http->isEnabled(), editable);
        QCOMPARE(v.socks->isEnabled(), editable);
        QCOMPARE(v.http->isReadOnly(), !editable);
        QCOMPARE(v.http->placeholderText(), httpPlaceholder);
        QCOMPARE(v.socks->placeholderText(), socksPlaceholder);
        // The edit fields hold the real text; only the status is masked.
        QCOMPARE(v.http->text(), editable ? http : QString());
        QCOMPARE(v.socks->text(), editable ? socks : QString());
        QCOMPARE(v.status->text(), status);
    });
    QVERIFY(opened);
}

void TestProxyDialog::autoShowsDetectedSocksOnly()
{
    QUORB_RUN_IN_PRIVATE_NETWORK();
    PeerProcess microsocks;
    QVERIFY2(startMicrosocks(microsocks, 7891), qPrintable(microsocks.errorString()));
    nps::setMode(nps::Auto);
    MainWindow window;
    const bool opened = withProxyDialog(window, [&](const ProxyDialogView& v) {
        QCOMPARE(v.mode->currentText(), QString("Auto"));
        QVERIFY(v.http->isEnabled());
        QVERIFY(v.http->isReadOnly());
        QVERIFY(v.socks->isReadOnly());
        QVERIFY(waitForDetection(v));
        QCOMPARE(v.http->text(), QString());
        // The empty field says that nothing was found and the form it takes.
        QCOMPARE(v.http->placeholderText(), QString("None detected (form: http://host:port)"));
        QCOMPARE(v.socks->text(), QString("127.0.0.1:7891"));
        QCOMPARE(v.status->text(), QString("SOCKS  127.0.0.1:7891"));
    });
    QVERIFY(opened);
}

void TestProxyDialog::autoMasksCredentials()
{
    QUORB_RUN_IN_PRIVATE_NETWORK();
    // In effect for the stored choice: a remote proxy with a user and password.
    storeProxy(nps::Manual, "http://alice:s3cret@10.9.8.7:3128", "");
    MainWindow window;
    const bool opened = withProxyDialog(window, [&](const ProxyDialogView& v) {
        v.mode->setCurrentIndex(v.mode->findData(int(nps::Auto)));
        QVERIFY(waitForDetection(v));
        QCOMPARE(v.http->text(), QString("http://10.9.8.7:3128"));
        QCOMPARE(v.status->text(), QString("HTTP  http://10.9.8.7:3128"));
    });
    QVERIFY(opened);
}

void TestProxyDialog::autoDetectionKeepsEventLoopTurning()
{
    // A detection that blocks until the test lets it answer. Had the dialog
    // run it on the GUI thread, the timer below could not fire while it
    // waits, and the detection would wait out its bound unreleased.
    struct Gate {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> started{false};
        std::atomic<bool> waitedOut{false};
    };
    const auto gate = std::make_shared<Gate>();
    const NetworkProxyDialog::Detection blocked = [gate] {
        gate->started = true;
        if (gate->released.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            gate->waitedOut = true;
        return std::pair<QString, QString>("http://bob:hunter2@10.1.2.3:3128", "127.0.0.1:7891");
    };
    const auto releaseOnExit = qScopeGuard([gate] {
        if (gate->released.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            gate->release.set_value();
    });
    nps::setMode(nps::Manual);
    QWidget owner;
    NetworkProxyDialog dialog(false, &owner, blocked);
    const ProxyDialogView v = viewOf(&dialog);
    QVERIFY(v.mode && v.status && v.http && v.socks);

    v.mode->setCurrentIndex(v.mode->findData(int(nps::Auto)));
    QCOMPARE(v.status->text(), kDetecting);
    QVERIFY(QTest::qWaitFor([&] { return gate->started.load(); }, 20000));
    bool turnedWhileBlocked = false;
    QTimer::singleShot(0, &dialog, [&] {
        turnedWhileBlocked = gate->released.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    });
    QVERIFY(QTest::qWaitFor([&] { return turnedWhileBlocked; }, 20000));
    QCOMPARE(v.status->text(), kDetecting);

    gate->release.set_value();
    QVERIFY(waitForDetection(v, 20000));
    QVERIFY(!gate->waitedOut.load());
    QCOMPARE(v.http->text(), QString("http://10.1.2.3:3128"));
    QCOMPARE(v.socks->text(), QString("127.0.0.1:7891"));
}

void TestProxyDialog::switchingAwayDropsDetection()
{
    QUORB_RUN_IN_PRIVATE_NETWORK();
    PeerProcess microsocks;
    QVERIFY2(startMicrosocks(microsocks, 7891), qPrintable(microsocks.errorString()));
    nps::setMode(nps::Auto);
    MainWindow window;
    const bool opened = withProxyDialog(window, [&](const ProxyDialogView& v) {
        // Switch to Manual before the Auto answer arrives; it must not land.
        v.mode->setCurrentIndex(v.mode->findData(int(nps::Manual)));
        QTest::qWait(1500);
        QCOMPARE(v.socks->text(), QString());
        QCOMPARE(v.status->text(), QString("No proxy detected"));
        QVERIFY(!v.http->isReadOnly());
    });
    QVERIFY(opened);
}

void TestProxyDialog::save_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("typedHttp");
    QTest::addColumn<QString>("typedSocks");
    QTest::addColumn<QString>("storedHttp");
    QTest::addColumn<QString>("storedSocks");
    QTest::addColumn<QString>("proxyHost"); // application proxy; empty: none
    QTest::newRow("manual, trimmed") << int(nps::Manual) << "  http://10.0.0.5:3128 " << " socks5://10.0.0.6:1080  "
                                     << "http://10.0.0.5:3128" << "socks5://10.0.0.6:1080" << "10.0.0.5";
    QTest::newRow("manual, empty fields") << int(nps::Manual) << "" << "" << "" << "" << "";
    QTest::newRow("manual, stored as typed") << int(nps::Manual) << "not a url" << "x" << "not a url" << "x" << "";
    QTest::newRow("off keeps manual URLs") << int(nps::Off) << "" << "" << "http://10.1.1.1:8080"
                                           << "socks5://10.1.1.2:1080" << "";
}

void TestProxyDialog::save()
{
    QFETCH(int, mode);
    QFETCH(QString, typedHttp);
    QFETCH(QString, typedSocks);
    QFETCH(QString, storedHttp);
    QFETCH(QString, storedSocks);
    QFETCH(QString, proxyHost);
    storeProxy(nps::Manual, "http://10.1.1.1:8080", "socks5://10.1.1.2:1080");
    // Something else in effect, so a change is visible.
    MainWindow window;
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "10.7.7.7", 7));
    const bool opened = withProxyDialog(window, [&](const ProxyDialogView& v) {
        v.mode->setCurrentIndex(v.mode->findData(mode));
        if (mode == nps::Manual) {
            v.http->setText(typedHttp);
            v.socks->setText(typedSocks);
        }
        v.buttons->button(QDialogButtonBox::Save)->click();
        QVERIFY(!v.dialog->isVisible());
    });
    QVERIFY(opened);
    QCOMPARE(storedValue("proxy_mode").toString(), nps::modeToString(nps::Mode(mode)));
    QCOMPARE(storedValue("proxy_http_url").toString(), storedHttp);
    QCOMPARE(storedValue("proxy_socks_url").toString(), storedSocks);
    if (proxyHost.isEmpty()) {
        QTRY_COMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    } else {
        QTRY_COMPARE(QNetworkProxy::applicationProxy().hostName(), proxyHost);
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::HttpProxy);
    }
}

void TestProxyDialog::cancelStoresNothing()
{
    storeProxy(nps::Manual, "http://10.1.1.1:8080", "socks5://10.1.1.2:1080");
    MainWindow window;
    // After the window, which applies the stored choice when it starts.
    const QNetworkProxy sentinel(QNetworkProxy::HttpProxy, "10.7.7.7", 7);
    QNetworkProxy::setApplicationProxy(sentinel);
    // Through the Cancel button, and through Escape.
    for (bool escape : {false, true}) {
        const bool opened = withProxyDialog(window, [&](const ProxyDialogView& v) {
            v.http->setText("http://10.3.3.3:1");
            v.socks->setText("socks5://10.3.3.4:2");
            v.mode->setCurrentIndex(v.mode->findData(int(nps::Off)));
            if (escape)
                QTest::keyClick(v.dialog, Qt::Key_Escape);
            else
                v.buttons->button(QDialogButtonBox::Cancel)->click();
            QVERIFY(!v.dialog->isVisible());
        });
        QVERIFY(opened);
    }
    QTest::qWait(200);
    QCOMPARE(nps::mode(), nps::Manual);
    QCOMPARE(nps::manualHttpProxyUrl(), QString("http://10.1.1.1:8080"));
    QCOMPARE(nps::manualSocksProxyUrl(), QString("socks5://10.1.1.2:1080"));
    QCOMPARE(QNetworkProxy::applicationProxy(), sentinel);
}

QUORB_TEST_MAIN(TestProxyDialog)
#include "tst_proxydialog.moc"
