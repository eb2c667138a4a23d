#pragma once

#include "base/clock.h"
#include "base/handover.h"
#include "schedule/programarrangement.h"

#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>

#include <memory>

struct ArrangementFileRead;
class ArrangementRunControl;
class QGroupBox;
class QLabel;
class OverlayRowWidget;
class QPushButton;
class QScrollArea;
class QSpacerItem;
class QThreadPool;
class QTimer;
class QVBoxLayout;
class SceneRowWidget;
class ScheduleDateTimeWidget;
template <typename T>
class QFutureWatcher;

// The editor of one program arrangement: a base time, a list of base clip
// rows and a list of overlay clip rows, turned into a checked arrangement,
// filled from one, written to and read from arrangement files, and started or
// stopped on the main window's runner. Closing only hides it; the main window
// owns it. GUI thread only, but for the import's read: the chosen file is
// read and parsed on a thread of the window's own, which touches nothing of
// the window, and the result is applied on the GUI thread when it is back.
// A row costs about a hundred widgets and, under the window's style sheet,
// nearly a megabyte, so a loaded arrangement keeps its clips and makes the
// rows as they scroll into view (plus a viewport's height below), and rows
// taken out are deleted, both a slice per event-loop turn on one timer: a
// thousand clips never hold the GUI thread, which also composes the program
// picture. An empty space below the made rows stands for the others.
class ProgramArrangementWindow : public QDialog {
    Q_OBJECT
public:
    // mainWindow runs the arrangements (an ArrangementRunControl that emits
    // programArrangementRunningChanged(bool)); guarded, may go away first.
    ProgramArrangementWindow(QObject* mainWindow, QWidget* parent);
    ~ProgramArrangementWindow() override;

    // Take one row out of its list at once; the event loop deletes it.
    void removeSceneRow(QWidget* row);
    void removeOverlayRow(QWidget* row);
    // Take every row of one list out, without asking; rows of a load not yet
    // made are dropped.
    void clearSceneRows();
    void clearOverlayRows();

    // The row counts include the rows of a load not yet made.
    void updateSummary();
    // The rows as a checked arrangement; the first failing check shows one
    // warning and gives the default arrangement with *ok false.
    ProgramArrangement buildArrangement(bool* ok);
    // Replaces the base time and all rows, without checking anything. The
    // rows come over the next event-loop turns (see the class comment).
    void loadArrangement(const ProgramArrangement& arrangement);
    void applyDialogStyle();
    // Shows the run state: locks the editing controls while running.
    void setArrangementRunning(bool running);

    // Written by the main window (true for Chinese); read by it.
    bool chineseUi = false;
    bool running = false;

public slots:
    void onImportJson();
    void onExportJson();
    void onAddSceneRow();
    void onAddOverlayRow();
    void onValidateArrangement();
    void onStartArrangement();
    void onStopArrangement();

private slots:
    // The runner's programArrangementRunningChanged(bool), connected by name.
    void followRunnerState(bool running);

private:
    friend class ProgramArrangementWindowTestAccess;

    // The main window as the runner's control; null once it is gone.
    ArrangementRunControl* runControl() const;
    void connectRunnerState();
    // The run button: starts when idle, stops when running.
    void toggleRun();
    // Yes / No question without a default button; true for Yes.
    bool confirmClear(const QString& title, const QString& text);
    // Reads and parses path on importPool; applyImport takes the result on
    // the GUI thread. Until then the window ignores further imports.
    void startImport(const QString& path);
    // Shows the read's warning, or loads the arrangement (and says so once
    // when the file comes from a later version).
    void applyImport();
    // Warning box with OK, title and text in the window's language.
    void warn(const QString& englishTitle, const QString& chineseTitle, const QString& englishText,
              const QString& chineseText);
    // The rows of one list not made yet, in order: a loaded clip each, or a
    // row added meanwhile ("fresh": the fields a new row has, and its id).
    template <typename Clip>
    struct PendingRows {
        struct Entry {
            Clip clip;
            bool fresh = false;
        };
        QList<Entry> entries; // made from `next` on
        qsizetype next = 0;
        qsizetype left() const { return entries.size() - next; }
        void clear()
        {
            entries.clear();
            next = 0;
        }
    };

    // Makes every row not made yet, at once.
    void finishPendingRows();
    // One turn's share: deletes rows taken out, makes the rows the view
    // reaches, and rearms the timer while either is left.
    void runRowSlice();
    bool rowWorkLeft() const;
    // Out of the layout at once; deleted by the slices.
    void dropAllRows(QVBoxLayout* layout);
    // Makes the next pending row at the end of its list.
    template <typename Row, typename Clip>
    void makeNextRow(QVBoxLayout* layout, PendingRows<Clip>& pending);
    // How many rows of a list the view needs made: down to a viewport's
    // height below what it shows.
    qsizetype rowsWanted(const QScrollArea* scroll, const QVBoxLayout* layout) const;
    // The space below the made rows that stands for the pending ones.
    void updatePendingSpace(QVBoxLayout* layout, QSpacerItem* space, qsizetype pendingRows);
    // A new row's id: the first free one over made and pending rows.
    template <typename Row, typename Clip>
    QString freeId(const QVBoxLayout* layout, const PendingRows<Clip>& pending, const QString& pattern) const;
    // Adds a row at the end of a list: made now, or pending behind the
    // rows still pending.
    template <typename Row, typename Clip>
    void addRow(QVBoxLayout* layout, PendingRows<Clip>& pending, const QString& pattern);

    QPointer<QObject> mainWindow;
    ScheduleDateTimeWidget* baseTimeEdit = nullptr;
    QVBoxLayout* sceneRowsLayout = nullptr;
    QVBoxLayout* overlayRowsLayout = nullptr;
    QGroupBox* sceneGroup = nullptr;
    QGroupBox* overlayGroup = nullptr;
    QLabel* summaryLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* addSceneButton = nullptr;
    QPushButton* addOverlayButton = nullptr;
    QPushButton* clearScenesButton = nullptr;
    QPushButton* clearOverlaysButton = nullptr;
    QPushButton* importButton = nullptr;
    QPushButton* exportButton = nullptr;
    QPushButton* validateButton = nullptr;
    QPushButton* runButton = nullptr;

    QScrollArea* sceneScroll = nullptr;
    QScrollArea* overlayScroll = nullptr;
    QSpacerItem* scenePendingSpace = nullptr;   // owned by sceneRowsLayout
    QSpacerItem* overlayPendingSpace = nullptr; // owned by overlayRowsLayout

    PendingRows<SceneClip> pendingScenes;
    PendingRows<OverlayClip> pendingOverlays;
    // The base time the pending clips count from.
    QDateTime pendingBase;
    // Rows out of their lists, hidden, waiting to be deleted.
    QList<QPointer<QWidget>> rowsToDelete;
    QTimer* rowSliceTimer = nullptr;
    // What a slice's budget is measured on; not owned, outlives the window.
    const Clock* rowSliceClock = &Clock::steady();
    // Hidden rows that read a pending clip as a made row would, for
    // buildArrangement; made on first use.
    std::unique_ptr<SceneRowWidget> sceneReader;
    std::unique_ptr<OverlayRowWidget> overlayReader;

    // The import's read thread: a pool of one, so reads never wait behind
    // Qt's global pool, which the raster engine fills and waits on. Its task
    // runs readArrangementFile and reports to importWatcher's future only.
    // Both made on the first import; the destructor waits for a read in
    // flight (bounded by the file size limit) and the watcher, a child,
    // drops its result unseen.
    std::unique_ptr<QThreadPool> importPool;
    QFutureWatcher<Handed<ArrangementFileRead>>* importWatcher = nullptr;
    // From startImport until applyImport; GUI thread only.
    bool importPending = false;
};
