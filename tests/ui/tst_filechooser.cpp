// The kept file dialogs: a parent's second dialog is its first one, opened
// again with that use's own title, filters, folder and proposed name, and
// nothing of the last use's choice; and a dialog that loses its parent, or
// never had one, goes.
#include "support/filechoice.h"
#include "support/mainwindowtestaccess.h"
#include "support/testsupport.h"
#include "ui/common/filechooser.h"
#include "ui/common/qtdialogtranslation.h"

#include <QFile>
#include <QFileIconProvider>
#include <QMimeDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace testsupport;

namespace {

// What a dialog showed when it came up.
struct Seen {
    QPointer<QFileDialog> dialog;
    QString title;
    QStringList filters;
    QString folder;
    QString name;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    QFileDialog::AcceptMode accept = QFileDialog::AcceptOpen;
};

// Notes what the next file dialog shows, then lets `answer` close it.
void onNextFileDialog(Seen& seen, std::function<void(QFileDialog*)> answer)
{
    onNextModal([&seen, answer](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        seen.dialog = dialog;
        seen.title = dialog->windowTitle();
        seen.filters = dialog->nameFilters();
        seen.folder = dialog->directory().absolutePath();
        const auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        seen.name = nameEdit ? nameEdit->text() : QStringLiteral("(no name field)");
        seen.mode = dialog->fileMode();
        seen.accept = dialog->acceptMode();
        answer(dialog);
    });
}

void cancel(QFileDialog* dialog) { dialog->reject(); }

bool touch(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

} // namespace

class TestFileChooser : public QObject {
    Q_OBJECT

private slots:
    void theSecondUseIsTheFirstDialogSetAfresh();
    void eachKindAnswersLikeQtsOwnFunction();
    void dialogsWithoutAParentOrThatLoseItGo();
    void aKeptDialogFollowsTheLanguage();
    void listedFilesAreToldByTheirNames();
};

void TestFileChooser::theSecondUseIsTheFirstDialogSetAfresh()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = dir.filePath("first.mp4");
    QVERIFY(touch(first));
    QVERIFY(QDir(dir.path()).mkdir("other"));
    QWidget parent;

    Seen one;
    onNextFileDialog(one, [&](QFileDialog* d) { chooseInFileDialog(d, first); });
    QCOMPARE(filechooser::openFileName(&parent, "Select video", dir.path(), "Video (*.mp4)"), first);

    // Cancelled: the first choice is not given back, nor proposed.
    Seen two;
    onNextFileDialog(two, cancel);
    QCOMPARE(filechooser::openFileName(&parent, "Select picture", dir.filePath("other"), "Picture (*.png);;All (*)"),
             QString());
    QVERIFY(two.dialog);
    QCOMPARE(two.dialog.data(), one.dialog.data());
    QCOMPARE(two.title, QString("Select picture"));
    QCOMPARE(two.filters, QStringList({"Picture (*.png)", "All (*)"}));
    QCOMPARE(two.folder, dir.filePath("other"));
    QCOMPARE(two.name, QString());

    // Saving proposes the name it is given, not the one chosen before.
    Seen three;
    onNextFileDialog(three, cancel);
    QCOMPARE(filechooser::saveFileName(&parent, "Save", dir.filePath("show.json"), "JSON (*.json)"), QString());
    QCOMPARE(three.dialog.data(), one.dialog.data());
    QCOMPARE(three.accept, QFileDialog::AcceptSave);
    QCOMPARE(three.folder, dir.path());
    QCOMPARE(three.name, QString("show.json"));
    QCOMPARE(parent.findChildren<QFileDialog*>().size(), 1);
}

void TestFileChooser::eachKindAnswersLikeQtsOwnFunction()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("pictures"));
    QWidget parent;

    Seen folder;
    onNextFileDialog(folder, [&](QFileDialog* d) { chooseInFileDialog(d, dir.filePath("pictures")); });
    QCOMPARE(filechooser::existingDirectory(&parent, "Folder", dir.path()), dir.filePath("pictures"));
    QCOMPARE(folder.mode, QFileDialog::Directory);
    QVERIFY(folder.dialog->testOption(QFileDialog::ShowDirsOnly));

    // A name that does not exist yet is a valid answer when saving only.
    Seen save;
    onNextFileDialog(save, [&](QFileDialog* d) { chooseInFileDialog(d, dir.filePath("new.png")); });
    QCOMPARE(filechooser::saveFileName(&parent, "Save PNG", QString(), "PNG (*.png)"), dir.filePath("new.png"));
    QCOMPARE(save.mode, QFileDialog::AnyFile);
    QCOMPARE(save.dialog.data(), folder.dialog.data());
    QVERIFY(!save.dialog->testOption(QFileDialog::ShowDirsOnly));

    // Without a filter, every file is offered.
    Seen open;
    onNextFileDialog(open, cancel);
    QCOMPARE(filechooser::openFileName(&parent, "Open", QString(), QString()), QString());
    QCOMPARE(open.mode, QFileDialog::ExistingFile);
    QCOMPARE(open.filters, QStringList({"All Files (*)"}));
}

void TestFileChooser::dialogsWithoutAParentOrThatLoseItGo()
{
    Seen alone;
    onNextFileDialog(alone, cancel);
    QCOMPARE(filechooser::openFileName(nullptr, "Open", QString(), QString()), QString());
    QVERIFY(alone.title == "Open");
    QVERIFY(!alone.dialog);

    // The parent goes while its dialog is up: the answer is "cancelled".
    auto* parent = new QWidget;
    Seen orphan;
    onNextFileDialog(orphan, [parent](QFileDialog*) { delete parent; });
    QCOMPARE(filechooser::openFileName(parent, "Open", QString(), QString()), QString());
    QVERIFY(orphan.title == "Open");
    QVERIFY(!orphan.dialog);
}

// A kept dialog takes a language switch when it opens next, not while it
// is hidden (retranslating makes it read every file of its folder), and then
// shows Qt's own texts in the new language.
void TestFileChooser::aKeptDialogFollowsTheLanguage()
{
    QWidget parent;
    QString lookIn;
    const auto lookInText = [&lookIn](QFileDialog* d) {
        const auto* label = d->findChild<QLabel*>(QStringLiteral("lookInLabel"));
        lookIn = label ? label->text() : QStringLiteral("(no label)");
        d->reject();
    };
    Seen english, chinese;
    onNextFileDialog(english, lookInText);
    filechooser::openFileName(&parent, "Open", QString(), QString());
    QCOMPARE(lookIn, QString("Look in:"));
    QVERIFY(english.dialog);
    const auto* hiddenLabel = english.dialog->findChild<QLabel*>(QStringLiteral("lookInLabel"));
    QVERIFY(hiddenLabel);

    qtdialogtranslation::useChinese(true);
    const auto restoreEnglish = qScopeGuard([] { qtdialogtranslation::useChinese(false); });
    QCoreApplication::sendPostedEvents(); // the change reaches windows as a posted event
    QCOMPARE(hiddenLabel->text(), QString("Look in:"));

    onNextFileDialog(chinese, lookInText);
    filechooser::openFileName(&parent, QString::fromUtf8("打开"), QString(), QString());
    QCOMPARE(chinese.dialog.data(), english.dialog.data());
    QCOMPARE(lookIn, QString::fromUtf8("查找范围："));
}

// The dialogs tell a listed file's type by its name, without reading it:
// Qt's own way reads the first bytes of every file of the folder on the GUI
// thread. A file of a name that tells nothing is of an unknown type here,
// whatever it holds.
void TestFileChooser::listedFilesAreToldByTheirNames()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("take.dat");
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(64, '\0'));
    }
    const QMimeDatabase mimes;
    QCOMPARE(mimes.mimeTypeForFile(file).name(), QString("image/png")); // what reading tells
    QWidget parent;
    Seen seen;
    onNextFileDialog(seen, cancel);
    filechooser::openFileName(&parent, "Open", dir.path(), QString());
    QVERIFY(seen.dialog && seen.dialog->iconProvider());
    QCOMPARE(seen.dialog->iconProvider()->type(QFileInfo(file)), mimes.mimeTypeForName("application/octet-stream").comment());
    QVERIFY(!seen.dialog->iconProvider()->icon(QFileInfo(file)).isNull());
    QCOMPARE(seen.dialog->iconProvider()->type(QFileInfo(dir.path())),
             QFileIconProvider().type(QFileInfo(dir.path()))); // folders as Qt tells them
}

QUORB_TEST_MAIN(TestFileChooser)
#include "tst_filechooser.moc"
