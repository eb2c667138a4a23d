/*
 * Tests the update client: version parsing and comparison, installer-name checks, the version feed
 * check and the installer download. Before each test, init builds a fresh fake HTTP server, a
 * network manager with no proxy, an update service pointed at that server, and a private temporary
 * directory exported as TMPDIR; cleanup deletes them again. runCheck and runDownload turn the
 * asynchronous checkForUpdates and downloadAndRunInstaller calls into plain return values, each
 * with a QObject context that lives only for that call. The download tests then inspect the
 * temporary directory to see what each download left behind.
 */
#include "app/updateclient.h"
#include "support/fakeupdateserver.h"
#include "support/streamreceivers.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using testsupport::FakeUpdateServer;

class TestUpdateClient : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void parseVersionCases_data();
    void parseVersionCases();
    void compareVersionCases_data();
    void compareVersionCases();
    void installerNameCases_data();
    void installerNameCases();

    void feedFormats_data();
    void feedFormats();
    void silentFeedEndsAtItsLimit();
    void feedSizeLimit_data();
    void feedSizeLimit();
    void feedRequestCarriesUserAgent();

    void downloadSavesInPrivateFolder_data();
    void downloadSavesInPrivateFolder();
    void downloadedInstallerIsNeverRun();
    void plantedLinkIsNotFollowed();
    void downloadErrors_data();
    void downloadErrors();
    void contextGoneAbortsDownload();
    void oversizedDownloadIsRefused_data();
    void oversizedDownloadIsRefused();

private:
    QStringList tempEntries() const;

    std::optional<AppUpdateInfo> runCheck();
    std::optional<std::pair<bool, QString>> runDownload(const QString& url, int waitMs = 10000);

    // These three are owned raw pointers. init creates them and cleanup deletes them, so no test
    // sees another test's server routes, replies or files.
    FakeUpdateServer* server = nullptr;
    QNetworkAccessManager* manager = nullptr;
    QTemporaryDir* tempRoot = nullptr;
};

// QtTest runs this before every test function. The server must be listening before url() is asked
// for the addresses below.
void TestUpdateClient::init()
{
    server = new FakeUpdateServer;
    QVERIFY(server->listen());
    manager = new QNetworkAccessManager;
    // With no proxy, requests reach the loopback server directly even if the environment sets a
    // proxy.
    manager->setProxy(QNetworkProxy::NoProxy);
    UpdateService service;
    service.feedUrl = server->url("/products/version.json");
    service.downloadBaseUrl = server->url("/products/");
    service.productPageUrl = server->url("/");
    // The feed lives at /products/version.json and downloads at /products/<installer name>, so a
    // download URL is the base with the installer name appended.
    setUpdateServiceForTesting(service);
    // The temporary location of this test alone.
    tempRoot = new QTemporaryDir;
    QVERIFY(tempRoot->isValid());
    // On Unix, QDir::tempPath() follows TMPDIR. Any folder a download creates therefore lands
    // under tempRoot, where tempEntries and the folder checks look for it.
    qputenv("TMPDIR", tempRoot->path().toLocal8Bit());
}

// Unsetting TMPDIR also undoes the override that downloadErrors sets for its unusable-directory
// row.
void TestUpdateClient::cleanup()
{
    delete manager;
    delete server;
    delete tempRoot;
    qunsetenv("TMPDIR");
}

// Returns nullopt if the callback never comes within 10 s, or if it comes more than once. The
// context dies on return, which cuts off any late call.
std::optional<AppUpdateInfo> TestUpdateClient::runCheck()
{
    QObject context;
    std::optional<AppUpdateInfo> result;
    int calls = 0;
    checkForUpdates(manager, &context, [&](const AppUpdateInfo& info) {
        result = info;
        ++calls;
    });
    if (!QTest::qWaitFor([&] { return calls > 0; }, 10000))
        return std::nullopt;
    // This short pause lets a duplicate queued callback arrive, so the calls != 1 check can catch
    // it.
    QTest::qWait(50);
    if (calls != 1)
        return std::nullopt;
    return result;
}

// What the download left in this test's temporary location.
QStringList TestUpdateClient::tempEntries() const
{
    // Hidden and System are included so that dot-files and, on Unix, dangling symlinks count as
    // leftovers too.
    return QDir(tempRoot->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Returns nullopt if the callback has not run within waitMs.
std::optional<std::pair<bool, QString>> TestUpdateClient::runDownload(const QString& url, int waitMs)
{
    QObject context;
    std::optional<std::pair<bool, QString>> result;
    // An event loop of its own: a polling wait sleeps between its rounds
    // and would pace a large body to a crawl.
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    downloadAndRunInstaller(manager, url, &context, [&](bool ok, const UpdateFailure& failure) {
        // Only the technical text of the failure is kept; the tests match on it.
        result = std::make_pair(ok, failure.technical);
        loop.quit();
    });
    // The callback may already have run inside the call, as with a blank address. In that case
    // quit() was called before any loop ran and had no effect, so exec() would block until the
    // timer fired.
    if (!result)
        loop.exec();
    return result;
}

// Missing parts count as zero, empty parts are dropped and parts beyond the third are ignored. Any
// non-digit suffix makes the text invalid. "99999999999" is above the largest int (2147483647), so
// it is invalid too.
void TestUpdateClient::parseVersionCases_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<int>("patch");
    QTest::newRow("three parts") << "1.3.0" << true << 1 << 3 << 0;
    QTest::newRow("two parts") << "1.3" << true << 1 << 3 << 0;
    QTest::newRow("one part") << "2" << true << 2 << 0 << 0;
    QTest::newRow("empty part dropped") << "1..3" << true << 1 << 3 << 0;
    QTest::newRow("fourth part ignored") << "1.3.0.7" << true << 1 << 3 << 0;
    QTest::newRow("suffix") << "1.3-beta" << false << 0 << 0 << 0;
    QTest::newRow("empty") << "" << false << 0 << 0 << 0;
    QTest::newRow("dots only") << "..." << false << 0 << 0 << 0;
    QTest::newRow("overflow") << "99999999999.1" << false << 0 << 0 << 0;
}

void TestUpdateClient::parseVersionCases()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const VersionTriple v = parseVersion(text);
    QCOMPARE(v.valid, valid);
    // The number columns matter only for valid rows; the zeros in invalid rows are never read.
    if (valid) {
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(int, patch);
        QCOMPARE(v.major, major);
        QCOMPARE(v.minor, minor);
        QCOMPARE(v.patch, patch);
    }
}

// Parts are compared as numbers: 1.10.0 against 1.2.0 compares 10 with 2 and comes out positive,
// although text order would say the opposite. When either side is invalid, the comparison falls
// back to case-insensitive text, so "abc" against "ABD" is decided by c < d.
void TestUpdateClient::compareVersionCases_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");
    QTest::newRow("numeric not textual") << "1.10.0" << "1.2.0" << 1;
    QTest::newRow("missing parts are zero") << "1.2" << "1.2.0" << 0;
    QTest::newRow("older") << "1.2.0" << "1.2.1" << -1;
    QTest::newRow("major wins") << "2" << "1.99.99" << 1;
    QTest::newRow("text when one is invalid") << "abc" << "ABD" << -1;
    QTest::newRow("text ignores case") << "Beta" << "beta" << 0;
}

void TestUpdateClient::compareVersionCases()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    const int result = compareVersions(a, b);
    // The sign is taken because compareVersions may return any magnitude.
    QCOMPARE((result > 0) - (result < 0), sign);
}

// The rows accept the prefix with or without an underscore between its words, an optional
// underscore before the version, any letter case and blanks around the name. They refuse other
// extensions and other prefixes, and any name with a separator, a percent escape, a space or a
// query.
void TestUpdateClient::installerNameCases_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version"); // empty: refused
    QTest::newRow("plain") << "quOrbelPro_Setup_1.3.0.exe" << "1.3.0";
    QTest::newRow("second prefix") << "quOrbel_Pro_Setup_1.4.exe" << "1.4";
    QTest::newRow("no underscore") << "quOrbelPro_Setup1.4.exe" << "1.4";
    QTest::newRow("any case") << "QUORBELPRO_SETUP_1.4.0.EXE" << "1.4.0";
    QTest::newRow("blanks around") << "  quOrbelPro_Setup_1.3.0.exe \t" << "1.3.0";
    QTest::newRow("not exe") << "quOrbelPro_Setup_1.3.0.msi" << "";
    QTest::newRow("other prefix") << "Other_Setup_1.3.0.exe" << "";
    QTest::newRow("no version") << "quOrbelPro_Setup_.exe" << "";
    QTest::newRow("suffix version") << "quOrbelPro_Setup_1.3-beta.exe" << "";
    QTest::newRow("path separator") << "quOrbelPro_Setup_1.3.0.x/../y.exe" << "";
    QTest::newRow("dot dot") << "quOrbelPro_Setup_1.3.0/../../evil.exe" << "";
    QTest::newRow("backslash") << "quOrbelPro_Setup_1.3.0\\..\\evil.exe" << "";
    QTest::newRow("percent slash") << "quOrbelPro_Setup_1.3%2F..%2Fevil.exe" << "";
    QTest::newRow("extra text") << "quOrbelPro_Setup_1.3.0 evil.exe" << "";
    QTest::newRow("query") << "quOrbelPro_Setup_1.3.0.exe?x=.exe" << "";
}

void TestUpdateClient::installerNameCases()
{
    QFETCH(QString, name);
    QFETCH(QString, version);
    // value_or maps a refusal to an empty string, so one column covers both outcomes.
    const std::optional<QString> found = versionFromInstallerName(name);
    QCOMPARE(found.value_or(QString()), version);
}

// The feed may take three shapes. A JSON object is searched by known product keys in a fixed
// order, and the first string value wins. A JSON array must hold installer names, and the highest
// valid one wins. Anything that is not JSON is read line by line. The running build is 1.2.0, so
// "1.2" compares equal to it and reports no update.
void TestUpdateClient::feedFormats_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("latest");    // "—" for a failure
    QTest::addColumn<QString>("installer"); // empty for a failure
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("error");     // substring; empty for success
    const QString dash = noVersionText();
    const QString notFound = "Version info not found for this product.";
    QTest::newRow("object, first key, version")
        << QByteArray(R"({"quOrbelPro": "1.3.0"})") << 200 << "1.3.0" << "quOrbelPro_Setup_1.3.0.exe" << true << "";
    // When the value is already an installer name it is kept as given; a bare version is turned
    // into a name with the first prefix.
    QTest::newRow("object, second key, installer name")
        << QByteArray(R"({"quOrbel Pro": "quOrbel_Pro_Setup_1.3.0.exe"})") << 200 << "1.3.0"
        << "quOrbel_Pro_Setup_1.3.0.exe" << true << "";
    QTest::newRow("object, only the fourth key")
        << QByteArray(R"({"other": "9.9.9", "quOrbel_Pro": " 1.10.0 "})") << 200 << "1.10.0"
        << "quOrbelPro_Setup_1.10.0.exe" << true << "";
    // A number value does not stop the search; the next key's string is used instead.
    QTest::newRow("object, number skipped for the next key")
        << QByteArray(R"({"quOrbelPro": 2, "QuOrbelPro": "1.4"})") << 200 << "1.4" << "quOrbelPro_Setup_1.4.exe"
        << true << "";
    QTest::newRow("object, same version is up to date")
        << QByteArray(R"({"quOrbelPro": "1.2"})") << 200 << "1.2" << "quOrbelPro_Setup_1.2.exe" << false << "";
    QTest::newRow("object, hostile version refused")
        << QByteArray(R"({"quOrbelPro": "1.3.0.x/../y"})") << 200 << dash << "" << false << notFound;
    QTest::newRow("object, no known key") << QByteArray(R"({"Other": "1.3.0"})") << 200 << dash << "" << false
                                          << notFound;
    QTest::newRow("array, highest of names")
        << QByteArray(R"(["quOrbelPro_Setup_1.2.5.exe", "quOrbelPro_Setup_1.3.0.exe", "quOrbelPro_Setup_1.2.9.exe"])")
        << 200 << "1.3.0" << "quOrbelPro_Setup_1.3.0.exe" << true << "";
    QTest::newRow("array, hostile name passed over")
        << QByteArray(R"(["quOrbelPro_Setup_1.2.5.exe", "quOrbelPro_Setup_9.0/../../x.exe"])") << 200 << "1.2.5"
        << "quOrbelPro_Setup_1.2.5.exe" << true << "";
    QTest::newRow("array of bare versions") << QByteArray(R"(["1.3.0", "1.4.0"])") << 200 << dash << "" << false
                                            << notFound;
    // 1.3 and 1.3.0 compare equal, and the first of equals is kept, so the result is the 1.3 name,
    // not the later 1.3.0 one. Blank lines and readme.txt are skipped.
    QTest::newRow("lines, CR LF, blanks, first of equals")
        << QByteArray("\r\n  quOrbelPro_Setup_1.2.5.exe  \r\n\r\nquOrbel_Pro_Setup_1.3.exe\r\n"
                      "quOrbelPro_Setup_1.3.0.exe\r\n   \r\nreadme.txt\r\n")
        << 200 << "1.3" << "quOrbel_Pro_Setup_1.3.exe" << true << "";
    // The "{ broken" line fails as JSON and then simply does not match as a name; the next line
    // supplies the version.
    QTest::newRow("invalid JSON read as lines")
        << QByteArray("{ broken\nquOrbelPro_Setup_1.3.0.exe\n") << 200 << "1.3.0" << "quOrbelPro_Setup_1.3.0.exe"
        << true << "";
    QTest::newRow("empty body") << QByteArray("  \r\n ") << 200 << dash << "" << false << notFound;
    QTest::newRow("not found") << QByteArray("gone") << 404 << dash << "" << false << "Not Found";
}

void TestUpdateClient::feedFormats()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, latest);
    QFETCH(QString, installer);
    QFETCH(bool, available);
    QFETCH(QString, error);
    server->answer("/products/version.json", body, status);
    const std::optional<AppUpdateInfo> info = runCheck();
    // runCheck returns nullopt both on a timeout and on repeated calls.
    QVERIFY2(info, "the callback runs exactly once");
    QCOMPARE(info->currentVersion, QString("1.2.0"));
    QCOMPARE(info->latestVersion, latest);
    QCOMPARE(info->installerFileName, installer);
    QCOMPARE(info->updateAvailable, available);
    if (error.isEmpty()) {
        QCOMPARE(info->failure.technical, QString());
        // On success the download URL is the download base plus the installer name. On any failure
        // it stays empty.
        QCOMPARE(info->downloadUrl, server->url("/products/") + installer);
    } else {
        QVERIFY2(info->failure.technical.contains(error, Qt::CaseInsensitive), qPrintable(info->failure.technical));
        QCOMPARE(info->downloadUrl, QString());
    }
}

// The server accepts the request but never answers, so only feedTimeoutMs can end it. The 5 s
// bound sits well below runCheck's 10 s wait, which tells the two apart.
void TestUpdateClient::silentFeedEndsAtItsLimit()
{
    UpdateService service = updateService();
    service.feedTimeoutMs = 300;
    setUpdateServiceForTesting(service);
    server->setRoute("/products/version.json", {200, {}, FakeUpdateServer::Behaviour::Silent});
    QElapsedTimer clock;
    clock.start();
    const std::optional<AppUpdateInfo> info = runCheck();
    QVERIFY(info);
    QVERIFY2(clock.elapsed() < 5000, "the limit ends the request");
    QCOMPARE(info->latestVersion, noVersionText());
    QVERIFY2(!info->failure.technical.isEmpty(), "a cancelled request reports the framework's text");
    QVERIFY(!info->updateAvailable);
}

void TestUpdateClient::feedSizeLimit_data()
{
    QTest::addColumn<qint64>("extraBytes"); // beyond the feed's limit
    QTest::addColumn<QString>("latest");
    QTest::newRow("exactly the limit is read") << qint64(0) << "1.3.0";
    QTest::newRow("one byte over is no version") << qint64(1) << noVersionText();
}

// A body of exactly maxFeedBytes is read. One byte more yields no version at all, even though
// every line is valid, so an oversized feed is refused rather than truncated.
void TestUpdateClient::feedSizeLimit()
{
    QFETCH(qint64, extraBytes);
    QFETCH(QString, latest);
    // Valid names all the way, blank lines filling up to the size asked.
    const QByteArray line = "quOrbelPro_Setup_1.3.0.exe\n";
    const qint64 size = updateService().maxFeedBytes + extraBytes;
    QByteArray body;
    // Whole 27-byte lines are added while they fit, and newlines then pad to the exact size. With
    // a limit of 100 this gives three lines (81 bytes) and 19 newlines.
    while (body.size() + line.size() <= size)
        body += line;
    body += QByteArray(size - body.size(), '\n');
    QCOMPARE(body.size(), size);
    server->answer("/products/version.json", body);
    const std::optional<AppUpdateInfo> info = runCheck();
    QVERIFY(info);
    QCOMPARE(info->latestVersion, latest);
    QCOMPARE(info->updateAvailable, extraBytes == 0);
    QCOMPARE(info->failure.technical, extraBytes == 0 ? QString() : QString("Version info not found for this product."));
}

// The server records each raw request head. The whole head is lowercased, so the header name and
// the agent value both match regardless of case; the value must carry the current version 1.2.0.
void TestUpdateClient::feedRequestCarriesUserAgent()
{
    server->answer("/products/version.json", R"({"quOrbelPro": "1.3.0"})");
    QVERIFY(runCheck());
    QCOMPARE(server->requestHeads().size(), 1);
    const QByteArray head = server->requestHeads().first();
    QVERIFY2(head.startsWith("GET /products/version.json "), head.constData());
    QVERIFY2(head.toLower().contains("\r\nuser-agent: quorbel/1.2.0"), head.constData());
}

// A path ending in a slash has no file name, so the saved name falls back to the installer name
// for the current version, 1.2.0.
void TestUpdateClient::downloadSavesInPrivateFolder_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("savedName");
    QTest::newRow("name from the address") << "/products/quOrbelPro_Setup_1.3.0.exe" << "quOrbelPro_Setup_1.3.0.exe";
    QTest::newRow("trailing slash") << "/products/" << "quOrbelPro_Setup_1.2.0.exe";
}

void TestUpdateClient::downloadSavesInPrivateFolder()
{
    QFETCH(QString, path);
    QFETCH(QString, savedName);
    QByteArray bytes;
    // char(i * 7) wraps around, giving varied bytes, so a truncated or altered copy fails the
    // comparison at the end.
    for (int i = 0; i < 300000; ++i)
        bytes += char(i * 7);
    server->answer(path, bytes);
    const auto result = runDownload(server->url(path));
    QVERIFY(result);
    // On this platform the installer is not started. The call reports failure, and its message
    // names the saved path.
    QVERIFY2(!result->first, "a Windows installer cannot run here: reported as failure");
    const QString message = result->second;
    QVERIFY2(message.contains("Windows installer"), qPrintable(message));

    const QStringList folders = QDir(tempRoot->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(folders.size(), 1);
    const QString folder = QDir(tempRoot->path()).filePath(folders.first());
    // The 0x7777 mask keeps the owner, user, group and other permission bits. Only the owner and
    // user bits may be set, so the folder is private to the current user.
    QCOMPARE(QFileInfo(folder).permissions() & 0x7777,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
                 | QFile::ExeUser);
    const QString saved = QDir(folder).filePath(savedName);
    QVERIFY2(message.contains(saved), qPrintable(message));
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), bytes);
}

void TestUpdateClient::downloadedInstallerIsNeverRun()
{
    // If the downloaded body were ever executed as a script, it would create this marker file.
    const QString marker = QDir(tempRoot->path()).filePath("ran");
    const QByteArray script = "#!/bin/sh\ntouch '" + marker.toLocal8Bit() + "'\n";
    server->answer("/products/quOrbelPro_Setup_1.3.0.exe", script);
    const auto result = runDownload(server->url("/products/quOrbelPro_Setup_1.3.0.exe"));
    QVERIFY(result);
    QVERIFY(!result->first);
    QVERIFY2(result->second.contains("quOrbelPro_Setup_1.3.0.exe"), qPrintable(result->second));
    // This pause gives a wrongly started process time to create the marker.
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(marker), "nothing downloaded is executed");
}

// The link sits directly in tempRoot under the fallback name a trailing-slash download would use.
// Whether the download succeeds is not checked; only the victim's contents and the message are.
void TestUpdateClient::plantedLinkIsNotFollowed()
{
    // Someone sharing the temporary folder planted a link under the name the
    // package would get; the write must not land behind it.
    QTemporaryDir victimDir;
    const QString victim = QDir(victimDir.path()).filePath("victim");
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    const QString planted = QDir(tempRoot->path()).filePath("quOrbelPro_Setup_1.2.0.exe");
    QVERIFY(QFile::link(victim, planted));
    server->answer("/products/", "package");
    const auto result = runDownload(server->url("/products/"));
    QVERIFY(result);
    QFile f(victim);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("precious"));
    // The reported path must not be the planted link.
    QVERIFY(!result->second.contains(planted));
}

// "%1" is replaced by the server's base URL. The blank "  " address must count as empty. The last
// row points TMPDIR at a regular file, so the download's folder cannot be created there.
void TestUpdateClient::downloadErrors_data()
{
    QTest::addColumn<QString>("url");         // "%1" = the server's base
    QTest::addColumn<bool>("unusableTempDir");
    QTest::addColumn<QString>("message");     // substring
    QTest::newRow("empty address") << "  " << false << "Download URL is empty.";
    QTest::newRow("not found") << "%1/products/none.exe" << false << "Not Found";
    QTest::newRow("temporary location is a file") << "%1/products/quOrbelPro_Setup_1.3.0.exe" << true
                                              << "Failed to save update package.";
}

void TestUpdateClient::downloadErrors()
{
    QFETCH(QString, url);
    QFETCH(bool, unusableTempDir);
    QFETCH(QString, message);
    server->answer("/products/quOrbelPro_Setup_1.3.0.exe", "package");
    if (unusableTempDir) {
        const QString file = QDir(tempRoot->path()).filePath("plain-file");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        qputenv("TMPDIR", file.toLocal8Bit());
    }
    const auto result = runDownload(url.contains("%1") ? url.arg(server->url("")) : url);
    QVERIFY(result);
    QVERIFY(!result->first);
    QVERIFY2(result->second.contains(message, Qt::CaseInsensitive), qPrintable(result->second));
    const QStringList left = tempEntries();
    // After any of these failures, the temporary location holds nothing but the plain file this
    // test made itself.
    QVERIFY2(left.isEmpty() || left == QStringList{"plain-file"}, qPrintable(left.join(", ")));
}

// The context is heap-allocated so it can be deleted while the download is stalled. The test first
// waits until exactly one connection is open and one reply exists.
void TestUpdateClient::contextGoneAbortsDownload()
{
    server->setRoute("/products/quOrbelPro_Setup_1.3.0.exe",
                     {200, QByteArray(4096, 'x'), FakeUpdateServer::Behaviour::Stall});
    auto* context = new QObject;
    bool called = false;
    downloadAndRunInstaller(manager, server->url("/products/quOrbelPro_Setup_1.3.0.exe"), context,
                            [&](bool, const UpdateFailure&) { called = true; });
    QTRY_COMPARE(server->openConnections(), 1);
    QTest::qWait(100);
    QCOMPARE(manager->findChildren<QNetworkReply*>().size(), 1);

    delete context;
    // The server never sends the rest and the download's own limit is ten
    // minutes: the connection closes only because the context went.
    QTRY_VERIFY(server->closedConnections() == 1);
    // This delivers any deleteLater posted for the reply, so the reply count can fall to zero.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_COMPARE(manager->findChildren<QNetworkReply*>().size(), 0);
    QVERIFY2(!called, "no result for a context that is gone");
    // The partial package must be removed together with its folder.
    QVERIFY2(tempEntries().isEmpty(), "the partial package goes with its folder");
}

// When the length is announced and is over the limit, the client refuses before reading the body;
// the server may still have pushed up to 64 MiB into socket buffers. Without a length, the client
// reads until it passes 512 MiB, so 512 to 599 of the 600 MiB stream has gone out.
void TestUpdateClient::oversizedDownloadIsRefused_data()
{
    QTest::addColumn<bool>("announced");
    QTest::addColumn<qint64>("minSentMiB"); // what the server got to send before the client cut it off
    QTest::addColumn<qint64>("maxSentMiB");
    QTest::newRow("length announced: refused up front") << true << qint64(0) << qint64(64);
    QTest::newRow("no length: cut off past 512 MiB") << false << qint64(512) << qint64(599);
}

void TestUpdateClient::oversizedDownloadIsRefused()
{
    QFETCH(bool, announced);
    QFETCH(qint64, minSentMiB);
    QFETCH(qint64, maxSentMiB);
    constexpr qint64 kMiB = 1024 * 1024;
    FakeUpdateServer::Route route;
    route.behaviour = FakeUpdateServer::Behaviour::Stream;
    // The stream is 600 MiB, above the 512 MiB limit, and it is generated on the fly.
    route.streamLength = 600 * kMiB;
    route.announceLength = announced;
    server->setRoute("/products/quOrbelPro_Setup_1.3.0.exe", route);

    // The server streams its body without holding it, so the peak resident
    // size of this process shows what the client held.
    testsupport::resetPeakResident();
    // Resetting the peak first keeps earlier tests' memory use out of the measurement.
    const qint64 before = testsupport::peakResidentKiB();
    QVERIFY(before > 0);
    // The timeout is 120 s, long enough to stream several hundred MiB over loopback.
    const auto result = runDownload(server->url("/products/quOrbelPro_Setup_1.3.0.exe"), 120000);
    // The peak is read only in builds without AddressSanitizer, hence maybe_unused.
    [[maybe_unused]] const qint64 peak = testsupport::peakResidentKiB();
    QVERIFY2(result, "the download ends");
    // Far below the body (512 MiB and more), and above what a starved GUI
    // thread lets gather: Qt's network thread reads on into the reply's
    // buffer and its queued hand-overs until the reply is read, and on a
    // machine with every core busy the peak reached 21 MiB.
#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer keeps freed memory in quarantine: RSS grows with any churn
    QVERIFY2(peak - before < 64 * 1024,
             qPrintable(QString("resident memory peaked %1 KiB above the start").arg(peak - before)));
#endif

    QVERIFY(!result->first);
    QCOMPARE(result->second,
             QString("Failed to download update package: it is larger than the 512 MiB limit, so the download was "
                     "stopped."));

    // Integer division rounds down to whole MiB before the range check.
    const qint64 sentMiB = server->streamedBytes() / kMiB;
    QVERIFY2(sentMiB >= minSentMiB && sentMiB <= maxSentMiB, qPrintable(QString("%1 MiB sent").arg(sentMiB)));
    // After the refusal, the client must close its connection to the server.
    QTRY_COMPARE(server->openConnections(), 0);
    // Neither the partial file nor its folder may remain.
    QVERIFY2(tempEntries().isEmpty(), qPrintable(tempEntries().join(", ")));
}

QUORB_TEST_MAIN(TestUpdateClient)
#include "tst_updateclient.moc"
