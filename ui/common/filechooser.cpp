#include "ui/common/filechooser.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <utility>

namespace filechooser {
namespace {

// The kept dialog's object name among its parent's children.
constexpr char kKeptName[] = "keptFileDialog";

// Holds a language change back from a kept dialog while it is hidden and
// hands it over when the dialog opens next. Retranslating makes the dialog's
// folder model look up the type of every file it lists, reading the files
// to tell their kinds: on a switch of the window's language that was 60 ms
// of the GUI thread for a dialog nobody sees.
class LanguageChangeHold : public QObject {
public:
    explicit LanguageChangeHold(QFileDialog* dialog) : QObject(dialog)
    {
        setObjectName(QLatin1String(kName));
        dialog->installEventFilter(this);
    }

    static LanguageChangeHold* of(QFileDialog* dialog)
    {
        return static_cast<LanguageChangeHold*>(
            dialog->findChild<QObject*>(QLatin1String(kName), Qt::FindDirectChildrenOnly));
    }

    // Before the dialog shows: the change held back, if any, reaches it.
    void release(QFileDialog* dialog)
    {
        if (!held)
            return;
        held = false;
        releasing = true;
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(dialog, &change);
        releasing = false;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::LanguageChange || releasing || static_cast<QWidget*>(watched)->isVisible())
            return false;
        held = true;
        return true;
    }

private:
    static constexpr char kName[] = "languageChangeHold";
    bool held = false;
    bool releasing = false;
};

// Icons and type names of the files a dialog lists, told by their names.
// Qt's own provider tells a file's type by reading its first bytes, for
// every file of a folder the dialog shows, on the GUI thread.
class NameOnlyIconProvider final : public QFileIconProvider {
public:
    QIcon icon(const QFileInfo& info) const override
    {
        if (!info.isFile())
            return QFileIconProvider::icon(info);
        const QMimeType mime = mimes.mimeTypeForFile(info, QMimeDatabase::MatchExtension);
        QIcon themed = QIcon::fromTheme(mime.iconName());
        if (themed.isNull())
            themed = QIcon::fromTheme(mime.genericIconName());
        return themed.isNull() ? QFileIconProvider::icon(QAbstractFileIconProvider::File) : themed;
    }

    QString type(const QFileInfo& info) const override
    {
        if (!info.isFile())
            return QFileIconProvider::type(info);
        return mimes.mimeTypeForFile(info, QMimeDatabase::MatchExtension).comment();
    }

    // One for every dialog, kept to the end of the program: the dialogs
    // may be destroyed after anything that would own it.
    static NameOnlyIconProvider* shared()
    {
        static auto* const provider = new NameOnlyIconProvider;
        return provider;
    }

private:
    const QMimeDatabase mimes;
};

struct Request {
    QString caption;
    QString start;
    QString filter;
    QFileDialog::Options options;
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptOpen;
    QFileDialog::FileMode fileMode = QFileDialog::ExistingFile;
};

// The folder `start` opens (empty: the one the dialog showed last) and the
// name it proposes.
std::pair<QString, QString> folderAndName(const QString& start)
{
    if (start.isEmpty())
        return {};
    const QFileInfo info(QDir::current(), start);
    if (info.isDir())
        return {info.absoluteFilePath(), QString()};
    const QFileInfo folder(info.absolutePath());
    return {folder.isDir() ? folder.absoluteFilePath() : QString(), info.fileName()};
}

// Takes back what the last use chose, so that it is not proposed again.
void forgetLastChoice(QFileDialog* dialog)
{
    for (const char* name : {"listView", "treeView"}) {
        if (auto* view = dialog->findChild<QAbstractItemView*>(QLatin1String(name)))
            view->clearSelection();
    }
    if (auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        nameEdit->clear();
}

QString ask(QWidget* parent, const Request& request)
{
    QPointer<QFileDialog> dialog =
        parent ? parent->findChild<QFileDialog*>(QLatin1String(kKeptName), Qt::FindDirectChildrenOnly) : nullptr;
    std::unique_ptr<QFileDialog> once; // nothing would delete a dialog without a parent
    if (!dialog) {
        dialog = new QFileDialog(parent);
        dialog->setIconProvider(NameOnlyIconProvider::shared());
        if (parent) {
            dialog->setObjectName(QLatin1String(kKeptName));
            new LanguageChangeHold(dialog);
        } else {
            once.reset(dialog);
        }
    }
    if (LanguageChangeHold* hold = LanguageChangeHold::of(dialog))
        hold->release(dialog);
    dialog->setWindowTitle(request.caption);
    dialog->setOptions(request.options);
    dialog->setAcceptMode(request.acceptMode);
    dialog->setFileMode(request.fileMode);
    if (request.fileMode != QFileDialog::Directory) {
        dialog->setNameFilter(request.filter.isEmpty() ? QCoreApplication::translate("QFileDialog", "All Files (*)")
                                                       : request.filter);
    }
    const auto [folder, name] = folderAndName(request.start);
    if (!folder.isEmpty())
        dialog->setDirectory(folder);
    forgetLastChoice(dialog);
    if (!name.isEmpty())
        dialog->selectFile(name);
    // The parent may go while the dialog runs, and the dialog with it.
    if (dialog->exec() != QDialog::Accepted || !dialog)
        return QString();
    return dialog->selectedFiles().value(0);
}

} // namespace

QString openFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                     QFileDialog::Options options)
{
    return ask(parent, {caption, start, filter, options, QFileDialog::AcceptOpen, QFileDialog::ExistingFile});
}

QString saveFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                     QFileDialog::Options options)
{
    return ask(parent, {caption, start, filter, options, QFileDialog::AcceptSave, QFileDialog::AnyFile});
}

QString existingDirectory(QWidget* parent, const QString& caption, const QString& start,
                          QFileDialog::Options options)
{
    return ask(parent, {caption, start, QString(), options, QFileDialog::AcceptOpen, QFileDialog::Directory});
}

} // namespace filechooser
