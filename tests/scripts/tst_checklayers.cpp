// The layer check on copies of the source tree with one include planted that
// breaks the one-way order of the folders: each must fail and name the
// include, and the tree as it is passes.

#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString sourceRoot()
{
    return QDir(QStringLiteral(QUORB_TEST_SOURCE_DIR "/..")).absolutePath();
}

bool isSourceFile(const QString& name)
{
    for (const char* suffix : {".h", ".hpp", ".c", ".cc", ".cpp", ".cxx"})
        if (name.endsWith(QLatin1String(suffix)))
            return true;
    return false;
}

// The tree's source files and the check itself, without build folders and
// hidden ones.
bool copySources(const QString& from, const QString& to)
{
    const QDir source(from);
    if (!QDir().mkpath(to))
        return false;
    for (const QFileInfo& entry : source.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = to + '/' + entry.fileName();
        if (entry.isDir()) {
            if (QFile::exists(entry.filePath() + "/CMakeCache.txt"))
                continue;
            if (!copySources(entry.filePath(), target))
                return false;
        } else if (isSourceFile(entry.fileName()) || entry.fileName() == "check-layers.sh") {
            if (!QFile::copy(entry.filePath(), target))
                return false;
        }
    }
    return true;
}

struct CheckResult {
    int exitCode = -1;
    QString output;
};

CheckResult runCheck(const QString& root)
{
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start("bash", {root + "/scripts/check-layers.sh", root});
    if (!check.waitForFinished(60000))
        return {-1, "the check did not finish: " + check.errorString()};
    return {check.exitStatus() == QProcess::NormalExit ? check.exitCode() : -1, QString::fromUtf8(check.readAll())};
}

bool appendLine(const QString& path, const QString& line)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(("\n" + line + "\n").toUtf8()) > 0;
}

bool writeFile(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0;
}

bool replaceIn(const QString& path, const QString& from, const QString& to)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    if (!text.contains(from))
        return false;
    text.replace(from, to);
    return writeFile(path, text);
}

// One planted change: "path|line" appends the line to the file, "+path|text"
// makes a new file.
using Plants = QStringList;

const QString kCaptureHeader = QStringLiteral("+capture/grabber.h|#pragma once\n#include \"engine/frametoken.h\"\n");
const QString kEngineIncludesCapture = QStringLiteral("engine/overlaymanager.cpp|#include \"capture/grabber.h\"");
// The capture folder placed on a level of the check's own list.
const QString kInputsLevel = QStringLiteral("(\"input\", \"output\"),");
const QString kBottomLevel = QStringLiteral("(\"avglue\", \"base\", \"platform\"),");

} // namespace

class TestCheckLayers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void plantedInclude_data();
    void plantedInclude();
    void theTreeAsItIsPasses();
};

void TestCheckLayers::initTestCase()
{
    QVERIFY2(!testsupport::findProgram("python3").isEmpty(), "python3 is missing (Debian package python3)");
    QVERIFY(QFile::exists(sourceRoot() + "/scripts/check-layers.sh"));
}

void TestCheckLayers::plantedInclude_data()
{
    QTest::addColumn<Plants>("plants");
    QTest::addColumn<QString>("levelFrom"); // a level of the check's list, empty: as it is
    QTest::addColumn<QString>("levelTo");
    QTest::addColumn<QString>("named"); // what the failure names; empty: the check passes

    QTest::newRow("nothing planted") << Plants{} << QString() << QString() << QString();
    QTest::newRow("show includes the arrangements above it")
        << Plants{"show/framepipeline.cpp|#include \"schedule/arrangementrunner.h\""} << QString() << QString()
        << "show/framepipeline.cpp includes schedule/arrangementrunner.h";
    QTest::newRow("engine includes the window in angle brackets")
        << Plants{"engine/overlaymanager.cpp|#include <ui/mainwindow.h>"} << QString() << QString()
        << "engine/overlaymanager.cpp includes ui/mainwindow.h";
    QTest::newRow("engine includes the window from its own folder")
        << Plants{"engine/overlaymanager.cpp|#include \"../ui/mainwindow.h\""} << QString() << QString()
        << "engine/overlaymanager.cpp includes ui/mainwindow.h";
    QTest::newRow("engine looks into input")
        << Plants{"engine/programcomposer.cpp|#include \"input/ffmpegvideodecoder.h\""} << QString() << QString()
        << "engine/programcomposer.cpp includes input/ffmpegvideodecoder.h";
    QTest::newRow("engine looks into the show")
        << Plants{"engine/programcomposer.cpp|#include \"show/framepipeline.h\""} << QString() << QString()
        << "engine/programcomposer.cpp includes show/framepipeline.h";
    QTest::newRow("output looks into the show")
        << Plants{"output/outputrouter.cpp|#include \"show/programdirector.h\""} << QString() << QString()
        << "output/outputrouter.cpp includes show/programdirector.h";
    QTest::newRow("input includes output beside it")
        << Plants{"input/ffmpegvideodecoder.cpp|#include \"output/outputrouter.h\""} << QString() << QString()
        << "input/ffmpegvideodecoder.cpp includes output/outputrouter.h";
    // What an engine header includes, every engine file that includes it
    // includes too.
    QTest::newRow("output header through an engine header")
        << Plants{"engine/programcomposer.h|#include \"output/iencodersink.h\""} << QString() << QString()
        << "engine/programcomposer.cpp includes output/iencodersink.h through engine/programcomposer.h";
    QTest::newRow("engine includes the tests' support")
        << Plants{"engine/overlaymanager.cpp|#include \"tests/support/testsupport.h\""}
        << QString() << QString() << "engine/overlaymanager.cpp includes tests/support/testsupport.h";
    QTest::newRow("new folder and the engine include each other, folder not placed")
        << Plants{kCaptureHeader, kEngineIncludesCapture} << QString() << QString() << "capture/ is on no level";
    QTest::newRow("new folder and the engine include each other, folder placed above")
        << Plants{kCaptureHeader, kEngineIncludesCapture} << kInputsLevel << "(\"input\", \"output\", \"capture\"),"
        << "engine/overlaymanager.cpp includes capture/grabber.h";
    QTest::newRow("new folder and the engine include each other, folder placed below")
        << Plants{kCaptureHeader, kEngineIncludesCapture} << kBottomLevel
        << "(\"avglue\", \"base\", \"platform\", \"capture\"),"
        << "capture/grabber.h includes engine/frametoken.h";
}

void TestCheckLayers::plantedInclude()
{
    QFETCH(Plants, plants);
    QFETCH(QString, levelFrom);
    QFETCH(QString, levelTo);
    QFETCH(QString, named);

    QTemporaryDir dir;
    const QString root = dir.filePath("tree");
    QVERIFY(copySources(sourceRoot(), root));
    for (const QString& plant : plants) {
        const QString path = plant.section('|', 0, 0);
        const QString text = plant.section('|', 1);
        if (path.startsWith('+'))
            QVERIFY2(writeFile(root + '/' + path.mid(1), text), qPrintable(path));
        else
            QVERIFY2(QFile::exists(root + '/' + path) && appendLine(root + '/' + path, text), qPrintable(path));
    }
    if (!levelFrom.isEmpty())
        QVERIFY(replaceIn(root + "/scripts/check-layers.sh", levelFrom, levelTo));

    const CheckResult result = runCheck(root);
    if (named.isEmpty()) {
        QVERIFY2(result.exitCode == 0, qPrintable(result.output));
        return;
    }
    QVERIFY2(result.exitCode == 1, qPrintable(result.output));
    const QString failures = result.output.section("FAIL:", 1);
    QVERIFY2(failures.contains(named), qPrintable(result.output));
}

void TestCheckLayers::theTreeAsItIsPasses()
{
    // With its build folders and all.
    const CheckResult result = runCheck(sourceRoot());
    QVERIFY2(result.exitCode == 0, qPrintable(result.output));
    QVERIFY2(result.output.contains("OK:"), qPrintable(result.output));
}

QUORB_TEST_MAIN(TestCheckLayers)
#include "tst_checklayers.moc"
