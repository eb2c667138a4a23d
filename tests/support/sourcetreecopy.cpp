/*
 * Builds scratch copies of the source tree and edits them for tests: copySourceTree recurses
 * through folders copying only source, script and README files, plantInTree appends to or creates
 * files in the copy, replaceInFile swaps one passage, and runBashScript runs a script over the
 * result with merged output and a time limit.
 */
#include "support/sourcetreecopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace testsupport {

namespace {

// Matched on the file name alone: README.md only by its exact name, everything else by one of the
// suffixes, so "x.cpp.orig" is left out.
bool isCopied(const QFileInfo& entry)
{
    static const char* const kSuffixes[] = {".h",   ".hh",  ".hpp", ".hxx", ".c",  ".cc",
                                            ".cpp", ".cxx", ".inl", ".ipp", ".tpp", ".sh", ".py"};
    const QString name = entry.fileName();
    if (name == QLatin1String("README.md"))
        return true;
    for (const char* suffix : kSuffixes)
        if (name.endsWith(QLatin1String(suffix)))
            return true;
    return false;
}

bool writeFile(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(mode) && file.write(bytes) == bytes.size();
}

} // namespace

QString sourceTreeRoot()
{
    return QDir(QStringLiteral(QUORB_TEST_SOURCE_DIR "/..")).absolutePath();
}

bool copySourceTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    // Without QDir::Hidden no hidden entries are listed, so dot folders and files are skipped; a
    // folder with CMakeCache.txt at its top is taken as a build folder and not entered.
    // QFile::copy fails when the target already exists.
    for (const QFileInfo& entry : QDir(from).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (QFile::exists(entry.filePath() + QStringLiteral("/CMakeCache.txt")))
                continue;
            if (!copySourceTree(entry.filePath(), target))
                return false;
        } else if (isCopied(entry) && !QFile::copy(entry.filePath(), target)) {
            return false;
        }
    }
    return true;
}

bool plantInTree(const QString& root, const QStringList& plants, QString* why)
{
    for (const QString& plant : plants) {
        // Only the first '|' splits: "src/a.h|x | y" appends "\nx | y\n" to src/a.h, on lines of
        // its own. A "+" path creates the file and its folders, replacing any old one; appending
        // needs the file to exist.
        const QString path = plant.section(QLatin1Char('|'), 0, 0);
        const QByteArray text = plant.section(QLatin1Char('|'), 1).toUtf8();
        const bool made = path.startsWith(QLatin1Char('+'));
        const QString file = root + QLatin1Char('/') + (made ? path.mid(1) : path);
        const bool planted = made ? writeFile(file, text, QIODevice::WriteOnly)
                                  : QFile::exists(file) && writeFile(file, "\n" + text + "\n", QIODevice::Append);
        if (!planted) {
            if (why)
                *why = QStringLiteral("could not plant into ") + path;
            return false;
        }
    }
    return true;
}

bool replaceInFile(const QString& path, const QString& from, const QString& to)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    if (!text.contains(from))
        return false;
    // Only the first occurrence is replaced.
    text.replace(text.indexOf(from), from.size(), to);
    return writeFile(path, text.toUtf8(), QIODevice::WriteOnly | QIODevice::Truncate);
}

ScriptRun runBashScript(const QString& script, const QStringList& arguments)
{
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("bash"), QStringList{script} + arguments);
    // After 120 s the script is killed and given 5 s to go; a crash also gives -1 rather than an
    // exit code.
    if (!run.waitForFinished(120000)) {
        run.kill();
        run.waitForFinished(5000);
        return {-1, QStringLiteral("the script did not finish: ") + run.errorString()};
    }
    return {run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1, QString::fromUtf8(run.readAll())};
}

} // namespace testsupport
