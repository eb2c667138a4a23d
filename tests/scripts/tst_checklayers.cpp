// The layer check on copies of the source tree with one include planted that
// breaks the one-way order of the folders: each must fail and name the
// include, whatever form the include takes that the compiler follows, and
// the forms the compiler never follows pass, as does the tree as it is.

#include "support/sourcetreecopy.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Plants = QStringList;

// A new header in a new capture folder that includes engine/frametoken.h. Planted together with
// kEngineIncludesCapture, capture and engine include each other, so whatever level capture is
// given, one of the two includes runs against the order and must be named.
const QString kCaptureHeader = QStringLiteral("+capture/grabber.h|#pragma once\n#include \"engine/frametoken.h\"\n");
const QString kEngineIncludesCapture = QStringLiteral("engine/overlaymanager.cpp|#include \"capture/grabber.h\"");
// The capture folder placed on a level of the check's own list.
const QString kInputsLevel = QStringLiteral("(\"input\", \"output\"),");
// The bottom level of the check's list. The last row appends "capture" to it, which puts capture
// below engine, so capture's own include of engine/frametoken.h becomes the failure rather than
// the engine's include of capture.
const QString kBottomLevel = QStringLiteral("(\"avglue\", \"base\", \"platform\"),");
const QString kWindowFromEngine = QStringLiteral("engine/overlaymanager.cpp includes ui/mainwindow.h");

} // namespace

// Each row of plantedInclude works on its own throwaway copy of the tree, while `cache` lives for
// the whole class. Every copy therefore reuses the preprocessor answers that earlier rows stored.
class TestCheckLayers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void plantedInclude_data();
    void plantedInclude();
    void theTreeAsItIsPasses();

private:
    // Runs the script inside the given tree, so a level list edited in a copy is the one that gets
    // checked. The tree root is passed as the first argument, and the class-wide cache folder
    // follows --cache.
    testsupport::ScriptRun check(const QString& root);
    // The preprocessor's answers, kept by content for every copy of the tree.
    QTemporaryDir cache;
};

// Stops the whole class early when python3, g++ or the script itself is missing, or when the cache
// folder could not be made. Without this check, every row would fail later with a less telling
// message.
void TestCheckLayers::initTestCase()
{
    QVERIFY2(!testsupport::findProgram("python3").isEmpty(), "python3 is missing (Debian package python3)");
    QVERIFY2(!testsupport::findProgram("g++").isEmpty(), "g++ is missing (Debian package g++)");
    QVERIFY(QFile::exists(testsupport::sourceTreeRoot() + "/scripts/check-layers.sh"));
    QVERIFY(cache.isValid());
}

testsupport::ScriptRun TestCheckLayers::check(const QString& root)
{
    return testsupport::runBashScript(root + "/scripts/check-layers.sh", {root, "--cache", cache.path()});
}

void TestCheckLayers::plantedInclude_data()
{
    QTest::addColumn<Plants>("plants");
    // levelFrom is text in the copy's scripts/check-layers.sh, and plantedInclude replaces it with
    // levelTo; an empty levelFrom leaves the script untouched.
    QTest::addColumn<QString>("levelFrom"); // a level of the check's list, empty: as it is
    QTest::addColumn<QString>("levelTo");
    QTest::addColumn<QString>("named"); // what the failure names; empty: the check passes

    // The baseline row: a freshly copied tree with nothing planted must pass, so that any failure
    // in the other rows comes from their plant.
    QTest::newRow("nothing planted") << Plants{} << QString() << QString() << QString();
    QTest::newRow("show includes the arrangements above it")
        << Plants{"show/framepipeline.cpp|#include \"schedule/arrangementrunner.h\""} << QString() << QString()
        << "show/framepipeline.cpp includes schedule/arrangementrunner.h";
    QTest::newRow("engine includes the window in angle brackets")
        << Plants{"engine/overlaymanager.cpp|#include <ui/mainwindow.h>"} << QString() << QString() << kWindowFromEngine;
    QTest::newRow("engine includes the window from its own folder")
        << Plants{"engine/overlaymanager.cpp|#include \"../ui/mainwindow.h\""} << QString() << QString()
        << kWindowFromEngine;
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

    // Forms of an include the compiler follows.
    QTest::newRow("include through a macro")
        << Plants{"engine/overlaymanager.cpp|#define QUORB_PLANTED \"ui/mainwindow.h\"\n#include QUORB_PLANTED"}
        << QString() << QString() << kWindowFromEngine;
    QTest::newRow("comment between the include and its path")
        << Plants{"engine/overlaymanager.cpp|#include /* the window */ \"ui/mainwindow.h\""} << QString()
        << QString() << kWindowFromEngine;
    QTest::newRow("line continued after the include")
        << Plants{"engine/overlaymanager.cpp|#include \\\n    \"ui/mainwindow.h\""} << QString() << QString()
        << kWindowFromEngine;
    // The byte-order mark comes before the directive on the first line of a new header. The header
    // itself is reported as the includer, since nothing else includes it.
    QTest::newRow("byte-order mark at the start of the file")
        << Plants{QString::fromUtf8("+engine/planted.h|\xef\xbb\xbf#include \"ui/mainwindow.h\"\n")} << QString()
        << QString() << "engine/planted.h includes ui/mainwindow.h";
    // One row for each header suffix the compiler follows. Each row plants engine/planted.<suffix>
    // including the window and makes overlaymanager.cpp include that file. The failure names the
    // planted file, for example "engine/planted.inl includes ui/mainwindow.h", not the .cpp that
    // pulled it in.
    for (const char* suffix : {"inl", "hh", "hxx", "ipp", "tpp"}) {
        const QString file = QStringLiteral("engine/planted.") + suffix;
        QTest::addRow("included .%s file that includes the window", suffix)
            << Plants{"+" + file + "|#include \"ui/mainwindow.h\"\n",
                      "engine/overlaymanager.cpp|#include \"" + file + "\""}
            << QString() << QString() << file + " includes ui/mainwindow.h";
    }
    // Forms the compiler never follows.
    QTest::newRow("include inside #if 0")
        << Plants{"engine/overlaymanager.cpp|#if 0\n#include \"ui/mainwindow.h\"\n#endif"} << QString() << QString()
        << QString();
    // Text inside a block comment is never preprocessed, so this row must pass, as must the #if 0
    // row above it.
    QTest::newRow("include inside a block comment")
        << Plants{"engine/overlaymanager.cpp|/*\n#include \"ui/mainwindow.h\"\n*/"} << QString() << QString()
        << QString();
    // An include that names no file cannot be checked: it fails.
    QTest::newRow("include of a missing file of the tree")
        << Plants{"engine/overlaymanager.cpp|#include \"engine/nosuchfile.h\""} << QString() << QString()
        << "engine/overlaymanager.cpp includes engine/nosuchfile.h, which is unreadable";
    // Unlike the missing-file row, nothing here says which file is meant, because the macro is
    // never defined. The including file itself is reported unreadable.
    QTest::newRow("include the preprocessor cannot read")
        << Plants{"engine/overlaymanager.cpp|#include QUORB_NEVER_DEFINED"} << QString() << QString()
        << "engine/overlaymanager.cpp is unreadable";

    // A folder inside a placed one belongs to it, both ways.
    QTest::newRow("nested folder uses and serves its parent")
        << Plants{"+engine/gl/planted.h|#pragma once\n#include \"engine/frametoken.h\"\n",
                  "engine/overlaymanager.cpp|#include \"engine/gl/planted.h\""}
        << QString() << QString() << QString();
    // The nested folder obeys engine's rules when it includes something, so its include of the
    // window fails just as an engine file's would.
    QTest::newRow("nested folder includes the window")
        << Plants{"+engine/gl/planted.h|#pragma once\n#include \"ui/mainwindow.h\"\n"} << QString() << QString()
        << "engine/gl/planted.h includes ui/mainwindow.h";

    // A folder that appears on no level fails on its own, even with no include either way, and the
    // failure names the folder with its trailing slash.
    QTest::newRow("new folder on no level, included by no one")
        << Plants{"+capture/grabber.h|#pragma once\n"} << QString() << QString() << "capture/ is on no level";
    QTest::newRow("new folder and the engine include each other, folder not placed")
        << Plants{kCaptureHeader, kEngineIncludesCapture} << QString() << QString() << "capture/ is on no level";
    // Appending capture to the input/output level puts it above engine, so it is the engine's
    // include of capture that breaks the order.
    QTest::newRow("new folder and the engine include each other, folder placed above")
        << Plants{kCaptureHeader, kEngineIncludesCapture} << kInputsLevel << "(\"input\", \"output\", \"capture\"),"
        << "engine/overlaymanager.cpp includes capture/grabber.h";
    QTest::newRow("new folder and the engine include each other, folder placed below")
        << Plants{kCaptureHeader, kEngineIncludesCapture} << kBottomLevel
        << "(\"avglue\", \"base\", \"platform\", \"capture\"),"
        << "capture/grabber.h includes engine/frametoken.h";
}

// Copy the tree, plant every text, optionally edit the copy's level list, then run the check. A
// passing row needs exit code 0. A failing row needs exit code 1 and the expected name somewhere
// after the first "FAIL:", so text printed before the failures cannot satisfy it.
void TestCheckLayers::plantedInclude()
{
    QFETCH(Plants, plants);
    QFETCH(QString, levelFrom);
    QFETCH(QString, levelTo);
    QFETCH(QString, named);

    QTemporaryDir dir;
    const QString root = dir.filePath("tree");
    QVERIFY(testsupport::copySourceTree(testsupport::sourceTreeRoot(), root));
    QString why;
    QVERIFY2(testsupport::plantInTree(root, plants, &why), qPrintable(why));
    // Only the copy's script is edited, so the real level list stays as it is for
    // theTreeAsItIsPasses and for later rows.
    if (!levelFrom.isEmpty())
        QVERIFY(testsupport::replaceInFile(root + "/scripts/check-layers.sh", levelFrom, levelTo));

    const testsupport::ScriptRun result = check(root);
    if (named.isEmpty()) {
        QVERIFY2(result.exitCode == 0, qPrintable(result.output));
        return;
    }
    QVERIFY2(result.exitCode == 1, qPrintable(result.output));
    // section with start 1 and no end returns everything after the first "FAIL:", including any
    // later failures, so the named failure may be any one of them.
    const QString failures = result.output.section("FAIL:", 1);
    QVERIFY2(failures.contains(named), qPrintable(result.output));
}

// Runs on the real source tree rather than a copy, with its build folders present, and needs both
// exit code 0 and the "OK:" line.
void TestCheckLayers::theTreeAsItIsPasses()
{
    // With its build folders and all.
    const testsupport::ScriptRun result = check(testsupport::sourceTreeRoot());
    QVERIFY2(result.exitCode == 0, qPrintable(result.output));
    QVERIFY2(result.output.contains("OK:"), qPrintable(result.output));
}

QUORB_TEST_MAIN(TestCheckLayers)
#include "tst_checklayers.moc"
