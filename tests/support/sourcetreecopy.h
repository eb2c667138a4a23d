#pragma once

// Copies of the source tree for the tests of the tree's own checks: the
// source files, the scripts and the README, with changes planted in them.

#include <QString>
#include <QStringList>

namespace testsupport {

// The source tree this build was made from.
QString sourceTreeRoot();

// Copies the tree's source files, its scripts and README.md from `from` to
// `to`, leaving out build folders (a CMake cache at their top) and hidden
// ones.
bool copySourceTree(const QString& from, const QString& to);

// One planted change each: "path|text" appends the text as new lines to the
// file, "+path|text" makes a new file of the text. Paths are relative to
// root; false (with what failed in *why) when a change could not be made.
bool plantInTree(const QString& root, const QStringList& plants, QString* why);

// Replaces the first text with the second in the file; false when the file
// does not hold it.
bool replaceInFile(const QString& path, const QString& from, const QString& to);

struct ScriptRun {
    int exitCode = -1; // -1: it did not run to its end
    QString output;    // standard output and error
};

// Runs a bash script with its arguments and waits for it (at most 120 s).
ScriptRun runBashScript(const QString& script, const QStringList& arguments);

} // namespace testsupport
