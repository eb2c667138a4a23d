// The arrangement editor's commands: import (read on the window's import
// thread) and export of arrangement files, the check, and start and stop on
// the runner of the main window.

#include "schedule/arrangementfile.h"
#include "base/handedrun.h"
#include "schedule/arrangementruncontrol.h"
#include "ui/common/filechooser.h"
#include "schedule/programarrangementwindow.h"
#include "ui/common/uitranslation.h"
#include "platform/threadpriority.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPushButton>
#include <QSaveFile>
#include <QThreadPool>

using uitranslation::uiText;

namespace {

const char* const kRunnerStateSignal = "programArrangementRunningChanged(bool)";

} // namespace

ArrangementRunControl* ProgramArrangementWindow::runControl() const
{
    return dynamic_cast<ArrangementRunControl*>(mainWindow.data());
}

void ProgramArrangementWindow::connectRunnerState()
{
    // By name, so that this folder needs nothing of the main window's class.
    if (!mainWindow)
        return;
    const QMetaObject* meta = mainWindow->metaObject();
    const int index = meta->indexOfSignal(QMetaObject::normalizedSignature(kRunnerStateSignal).constData());
    if (index < 0)
        return;
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("followRunnerState(bool)"));
    connect(mainWindow.data(), meta->method(index), this, slot);
}

void ProgramArrangementWindow::followRunnerState(bool value)
{
    setArrangementRunning(value);
}

void ProgramArrangementWindow::toggleRun()
{
    if (!running) {
        onStartArrangement();
        return;
    }
    onStopArrangement();
}

void ProgramArrangementWindow::onStartArrangement()
{
    ArrangementRunControl* runner = runControl();
    if (!runner) {
        warn(QStringLiteral("Program Schedule"), QStringLiteral("编排"), QStringLiteral("The main window is unavailable."),
             QStringLiteral("主窗口不可用"));
        return;
    }
    bool ok = false;
    const ProgramArrangement arrangement = buildArrangement(&ok);
    if (!ok)
        return;
    if (arrangement.sceneClips.isEmpty()) {
        warn(QStringLiteral("Program Schedule"), QStringLiteral("编排"), QStringLiteral("Add at least one valid base clip."),
             QStringLiteral("请至少添加一个有效基底片段。"));
        return;
    }
    runner->startProgramArrangement(arrangement);
    setArrangementRunning(true);
}

void ProgramArrangementWindow::onStopArrangement()
{
    // With the main window gone the window keeps showing the run.
    ArrangementRunControl* runner = runControl();
    if (!runner)
        return;
    runner->stopProgramArrangement();
    setArrangementRunning(false);
}

void ProgramArrangementWindow::onValidateArrangement()
{
    bool ok = false;
    const ProgramArrangement arrangement = buildArrangement(&ok);
    if (!ok)
        return;
    if (arrangement.sceneClips.isEmpty()) {
        warn(QStringLiteral("Schedule Check"), QStringLiteral("检查编排"), QStringLiteral("Add at least one valid base clip."),
             QStringLiteral("请至少添加一个有效基底片段。"));
        return;
    }
    QMessageBox::information(
        this, uiText(chineseUi, "Schedule Check", "检查编排"),
        uiText(chineseUi, "Schedule check passed: %1 base clip(s), %2 overlay clip(s).",
               "编排检查通过：%1 个基底片段，%2 个叠加片段。")
            .arg(arrangement.sceneClips.size())
            .arg(arrangement.overlayClips.size()));
}

void ProgramArrangementWindow::onImportJson()
{
    // One import at a time: a second one would replace the rows under the
    // first. Asked again after the dialog, whose own loop may have run one.
    if (importPending)
        return;
    const QString path = filechooser::openFileName(
        this, uiText(chineseUi, "Import Program Schedule", "导入节目编排"), QString(),
        uiText(chineseUi, "JSON (*.json);;All files (*)", "JSON (*.json);;所有文件 (*)"));
    if (path.isEmpty() || importPending)
        return;
    startImport(path);
}

void ProgramArrangementWindow::startImport(const QString& path)
{
    if (!importPool) {
        // Thread owner: ProgramArrangementWindow
        importPool = std::make_unique<QThreadPool>();
        importPool->setMaxThreadCount(1);
        importWatcher = new QFutureWatcher<Handed<ArrangementFileRead>>(this);
        connect(importWatcher, &QFutureWatcherBase::finished, this, &ProgramArrangementWindow::applyImport);
    }
    // Reading and parsing a large file would hold the GUI thread, which also
    // composes the program picture, for several frame intervals.
    importPending = true;
    importButton->setEnabled(false);
    setCursor(Qt::BusyCursor);
    // Thread owner: ProgramArrangementWindow
    importWatcher->setFuture(
        runHandedOver<ArrangementFileRead>(importPool.get(), [path] {
            platform::applyThreadRole(platform::ThreadRole::Background);
            return readArrangementFile(path);
        }));
}

void ProgramArrangementWindow::applyImport()
{
    // The watcher can tell a finish twice (a read that ends while it is being
    // set up): the second one has nothing left to take.
    if (!importPending)
        return;
    {
        const QFuture<Handed<ArrangementFileRead>> future = importWatcher->future();
        if (!future.isValid() || future.resultCount() < 1)
            return;
    }
    // Taken, so the watcher does not keep the arrangement until the next import.
    const ArrangementFileRead read = importWatcher->future().takeResult().take();
    importPending = false;
    unsetCursor();
    importButton->setEnabled(!running);

    switch (read.outcome) {
    case ArrangementFileRead::Outcome::CannotOpen:
        warn(QStringLiteral("Import"), QStringLiteral("导入"), QStringLiteral("Unable to open the file."),
             QStringLiteral("无法打开文件"));
        return;
    case ArrangementFileRead::Outcome::TooLarge:
        warn(QStringLiteral("Import"), QStringLiteral("导入"), QStringLiteral("The file is too large (over 16 MiB)."),
             QStringLiteral("文件过大（超过 16 MiB）"));
        return;
    case ArrangementFileRead::Outcome::NotAnArrangement:
        qWarning().noquote() << "Program arrangement import refused:"
                             << arrangementImportMessage(read.path, read.problem, false).replace('\n', ' ');
        QMessageBox::warning(this, uiText(chineseUi, "Import", "导入"),
                             arrangementImportMessage(read.path, read.problem, chineseUi));
        return;
    case ArrangementFileRead::Outcome::Read:
        break;
    }
    loadArrangement(read.arrangement);
    if (read.generation > kArrangementFileVersion) {
        // The rows are in first, so the operator sees what was understood.
        qInfo().noquote() << "Program arrangement import:"
                          << arrangementNewerVersionMessage(read.path, read.generation, false);
        QMessageBox::information(this, uiText(chineseUi, "Import", "导入"),
                                 arrangementNewerVersionMessage(read.path, read.generation, chineseUi));
    }
}

void ProgramArrangementWindow::onExportJson()
{
    const QString path = filechooser::saveFileName(
        this, uiText(chineseUi, "Export Program Schedule", "导出节目编排"),
        QStringLiteral("program_arrangement.json"), QStringLiteral("JSON (*.json)"));
    if (path.isEmpty())
        return;

    bool ok = false;
    const ProgramArrangement arrangement = buildArrangement(&ok);
    if (!ok)
        return;
    if (arrangement.sceneClips.isEmpty() && arrangement.overlayClips.isEmpty()) {
        warn(QStringLiteral("Export"), QStringLiteral("导出"),
             QStringLiteral("There are no valid clips to export. Check the validation messages."),
             QStringLiteral("没有可导出的片段（请检查校验错误提示）。"));
        return;
    }

    // Written beside the target and renamed over it only when complete, so a
    // full disk or a failed write leaves the old file whole. Unbuffered: on
    // Qt 6.4 a buffered write that fails only when commit() flushes it is not
    // noticed, and the cut file replaces the old one.
    const QByteArray bytes = serializeArrangement(arrangement);
    QSaveFile file(path);
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write(bytes) == bytes.size()
        && file.commit();
    if (!written) {
        file.cancelWriting();
        warn(QStringLiteral("Export"), QStringLiteral("导出"), QStringLiteral("Unable to write the file."),
             QStringLiteral("无法写入文件"));
    }
}
