#pragma once

// Reaches the arrangement editor's controls, rows and import the way only a
// test or a benchmark needs to.

#include "schedule/overlayrowwidget.h"
#include "schedule/programarrangementwindow.h"
#include "schedule/scenerowwidget.h"
#include "schedule/scheduledatetimewidget.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

class ProgramArrangementWindowTestAccess {
public:
    explicit ProgramArrangementWindowTestAccess(ProgramArrangementWindow& window) : w(window) {}

    ScheduleDateTimeWidget* baseTimeEdit() const { return w.baseTimeEdit; }
    QGroupBox* sceneGroup() const { return w.sceneGroup; }
    QGroupBox* overlayGroup() const { return w.overlayGroup; }
    QLabel* summaryLabel() const { return w.summaryLabel; }
    QLabel* statusLabel() const { return w.statusLabel; }
    QPushButton* addSceneButton() const { return w.addSceneButton; }
    QPushButton* addOverlayButton() const { return w.addOverlayButton; }
    QPushButton* clearScenesButton() const { return w.clearScenesButton; }
    QPushButton* clearOverlaysButton() const { return w.clearOverlaysButton; }
    QPushButton* importButton() const { return w.importButton; }
    QPushButton* exportButton() const { return w.exportButton; }
    QPushButton* validateButton() const { return w.validateButton; }
    QPushButton* runButton() const { return w.runButton; }

    // Every row of a load, made now if the window has not made it yet.
    QList<SceneRowWidget*> sceneRows() const
    {
        w.finishPendingRows();
        return rows<SceneRowWidget>(w.sceneRowsLayout);
    }
    QList<OverlayRowWidget*> overlayRows() const
    {
        w.finishPendingRows();
        return rows<OverlayRowWidget>(w.overlayRowsLayout);
    }
    // Rows still to be made or deleted over the next event-loop turns.
    bool rowWorkLeft() const { return w.rowWorkLeft(); }
    // The clock a slice of row work measures its budget on; it outlives the window.
    void setRowSliceClock(const Clock& clock) { w.rowSliceClock = &clock; }

    // An import whose file is still being read, or whose result has not
    // been applied yet.
    bool importPending() const { return w.importPending; }
    // What the import command does once its file dialog gave path.
    void startImport(const QString& path) const { w.startImport(path); }
    // Blocks until the pending import's read is done, without running the
    // event loop: its result then waits in the queue for the GUI thread.
    void waitForRead() const
    {
        if (w.importWatcher)
            w.importWatcher->waitForFinished();
    }
    // Runs the event loop until the pending import is applied, its warning
    // (if any) answered; false if that takes longer than timeoutMs.
    bool waitForImport(int timeoutMs = 60000) const
    {
        // Wakes the loop now and then, in case nothing else does.
        QTimer wake;
        wake.start(20);
        QElapsedTimer clock;
        clock.start();
        while (w.importPending && clock.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (w.importPending)
            qWarning("the import was not applied within %d ms", timeoutMs);
        return !w.importPending;
    }
    QStringList sceneIds() const { return ids(sceneRows()); }
    QStringList overlayIds() const { return ids(overlayRows()); }

private:
    template <typename Row>
    static QList<Row*> rows(QVBoxLayout* layout)
    {
        QList<Row*> out;
        for (int i = 0; layout && i < layout->count() - 1; ++i) {
            if (auto* row = dynamic_cast<Row*>(layout->itemAt(i)->widget()))
                out.append(row);
        }
        return out;
    }
    template <typename Row>
    static QStringList ids(const QList<Row*>& rows)
    {
        QStringList out;
        for (Row* row : rows)
            out.append(row->idEdit->text());
        return out;
    }

    ProgramArrangementWindow& w;
};
