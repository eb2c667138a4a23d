#pragma once

#include <QFileDialog>
#include <QString>

class QWidget;

// Qt's own file dialogs, answered as the static QFileDialog functions answer
// them, but kept: the dialog a parent widget opens stays its child, hidden,
// and is opened again the next time, with its title, filters, mode, folder
// and name set afresh. Made and destroyed per use, Qt's dialog held the GUI
// thread 10 to 40 ms at every open and close: it builds its views and
// folder model when made, and when destroyed it writes Qt's dialog settings
// file and waits for its folder-reading thread.
//
// `start` is as for the static functions: a folder opens there; a file path
// opens its folder with the file's name proposed; empty opens the folder the
// dialog showed last. Returns the chosen path, or an empty string when the
// operator cancels. A dialog without a parent is made and destroyed per use.
// A kept dialog follows a change of the UI language when it opens next, not
// while it is hidden.
//
// Threads: the GUI thread only.
namespace filechooser {

QString openFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                     QFileDialog::Options options = {});
QString saveFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                     QFileDialog::Options options = {});
QString existingDirectory(QWidget* parent, const QString& caption, const QString& start,
                          QFileDialog::Options options = QFileDialog::ShowDirsOnly);

} // namespace filechooser
