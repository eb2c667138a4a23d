// The thread-map check on copies of the source tree with one change
// planted: a thread or pool started without naming its owner, an owner the
// README's Threads table does not list, a row of the table that no start
// names. Each must fail and say where; the tree as it is passes.

#include "support/sourcetreecopy.h"
#include "support/testsupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Plants = QStringList;

// Rows append code after the '|' to get the text of a new engine/planted.cpp. The "unmarked"
// pattern below expects the failure to name that file.
const QString kNewFile = QStringLiteral("+engine/planted.cpp|");
// A row of the README's Threads table that serves as an anchor. The "a row no start names" row
// replaces it with a new row followed by itself, which inserts a row without disturbing the
// existing one.
const QString kGlyphRow = QStringLiteral("| glyph warm-up font thread |");

} // namespace

class TestCheckThreads : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void planted_data();
    void planted();
    void theTreeAsItIsPasses();
};

void TestCheckThreads::initTestCase()
{
    QVERIFY2(!testsupport::findProgram("python3").isEmpty(), "python3 is missing (Debian package python3)");
    QVERIFY(QFile::exists(testsupport::sourceTreeRoot() + "/scripts/check-threads.sh"));
}

void TestCheckThreads::planted_data()
{
    QTest::addColumn<Plants>("plants");
    // A text of a file of the tree replaced by another; no file: as it is.
    QTest::addColumn<QString>("changed");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    // named is a regular expression, which is why dots are escaped and line numbers are matched
    // with \d+.
    QTest::addColumn<QString>("named"); // a pattern of the failure; empty: the check passes

    // The row's expected pattern comes before the optional file change, so rows without a change
    // need only three arguments; newRow still streams the values in the columns' own order.
    const auto row = [](const char* name, const Plants& plants, const QString& named, const QString& changed = {},
                        const QString& from = {}, const QString& to = {}) {
        QTest::newRow(name) << plants << changed << from << to << named;
    };
    // Matches the failure for the planted .cpp at any line, so code a row puts before the start
    // does not change the expected text.
    const QString unmarked = QStringLiteral("engine/planted\\.cpp:\\d+ starts a thread or pool without");
    row("nothing planted", {}, {});
    row("a thread made in place", {kNewFile + "void planted() { std::thread([] {}).detach(); }"}, unmarked);
    row("a named thread", {kNewFile + "void planted() { std::thread helper(work); helper.join(); }"}, unmarked);
    row("a vector of threads grown",
        {kNewFile + "std::vector<std::thread> helpers;\nvoid planted() { helpers.emplace_back(work); }"}, unmarked);
    row("a QThread", {kNewFile + "QThread* planted() { return QThread::create([] {}); }"}, unmarked);
    // The pool is a member declared on the header's second line; the expected failure pins exactly
    // that line.
    row("a pool as a member", {"+engine/planted.h|class Planted {\n    QThreadPool pool;\n};"},
        "engine/planted\\.h:2 starts a thread or pool without");
    row("a pool made", {kNewFile + "QThreadPool* planted() { return new QThreadPool; }"}, unmarked);
    row("a task on Qt's pool", {kNewFile + "void planted() { QtConcurrent::run(work); }"}, unmarked);
    row("an asynchronous task", {kNewFile + "auto planted = std::async(std::launch::async, work);"}, unmarked);
    row("band helpers made", {kNewFile + "auto planted = std::make_unique<BandWorkers>(3);"}, unmarked);
    row("a marker beside the start", {kNewFile + "std::thread planted(work); // Thread owner: FramePool"}, {});
    row("a marker ending a comment above the start",
        {kNewFile + "// Thread owner: FramePool\n// (touches the pages)\nstd::thread planted(work);"}, {});
    // A marker directly above the start still counts across up to three further comment lines, as
    // this row shows. The next row, with four such lines, fails, and a code line in between fails
    // as well.
    row("a marker four comment lines above the start",
        {kNewFile + "// Thread owner: FramePool\n// one\n// two\n// three\nstd::thread planted(work);"}, {});
    row("a marker five comment lines above the start",
        {kNewFile + "// Thread owner: FramePool\n// one\n// two\n// three\n// four\nstd::thread planted(work);"},
        unmarked);
    row("a marker too far above the start",
        {kNewFile + "// Thread owner: FramePool\nint a;\nstd::thread planted(work);"}, unmarked);
    // A marker present but naming an owner missing from the table fails with the owner's name
    // rather than as unmarked.
    row("an owner the table does not list", {kNewFile + "// Thread owner: PlantedOwner\nstd::thread planted(work);"},
        "names the owner 'PlantedOwner', which the README's Threads table does not list");
    row("a row no start names", {}, "lists 'planted worker' of 'PlantedOwner', which no start in the sources names",
        "README.md", kGlyphRow, "| planted worker | `PlantedOwner` | nothing | nothing |\n" + kGlyphRow);
    // Replacing the marker with a bare "//" keeps the comment line but strips the owner, so the
    // existing start in ui/glyphwarmup.cpp is reported at whatever line it is on.
    row("a marker taken away", {}, "ui/glyphwarmup\\.cpp:\\d+ starts a thread or pool without",
        "ui/glyphwarmup.cpp", "// Thread owner: GlyphWarmup", "//");
}

// Follows the same order as the layer test, except that the optional change may target any file of
// the copy and the expected text is matched as a pattern anywhere after the first "FAIL:".
void TestCheckThreads::planted()
{
    QFETCH(Plants, plants);
    QFETCH(QString, changed);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, named);

    QTemporaryDir dir;
    const QString root = dir.filePath("tree");
    QVERIFY(testsupport::copySourceTree(testsupport::sourceTreeRoot(), root));
    QString why;
    QVERIFY2(testsupport::plantInTree(root, plants, &why), qPrintable(why));
    if (!changed.isEmpty())
        QVERIFY(testsupport::replaceInFile(root + '/' + changed, from, to));

    // Unlike the layer check, this script gets only the copy's root: no cache folder is passed.
    const testsupport::ScriptRun result = testsupport::runBashScript(root + "/scripts/check-threads.sh", {root});
    if (named.isEmpty()) {
        QVERIFY2(result.exitCode == 0, qPrintable(result.output));
        return;
    }
    QVERIFY2(result.exitCode == 1, qPrintable(result.output));
    const QString failures = result.output.section("FAIL:", 1);
    QVERIFY2(failures.contains(QRegularExpression(named)), qPrintable(result.output));
}

void TestCheckThreads::theTreeAsItIsPasses()
{
    // Called with no arguments at all, unlike the planted rows, which pass the copy's root; it
    // must still pass and print "OK:".
    const testsupport::ScriptRun result =
        testsupport::runBashScript(testsupport::sourceTreeRoot() + "/scripts/check-threads.sh", {});
    QVERIFY2(result.exitCode == 0, qPrintable(result.output));
    QVERIFY2(result.output.contains("OK:"), qPrintable(result.output));
}

QUORB_TEST_MAIN(TestCheckThreads)
#include "tst_checkthreads.moc"
