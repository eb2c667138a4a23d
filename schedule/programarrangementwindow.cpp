// The arrangement editor window: layout and style, the two row lists, the
// summary, turning the rows into a checked arrangement and back, and the run
// state display. The file and run commands are in
// programarrangementcommands.cpp.

#include "schedule/programarrangementwindow.h"

#include "schedule/cliprowcommon.h"
#include "schedule/overlayrowwidget.h"
#include "schedule/scenerowwidget.h"
#include "schedule/scheduledatetimewidget.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"

#include <QCheckBox>
#include <QDate>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

using uitranslation::uiText;

namespace {

// The size the window opens at; it can still be resized and maximized.
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 780;
// A floor for the run button's width, whose label switches between the start and stop texts.
constexpr int kRunButtonMinWidth = 116;
// A slice of row work stops after this long, so the event loop (and the
// program picture composed on it) gets a turn well within a frame: a row
// takes 1-3 ms, and the turn also lays out and paints what the slice made.
constexpr qint64 kRowSliceBudgetNs = 5'000'000;
// Gap between rows in a list; the height estimates below add it to each row so they match what the
// layout spaces.
constexpr int kRowSpacing = 10;
// Before a row is made (or the window shown), the height one is taken for
// and the least viewport height rows are made for.
constexpr int kRowHeightGuess = 60;
constexpr int kViewportHeightFloor = 600;
// Made rows the pending space's row height is averaged over.
constexpr int kRowHeightSample = 16;

// The run button and the status pill, idle and running.
QString runButtonStyleSheet(bool running)
{
    using namespace uitheme;
    // Each of the four colours is picked from the uitheme start set or stop set by the same flag,
    // so idle and running colours never mix.
    return QStringLiteral("QPushButton { background:%1;color:%2;border:1px solid %3;padding:5px 12px;font-weight:600; } "
                          "QPushButton:hover { background:%4; }")
        .arg(QLatin1String(running ? kStopBg : kStartBg), QLatin1String(running ? kStopText : kStartText),
             QLatin1String(running ? kStopBorder : kStartBorder), QLatin1String(running ? kStopHover : kStartHover));
}

// Text, background and border of the status pill: running uses the running colours, idle the light
// text on the raised dark background.
QString statusStyleSheet(bool running)
{
    using namespace uitheme;
    return QStringLiteral("color:%1;background:%2;border:1px solid %3;")
        .arg(QLatin1String(running ? kRunningText : kTextLight), QLatin1String(running ? kRunningBg : kBgRaisedDark),
             QLatin1String(running ? kRunningBorder : kBorderSoft));
}

// Rows of a list: every item before the trailing space for pending rows.
int rowCount(const QVBoxLayout* layout)
{
    // Every list built by buildRowList ends with the pending spacer, so the rows are count() - 1;
    // qMax keeps an empty layout at 0, and a null layout counts as no rows.
    return layout ? qMax(0, layout->count() - 1) : 0;
}

// index must lie among the rows; the pending spacer, an index past the end and any widget that is
// not a Row all give null, which callers skip.
template <typename Row>
Row* rowAt(const QVBoxLayout* layout, int index)
{
    QLayoutItem* item = layout->itemAt(index);
    // dynamic_cast: the overlay row has no meta-object of its own.
    return item ? dynamic_cast<Row*>(item->widget()) : nullptr;
}

// The trimmed ids the made rows of a list carry.
template <typename Row>
QSet<QString> madeRowIds(const QVBoxLayout* layout)
{
    // A set, so duplicate ids among the rows collapse to one entry; rows without an id field add
    // nothing.
    QSet<QString> taken;
    const int rows = rowCount(layout);
    for (int i = 0; i < rows; ++i) {
        const Row* row = rowAt<Row>(layout, i);
        if (row && row->idEdit)
            taken.insert(row->idEdit->text().trimmed());
    }
    return taken;
}

// A new row goes directly above the list's trailing space; the caller sets
// its id or loads its clip.
template <typename Row>
Row* insertRow(ProgramArrangementWindow* window, QVBoxLayout* layout)
{
    // count is read before the insert: index count - 1 is the spacer's place, so the row lands
    // just above it and the spacer stays last, which rowCount relies on.
    const int count = layout->count();
    // Parented to the widget that owns the rows layout (the scroll area's inner widget), so the
    // row is deleted with it.
    auto* row = new Row(window, layout->parentWidget());
    layout->insertWidget(qMax(0, count - 1), row, 0);
    // Shown now rather than by the layout on a later turn, so the cost of
    // showing it falls into the slice that made it.
    row->show();
    return row;
}

// The row of a pending entry as buildArrangement reads it: `reader` showing
// the loaded clip, or, for a row added while others were pending, a new row
// with that id in `fresh`.
template <typename Row, typename Entry>
const Row* pendingRow(ProgramArrangementWindow* window, std::unique_ptr<Row>& reader, std::unique_ptr<Row>& fresh,
                      const Entry& entry, const QDateTime& base)
{
    // A fresh entry gets a new parentless row carrying only its id, as makeNextRow would show it;
    // assigning to fresh destroys the row made for the previous entry, so each returned pointer is
    // good only until the next call.
    if (entry.fresh) {
        fresh = std::make_unique<Row>(window, nullptr);
        fresh->idEdit->setText(entry.clip.id);
        return fresh.get();
    }
    // Loaded entries share one reader row, made once and kept by the caller, then reloaded with
    // each clip, so reading thousands of pending clips makes one widget instead of thousands.
    if (!reader)
        reader = std::make_unique<Row>(window, nullptr);
    reader->loadClip(entry.clip, base);
    return reader.get();
}

void takeRow(QVBoxLayout* layout, QWidget* row)
{
    if (!layout || !row)
        return;
    layout->removeWidget(row);
    // Out of the layout at once; hidden so it is not painted at its old
    // place until the event loop deletes it.
    row->hide();
    row->deleteLater();
}

// A list inside a group box: a frameless scroll area whose inner widget
// carries the rows, then the space that stands for the pending rows, then a
// stretch; the add and clear buttons under it.
QVBoxLayout* buildRowList(QGroupBox* group, QPushButton* addButton, QPushButton* clearButton, QScrollArea** scrollOut,
                          QSpacerItem** pendingSpaceOut)
{
    auto* groupLayout = new QVBoxLayout(group);
    auto* scroll = new QScrollArea(group);
    // The inner widget follows the viewport's size and can grow taller than it, which is what lets
    // the list scroll.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    inner->setObjectName(QStringLiteral("scrollInner"));
    auto* column = new QVBoxLayout(inner);
    // The rows sit in their own layout nested in the inner column, so the stretch after it takes
    // the leftover height and a short list stays at the top; only this nested layout is returned
    // and walked by the row helpers.
    auto* rows = new QVBoxLayout;
    rows->setSpacing(kRowSpacing);
    // Zero height until rows are pending; Fixed vertically so the layout gives it exactly the
    // height updatePendingSpace sets and never stretches it.
    auto* pendingSpace = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    rows->addItem(pendingSpace);
    column->addLayout(rows);
    column->addStretch(1);
    scroll->setWidget(inner);
    groupLayout->addWidget(scroll);
    *scrollOut = scroll;
    *pendingSpaceOut = pendingSpace;

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(addButton);
    buttons->addStretch();
    buttons->addWidget(clearButton);
    groupLayout->addLayout(buttons);
    // The scroll area and spacer go out through the pointers; the return value is the layout
    // holding the rows and, last, the spacer.
    return rows;
}

} // namespace

ProgramArrangementWindow::ProgramArrangementWindow(QObject* mainWindow, QWidget* parent)
    : QDialog(parent), mainWindow(mainWindow)
{
    setWindowTitle(QStringLiteral("节目编排"));
    // Closing hides the dialog rather than deleting it, so its rows stay for the next time it is
    // shown.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowFlags(windowFlags() | Qt::Window | Qt::WindowMaximizeButtonHint);
    resize(kWindowWidth, kWindowHeight);
    applyDialogStyle();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 14, 14, 14);
    root->setSpacing(12);

    auto* baseGroup = new QGroupBox(QStringLiteral("基准时间"), this);
    auto* baseLayout = new QHBoxLayout(baseGroup);
    baseLayout->addWidget(new QLabel(QStringLiteral("基准时间"), baseGroup));
    baseTimeEdit = new ScheduleDateTimeWidget(baseGroup);
    // Until a file sets it, the base time is today's midnight in local time.
    baseTimeEdit->setDateTime(QDateTime(QDate::currentDate(), QTime(0, 0), Qt::LocalTime));
    baseLayout->addWidget(baseTimeEdit, 1);
    baseLayout->addStretch(1);
    summaryLabel = new QLabel(QStringLiteral("基底 0  |  叠加 0"), baseGroup);
    summaryLabel->setObjectName(QStringLiteral("arrSummary"));
    baseLayout->addWidget(summaryLabel);
    statusLabel = new QLabel(QStringLiteral("未运行"), baseGroup);
    statusLabel->setObjectName(QStringLiteral("arrStatus"));
    baseLayout->addWidget(statusLabel);
    root->addWidget(baseGroup, 0);

    sceneGroup = new QGroupBox(QStringLiteral("基底片段"), this);
    addSceneButton = new QPushButton(QStringLiteral("＋ 添加基底片段"), sceneGroup);
    clearScenesButton = new QPushButton(QStringLiteral("清空"), sceneGroup);
    // buildRowList also fills sceneScroll and scenePendingSpace, which the slice timer wiring and
    // updatePendingSpace need.
    sceneRowsLayout = buildRowList(sceneGroup, addSceneButton, clearScenesButton, &sceneScroll, &scenePendingSpace);
    root->addWidget(sceneGroup, 2);

    overlayGroup = new QGroupBox(QStringLiteral("叠加片段"), this);
    addOverlayButton = new QPushButton(QStringLiteral("＋ 添加叠加片段"), overlayGroup);
    clearOverlaysButton = new QPushButton(QStringLiteral("清空"), overlayGroup);
    overlayRowsLayout =
        buildRowList(overlayGroup, addOverlayButton, clearOverlaysButton, &overlayScroll, &overlayPendingSpace);
    root->addWidget(overlayGroup, 2);

    auto* fileRow = new QHBoxLayout;
    importButton = new QPushButton(QStringLiteral("导入 JSON…"), this);
    exportButton = new QPushButton(QStringLiteral("导出 JSON…"), this);
    fileRow->addWidget(importButton);
    fileRow->addWidget(exportButton);
    fileRow->addStretch();
    root->addLayout(fileRow);

    auto* runRow = new QHBoxLayout;
    validateButton = new QPushButton(QStringLiteral("检查编排"), this);
    runButton = new QPushButton(QStringLiteral("开始编排"), this);
    runButton->setObjectName(QStringLiteral("arrRun"));
    runButton->setMinimumWidth(kRunButtonMinWidth);
    runRow->addWidget(validateButton);
    runRow->addStretch();
    runRow->addWidget(runButton);
    root->addLayout(runRow);

    connect(addSceneButton, &QPushButton::clicked, this, &ProgramArrangementWindow::onAddSceneRow);
    connect(addOverlayButton, &QPushButton::clicked, this, &ProgramArrangementWindow::onAddOverlayRow);
    // Only a Yes clears, and clearing drops the pending entries as well as the made rows.
    connect(clearScenesButton, &QPushButton::clicked, this, [this] {
        if (confirmClear(uiText(chineseUi, "Clear Base Clips", "清空基底片段"),
                         uiText(chineseUi, "Delete all base clips?",
                                "确定删除全部基底片段吗？"))
            && sceneRowsLayout)
            clearSceneRows();
    });
    connect(clearOverlaysButton, &QPushButton::clicked, this, [this] {
        if (confirmClear(uiText(chineseUi, "Clear Overlay Clips", "清空叠加片段"),
                         uiText(chineseUi, "Delete all overlay clips?",
                                "确定删除全部叠加片段吗？"))
            && overlayRowsLayout)
            clearOverlayRows();
    });
    connect(importButton, &QPushButton::clicked, this, &ProgramArrangementWindow::onImportJson);
    connect(exportButton, &QPushButton::clicked, this, &ProgramArrangementWindow::onExportJson);
    connect(validateButton, &QPushButton::clicked, this, &ProgramArrangementWindow::onValidateArrangement);
    connect(runButton, &QPushButton::clicked, this, &ProgramArrangementWindow::toggleRun);
    // If the main window lacks the signal, the window learns the run state only from its own start
    // and stop commands.
    connectRunnerState();

    // Single-shot with a zero interval: a slice runs on the next event loop turn, and calling
    // start() while one is queued restarts it, so many wake-ups in one turn give one slice.
    rowSliceTimer = new QTimer(this);
    rowSliceTimer->setSingleShot(true);
    rowSliceTimer->setInterval(0);
    connect(rowSliceTimer, &QTimer::timeout, this, &ProgramArrangementWindow::runRowSlice);
    // Scrolling, a resize or the first show may bring pending rows into view.
    for (QScrollArea* scroll : {sceneScroll, overlayScroll}) {
        QScrollBar* bar = scroll->verticalScrollBar();
        // Only pending rows need waking; with none left, scrolling costs nothing here.
        auto wake = [this] {
            if (pendingScenes.left() > 0 || pendingOverlays.left() > 0)
                rowSliceTimer->start();
        };
        // rangeChanged covers a resize and the first show, when the viewport grows and more rows
        // fit; valueChanged covers scrolling.
        connect(bar, &QScrollBar::valueChanged, this, wake);
        connect(bar, &QScrollBar::rangeChanged, this, wake);
    }

    // Nothing is pending yet, so the add makes the row at once with id s1; loading a default
    // SceneClip with id s0 then shows that clip against the base time the field shows.
    onAddSceneRow();
    if (auto* first = rowAt<SceneRowWidget>(sceneRowsLayout, 0)) {
        SceneClip clip;
        clip.id = QStringLiteral("s0");
        first->loadClip(clip, baseTimeEdit->dateTime());
    }

    // Sets the idle button text, style and status and enables the fields, since no run has been
    // started from this window.
    updateSummary();
    setArrangementRunning(false);
}

ProgramArrangementWindow::~ProgramArrangementWindow()
{
    // A read in flight ends first (it is bounded by the file size limit);
    // its result goes with the watcher and is never applied.
    if (importPool)
        importPool->waitForDone();
}

bool ProgramArrangementWindow::confirmClear(const QString& title, const QString& text)
{
    // Only an explicit Yes confirms; any other answer returns false.
    return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton)
        == QMessageBox::Yes;
}

void ProgramArrangementWindow::warn(const QString& englishTitle, const QString& chineseTitle,
                                    const QString& englishText, const QString& chineseText)
{
    // Both languages are passed in and uiText picks one by chineseUi, so callers never check the
    // language themselves.
    QMessageBox::warning(this, uiText(chineseUi, englishTitle, chineseTitle),
                         uiText(chineseUi, englishText, chineseText));
}

void ProgramArrangementWindow::onAddSceneRow()
{
    if (!sceneRowsLayout)
        return;
    addRow<SceneRowWidget>(sceneRowsLayout, pendingScenes, QStringLiteral("s%1"));
    // The summary is updated even when the new row only joins the pending entries, since the
    // summary counts those too.
    updateSummary();
}

void ProgramArrangementWindow::onAddOverlayRow()
{
    if (!overlayRowsLayout)
        return;
    addRow<OverlayRowWidget>(overlayRowsLayout, pendingOverlays, QStringLiteral("o%1"));
    updateSummary();
}

template <typename Row, typename Clip>
QString ProgramArrangementWindow::freeId(const QVBoxLayout* layout, const PendingRows<Clip>& pending,
                                         const QString& pattern) const
{
    // Gathered once, so filling a list of n rows costs O(n²) and not O(n³).
    QSet<QString> taken = madeRowIds<Row>(layout);
    // Entries before next already have rows in the layout and were counted by madeRowIds; only
    // those from next on are added.
    for (qsizetype i = pending.next; i < pending.entries.size(); ++i)
        taken.insert(pending.entries.at(i).clip.id.trimmed());
    // Numbers start at 1: with s1, s2 and s4 taken, the pattern gives s3. The search always ends,
    // as the taken set is finite.
    for (int n = 1;; ++n) {
        const QString candidate = pattern.arg(n);
        if (!taken.contains(candidate))
            return candidate;
    }
}

template <typename Row, typename Clip>
void ProgramArrangementWindow::addRow(QVBoxLayout* layout, PendingRows<Clip>& pending, const QString& pattern)
{
    const QString id = freeId<Row>(layout, pending, pattern);
    // While loaded clips still wait, a direct insert would place this row above rows that come
    // earlier in the list; as a fresh entry it keeps the list order and is made by the same
    // slices.
    if (pending.left() > 0) {
        // Behind rows not made yet: it waits its turn like them.
        typename PendingRows<Clip>::Entry entry;
        entry.clip.id = id;
        entry.fresh = true;
        pending.entries.append(entry);
        // Woken so the entry is made if it falls in view.
        rowSliceTimer->start();
        return;
    }
    // No rows pending: the row is made now, directly above the spacer.
    insertRow<Row>(this, layout)->idEdit->setText(id);
}

template <typename Row, typename Clip>
void ProgramArrangementWindow::makeNextRow(QVBoxLayout* layout, PendingRows<Clip>& pending)
{
    // The reference is used before clear() below empties entries; next++ moves past this entry
    // first, so left() already excludes it.
    const typename PendingRows<Clip>::Entry& entry = pending.entries.at(pending.next++);
    Row* row = insertRow<Row>(this, layout);
    // A fresh entry carries only its id; a loaded one is shown against pendingBase, the base time
    // it was loaded with.
    if (entry.fresh)
        row->idEdit->setText(entry.clip.id);
    else
        row->loadClip(entry.clip, pendingBase);
    // Once every entry has its row, clear() drops the entries rather than keeping them until the
    // next load.
    if (pending.left() == 0)
        pending.clear();
}

void ProgramArrangementWindow::removeSceneRow(QWidget* row)
{
    // Only made rows reach here; pending entries are dropped only by a clear or a load.
    if (!row || !sceneRowsLayout)
        return;
    takeRow(sceneRowsLayout, row);
    updateSummary();
}

void ProgramArrangementWindow::removeOverlayRow(QWidget* row)
{
    if (!row || !overlayRowsLayout)
        return;
    takeRow(overlayRowsLayout, row);
    updateSummary();
}

void ProgramArrangementWindow::clearSceneRows()
{
    // Pending entries go first, so no later slice makes rows for a list being cleared; the spacer
    // then shrinks to zero before the made rows go.
    pendingScenes.clear();
    updatePendingSpace(sceneRowsLayout, scenePendingSpace, 0);
    dropAllRows(sceneRowsLayout);
    updateSummary();
}

void ProgramArrangementWindow::clearOverlayRows()
{
    pendingOverlays.clear();
    updatePendingSpace(overlayRowsLayout, overlayPendingSpace, 0);
    dropAllRows(overlayRowsLayout);
    updateSummary();
}

// Rows are not deleted here but queued in rowsToDelete, which runRowSlice deletes within its time
// budget, so clearing a long list does not stall the GUI thread.
void ProgramArrangementWindow::dropAllRows(QVBoxLayout* layout)
{
    if (!layout)
        return;
    // From the last row up, so the layout's list does not move each time.
    while (layout->count() > 1) {
        // count() - 2 is the last row above the spacer; the loop stops when only the spacer is
        // left.
        QLayoutItem* item = layout->takeAt(layout->count() - 2);
        if (QWidget* widget = item->widget()) {
            // Hidden so it is not painted at its old place until deleted.
            widget->hide();
            rowsToDelete.append(widget);
        }
        // Deletes only the layout item; the widget is already hidden and queued.
        delete item;
    }
    if (!rowsToDelete.isEmpty())
        rowSliceTimer->start();
}

// True only while a slice is queued; rows pending out of view can remain with this false, since
// runRowSlice does not requeue for them.
bool ProgramArrangementWindow::rowWorkLeft() const
{
    return rowSliceTimer->isActive();
}

qsizetype ProgramArrangementWindow::rowsWanted(const QScrollArea* scroll, const QVBoxLayout* layout) const
{
    const int made = rowCount(layout);
    int sampled = 0;
    int height = 0;
    // The hint heights of up to the last 16 made rows are averaged; with none made,
    // kRowHeightGuess stands in, and qMax keeps the divisor at least 1.
    for (int i = made - 1; i >= 0 && sampled < kRowHeightSample; --i, ++sampled)
        height += layout->itemAt(i)->sizeHint().height();
    const int rowHeight = qMax(1, (sampled ? height / sampled : kRowHeightGuess) + kRowSpacing);
    // Example: no rows made and the list at the top: row height 60 + 10 = 70, viewport at least
    // 600, so (0 + 1200) / 70 + 1 = 18 rows are wanted; scrolled 7000 px down it becomes (7000 +
    // 1200) / 70 + 1 = 118.
    const int viewport = qMax(kViewportHeightFloor, scroll->viewport()->height());
    // Down to one viewport below the one shown.
    return (scroll->verticalScrollBar()->value() + 2 * viewport) / rowHeight + 1;
}

void ProgramArrangementWindow::updatePendingSpace(QVBoxLayout* layout, QSpacerItem* space, qsizetype pendingRows)
{
    if (!layout || !space)
        return;
    // The spacer stands in for the pending rows so the scroll bar already spans the whole list:
    // the last made row's hint (or the guess) plus spacing, times the count, taken in qint64 and
    // capped at QWIDGETSIZE_MAX; 1000 pending rows of 60 px give 70 000 px.
    int height = 0;
    const int made = rowCount(layout);
    if (pendingRows > 0) {
        const int rowHeight =
            made > 0 ? layout->itemAt(made - 1)->sizeHint().height() : kRowHeightGuess;
        height = int(qMin<qint64>(QWIDGETSIZE_MAX, qint64(pendingRows) * (rowHeight + kRowSpacing)));
    }
    // An unchanged height leaves the layout alone instead of invalidating it on every slice.
    if (space->sizeHint().height() == height)
        return;
    space->changeSize(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // Invalidated so the new height takes effect in the next layout pass.
    layout->invalidate();
}

void ProgramArrangementWindow::runRowSlice()
{
    // rowSliceClock gives the slice's start; budgetLeft is checked before each deletion and each
    // row, so a slice overruns by at most one item's cost.
    const std::int64_t startNs = rowSliceClock->nowNs();
    auto budgetLeft = [this, startNs] { return rowSliceClock->nowNs() - startNs < kRowSliceBudgetNs; };

    // Deleting first gives the memory back before new rows take more.
    while (!rowsToDelete.isEmpty() && budgetLeft())
        delete rowsToDelete.takeLast().data();

    // moreWanted becomes true only where rows in view stay unmade because the budget ran out; rows
    // beyond the wanted count wait until scrolling or a resize wakes the timer.
    bool moreWanted = false;
    if (sceneRowsLayout && pendingScenes.left() > 0) {
        // wanted is computed once per list per slice from the rows made before it, so the rows
        // added in this slice do not move the target.
        const qsizetype wanted = rowsWanted(sceneScroll, sceneRowsLayout);
        while (pendingScenes.left() > 0 && rowCount(sceneRowsLayout) < wanted && budgetLeft())
            makeNextRow<SceneRowWidget>(sceneRowsLayout, pendingScenes);
        moreWanted = pendingScenes.left() > 0 && rowCount(sceneRowsLayout) < wanted;
        // The spacer shrinks by the rows just made, so the list's total height stays close to
        // steady.
        updatePendingSpace(sceneRowsLayout, scenePendingSpace, pendingScenes.left());
    }
    if (overlayRowsLayout && pendingOverlays.left() > 0) {
        const qsizetype wanted = rowsWanted(overlayScroll, overlayRowsLayout);
        while (pendingOverlays.left() > 0 && rowCount(overlayRowsLayout) < wanted && budgetLeft())
            makeNextRow<OverlayRowWidget>(overlayRowsLayout, pendingOverlays);
        moreWanted = moreWanted || (pendingOverlays.left() > 0 && rowCount(overlayRowsLayout) < wanted);
        updatePendingSpace(overlayRowsLayout, overlayPendingSpace, pendingOverlays.left());
    }

    // Requeued for unfinished deletions or rows still wanted in view; otherwise the timer stays
    // idle until a wake.
    if (!rowsToDelete.isEmpty() || moreWanted)
        rowSliceTimer->start();
}

void ProgramArrangementWindow::finishPendingRows()
{
    // Every pending row is made now, regardless of the time budget and of what is in view; both
    // spacers are then set to zero.
    while (pendingScenes.left() > 0)
        makeNextRow<SceneRowWidget>(sceneRowsLayout, pendingScenes);
    while (pendingOverlays.left() > 0)
        makeNextRow<OverlayRowWidget>(overlayRowsLayout, pendingOverlays);
    updatePendingSpace(sceneRowsLayout, scenePendingSpace, 0);
    updatePendingSpace(overlayRowsLayout, overlayPendingSpace, 0);
}

void ProgramArrangementWindow::updateSummary()
{
    if (!summaryLabel)
        return;
    // Counts made rows plus pending entries, so a freshly loaded long list shows its full size
    // before its rows exist.
    summaryLabel->setText(uiText(chineseUi, "Base %1  |  Overlay %2", "基底 %1  |  叠加 %2")
                              .arg(rowCount(sceneRowsLayout) + pendingScenes.left())
                              .arg(rowCount(overlayRowsLayout) + pendingOverlays.left()));
}

ProgramArrangement ProgramArrangementWindow::buildArrangement(bool* ok)
{
    // ok stays false until every row has passed, so any early return tells the caller to stop.
    if (ok)
        *ok = false;

    const QString invalidEn = QStringLiteral("Invalid Schedule");
    const QString invalidZh = QStringLiteral("编排有误");
    const QString errorZh = QStringLiteral("错误");
    const QString missingEn = QStringLiteral("Missing Media");
    const QString missingZh = QStringLiteral("素材不存在");
    const QString endEn = QStringLiteral("End time must be later than start time.");
    const QString endZh = QStringLiteral("结束时间必须大于开始时间");
    // Shows the first failure and gives the default arrangement.
    auto fail = [this](const QString& titleEn, const QString& titleZh, const QString& textEn, const QString& textZh) {
        warn(titleEn, titleZh, textEn, textZh);
        // The default arrangement has no clips; every caller checks ok before using it.
        return ProgramArrangement{};
    };

    ProgramArrangement arrangement;
    // Written in the editor's file format; toClip below measures clip times from the same field.
    arrangement.timelineZero = baseTimeEdit->dateTime().toString(QLatin1String(kTimelineZeroFormat));
    const QDateTime base = baseTimeEdit->dateTime();

    // Made rows first, then the pending ones as their rows will read.
    std::unique_ptr<SceneRowWidget> freshScene;
    // i runs over made rows and then pending entries in list order: for i at or past made, the
    // entry is next + i - made; with 20 made and next at 25 (five made rows removed), i = 20 reads
    // entry 25.
    auto sceneRow = [&](qsizetype i) -> const SceneRowWidget* {
        const int made = rowCount(sceneRowsLayout);
        if (i < made)
            return rowAt<SceneRowWidget>(sceneRowsLayout, int(i));
        // Pending clips are shown against pendingBase, as makeNextRow will show them, and read
        // back against base, so the result matches what their made rows will give.
        return pendingRow(this, sceneReader, freshScene, pendingScenes.entries.at(pendingScenes.next + i - made),
                          pendingBase);
    };
    std::unique_ptr<OverlayRowWidget> freshOverlay;
    auto overlayRow = [&](qsizetype i) -> const OverlayRowWidget* {
        const int made = rowCount(overlayRowsLayout);
        if (i < made)
            return rowAt<OverlayRowWidget>(overlayRowsLayout, int(i));
        return pendingRow(this, overlayReader, freshOverlay,
                          pendingOverlays.entries.at(pendingOverlays.next + i - made), pendingBase);
    };

    QSet<QString> sceneIds;
    const qsizetype sceneRows = rowCount(sceneRowsLayout) + pendingScenes.left();
    for (qsizetype i = 0; i < sceneRows; ++i) {
        const SceneRowWidget* row = sceneRow(i);
        // A null row, an item that is not of the row type, is skipped.
        if (!row)
            continue;
        const SceneClip clip = row->toClip(base);
        // Checks run in order and the first failure ends the build; ids are compared exactly as
        // toClip gives them.
        if (clip.id.isEmpty())
            return fail(invalidEn, invalidZh, QStringLiteral("Every base clip needs an ID."),
                        QStringLiteral("每个基底片段都必须填写编号。"));
        if (sceneIds.contains(clip.id))
            return fail(invalidEn, invalidZh, QStringLiteral("Duplicate base clip ID: %1").arg(clip.id),
                        QStringLiteral("基底片段编号重复：%1").arg(clip.id));
        // With until stopped checked, the end is not compared with the start; otherwise an end
        // equal to the start fails too.
        if (!row->untilStoppedCheck->isChecked() && clip.endMs <= clip.startMs)
            return fail(invalidEn, errorZh, endEn, endZh);
        // Only Channel needs an existing video here; SceneVideo and unknown kind values pass
        // without media checks, and ImagePlay needs an existing directory, not its paths.
        if (clip.kind == SceneClipKind::Channel) {
            if (clip.sceneVideoPath.isEmpty())
                return fail(invalidEn, errorZh, QStringLiteral("Select a video for the channel."),
                            QStringLiteral("通道必须选择视频"));
            if (!QFileInfo::exists(clip.sceneVideoPath))
                return fail(missingEn, missingZh, QStringLiteral("Base video was not found: %1").arg(clip.sceneVideoPath),
                            QStringLiteral("找不到基底视频：%1").arg(clip.sceneVideoPath));
        } else if (clip.kind == SceneClipKind::ImagePlay) {
            if (clip.imageDirectory.isEmpty())
                return fail(invalidEn, errorZh, QStringLiteral("Select an image directory."),
                            QStringLiteral("播放图片必须选择目录"));
            if (!QFileInfo(clip.imageDirectory).isDir())
                return fail(missingEn, missingZh,
                            QStringLiteral("Image directory was not found: %1").arg(clip.imageDirectory),
                            QStringLiteral("找不到图片目录：%1").arg(clip.imageDirectory));
        }
        sceneIds.insert(clip.id);
        arrangement.sceneClips.append(clip);
    }

    QSet<QString> overlayIds;
    const qsizetype overlayRows = rowCount(overlayRowsLayout) + pendingOverlays.left();
    for (qsizetype i = 0; i < overlayRows; ++i) {
        const OverlayRowWidget* row = overlayRow(i);
        if (!row)
            continue;
        const OverlayClip clip = row->toClip(base);
        if (clip.id.isEmpty())
            return fail(invalidEn, invalidZh, QStringLiteral("Every overlay clip needs an ID."),
                        QStringLiteral("每个叠加片段都必须填写编号。"));
        if (overlayIds.contains(clip.id))
            return fail(invalidEn, invalidZh, QStringLiteral("Duplicate overlay clip ID: %1").arg(clip.id),
                        QStringLiteral("叠加片段编号重复：%1").arg(clip.id));
        if (!row->untilStoppedCheck->isChecked() && clip.endMs <= clip.startMs)
            return fail(invalidEn, errorZh, endEn, endZh);
        // Kind values outside the three known ones pass without checks.
        switch (clip.overlayKind) {
        case OverlayClipKind::Text:
            // Text of only whitespace counts as empty.
            if (clip.textData.text.trimmed().isEmpty())
                return fail(invalidEn, errorZh, QStringLiteral("Overlay text cannot be empty."),
                            QStringLiteral("文字不能为空"));
            break;
        case OverlayClipKind::Video:
            if (clip.path.isEmpty())
                return fail(invalidEn, errorZh, QStringLiteral("Select an overlay video."), QStringLiteral("请选择视频"));
            if (!QFileInfo::exists(clip.path))
                return fail(missingEn, missingZh, QStringLiteral("Overlay video was not found: %1").arg(clip.path),
                            QStringLiteral("找不到叠加视频：%1").arg(clip.path));
            break;
        case OverlayClipKind::Image:
            if (clip.path.isEmpty())
                return fail(invalidEn, errorZh, QStringLiteral("Select an overlay image file."),
                            QStringLiteral("请选择叠加图片文件"));
            if (!QFileInfo::exists(clip.path))
                return fail(missingEn, missingZh, QStringLiteral("Overlay image was not found: %1").arg(clip.path),
                            QStringLiteral("找不到叠加图片：%1").arg(clip.path));
            break;
        default:
            break;
        }
        overlayIds.insert(clip.id);
        arrangement.overlayClips.append(clip);
    }

    if (ok)
        *ok = true;
    return arrangement;
}

void ProgramArrangementWindow::loadArrangement(const ProgramArrangement& arrangement)
{
    // Both lists are cleared first, dropping pending entries and queuing the made rows for
    // deletion.
    if (sceneRowsLayout)
        clearSceneRows();
    if (overlayRowsLayout)
        clearOverlayRows();

    QDateTime base;
    // The editor's own format is tried first, then ISO 8601 converted to local time; an empty or
    // unreadable value falls through to the midnight rule.
    if (!arrangement.timelineZero.isEmpty()) {
        base = QDateTime::fromString(arrangement.timelineZero, QLatin1String(kTimelineZeroFormat));
        if (!base.isValid())
            base = QDateTime::fromString(arrangement.timelineZero, Qt::ISODate).toLocalTime();
    }
    if (!base.isValid()) {
        // The earliest clip starts at today's midnight.
        bool anyClip = false;
        qint64 earliest = 0;
        // earliest takes the first start seen, then the smallest; with no clips it stays 0 and the
        // base is today's midnight.
        auto consider = [&](qint64 startMs) {
            earliest = anyClip ? qMin(earliest, startMs) : startMs;
            anyClip = true;
        };
        for (const SceneClip& clip : arrangement.sceneClips)
            consider(clip.startMs);
        for (const OverlayClip& clip : arrangement.overlayClips)
            consider(clip.startMs);
        // Example: an earliest start of -3 600 000 ms puts the base at 01:00 today, so that clip
        // starts at 00:00.
        base = QDate::currentDate().startOfDay().addMSecs(-earliest);
    }
    baseTimeEdit->setDateTime(base);
    // Rows count from what the field shows, as buildArrangement does.
    base = baseTimeEdit->dateTime();

    // Each loaded clip brings its own id, so the free-id search of the add
    // buttons (a pass over the whole list per row) is not made here. In a
    // shown window the first slice runs now: the rows in view are there on
    // return, unless there are too many for one slice; the rest follow as
    // they come into view. A hidden window has no rows in view, so its first
    // slice waits for the next turn instead of lengthening this one, which
    // already read and parsed the file.
    if (sceneRowsLayout) {
        // Entries are appended as loaded clips (fresh false); the lists were just cleared, so they
        // start empty.
        for (const SceneClip& clip : arrangement.sceneClips)
            pendingScenes.entries.append({clip, false});
    }
    if (overlayRowsLayout) {
        for (const OverlayClip& clip : arrangement.overlayClips)
            pendingOverlays.entries.append({clip, false});
    }
    // pendingBase keeps this base for the rows made later, even if the operator changes the field
    // meanwhile.
    pendingBase = base;
    // A file without base clips still gets one blank base row; nothing is pending in that list, so
    // it is made at once.
    if (arrangement.sceneClips.isEmpty())
        onAddSceneRow();
    if (isVisible())
        runRowSlice();
    else
        rowSliceTimer->start();
    // Updated last, so the count includes every pending entry.
    updateSummary();
}

void ProgramArrangementWindow::applyDialogStyle()
{
    using namespace uitheme;
    // Disabled (a running arrangement locks them) the fields dim their text
    // and border; the text keeps a 3.5:1 contrast to the field.
    const QString disabledFields =
        QStringLiteral("QLineEdit:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled, QComboBox:disabled, "
                       "QDateEdit:disabled { color: %1; border-color: %2; background-color: %3; }"
                       "QLabel:disabled, QCheckBox:disabled { color: %1; }"
                       "QCheckBox#arrLoop::indicator:disabled { border: 1px solid %1; }")
            .arg(QLatin1String(kTextDimmed), QLatin1String(kBorderDisabled), QLatin1String(kBgDisabled));
    // The shared disabled-control rules, the disabled field rules and the clip row rules are
    // appended after the dialog's own rules.
    setStyleSheet(
        QStringLiteral(
            "QDialog { background: %1; color: %2; font-family: \"Segoe UI\", \"Microsoft YaHei\"; font-size: 13px; }"
            "QLabel#arrSummary { color: %3; padding: 3px 8px; }"
            "QLabel#arrStatus { color: %3; background: %4; border: 1px solid %5;  border-radius: 4px; "
            "padding: 3px 10px; font-weight: 600; }"
            "QLabel { color: %2; }"
            "QFrame#arrangementCard { background: %6; border: 1px solid %7; border-radius: 8px; }"
            "QGroupBox { font-weight: 600; border: 1px solid %7; border-radius: 8px; margin-top: 8px; "
            "padding-top: 10px; color: %2; }"
            "QGroupBox::title { subcontrol-origin: margin; left: 10px; top: 0px; padding: 0 4px; color: %2; }"
            "QPushButton { background: %8; color: %2; border-radius: 4px; padding: 4px 8px; font-weight: bold; }"
            "QPushButton:hover { background: %9; }"
            "QPushButton:checked { background: %10; }"
            "QPushButton:pressed { background: %11; }"
            "QPushButton:disabled { color: %12; background: %13; }"
            "QLineEdit, QSpinBox, QDoubleSpinBox, QComboBox, QDateEdit { background-color: %6; border: 1px solid "
            "%14; padding: 5px; border-radius: 6px; color: white; }"
            "QScrollArea { background: %1; border: none; }"
            "QCheckBox { color: %2; spacing: 6px; }"
            "QCheckBox#arrLoop::indicator { width: 15px; height: 15px; border: 1px solid %15;  border-radius: 3px; "
            "background: %1; }"
            "QCheckBox#arrLoop::indicator:hover { border: 1px solid %2; background: %16; }"
            "QCheckBox#arrLoop::indicator:checked { border: 1px solid %2; background: %17;  "
            "image: url(%18); }"
            "QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { width: 16px; }"
            "QWidget#scrollInner { background: %1; }")
            .arg(QLatin1String(kBgDeepest), QLatin1String(kGold), QLatin1String(kTextLight),
                 QLatin1String(kBgRaisedDark), QLatin1String(kBorderSoft), QLatin1String(kBgPanel),
                 QLatin1String(kBgHover), QLatin1String(kBgControl), QLatin1String(kBgPressed),
                 QLatin1String(kBgChecked), QLatin1String(kBgButtonPressed), QLatin1String(kTextDimmed),
                 QLatin1String(kBgDisabledButton), QLatin1String(kGrey33), QLatin1String(kGoldDark),
                 QLatin1String(kGoldTint), QLatin1String(kGoldDeep), QLatin1String(kTickImage))
        + disabledControlStyleSheet() + disabledFields + clipRowStyleSheet());
}

void ProgramArrangementWindow::setArrangementRunning(bool value)
{
    running = value;
    // Disabling the two group boxes disables every row and button inside them, so the lists cannot
    // change while a run uses them.
    for (QWidget* widget : {static_cast<QWidget*>(baseTimeEdit), static_cast<QWidget*>(sceneGroup),
                            static_cast<QWidget*>(overlayGroup), static_cast<QWidget*>(validateButton)}) {
        if (widget)
            widget->setEnabled(!running);
    }
    // A pending import keeps its button off until it is applied.
    if (importButton)
        importButton->setEnabled(!running && !importPending);
    if (runButton) {
        // Text and style both switch, so the same button reads as start when idle and stop when
        // running, matching toggleRun.
        runButton->setText(running ? uiText(chineseUi, "Stop Schedule", "停止编排")
                                   : uiText(chineseUi, "Start Schedule", "开始编排"));
        runButton->setStyleSheet(runButtonStyleSheet(running));
    }
    if (statusLabel) {
        statusLabel->setText(running ? uiText(chineseUi, "RUNNING", "运行中")
                                     : uiText(chineseUi, "READY", "未运行"));
        statusLabel->setStyleSheet(statusStyleSheet(running));
    }
}

