/*
 * Builds the text-overlay list. Each row is a widget holding a checkbox, a line edit and four
 * buttons, and it carries a heap-allocated TextOverlayData pointer as a dynamic property. The
 * panel owns that record and frees it in releaseRow or in the destructor. Row actions look the
 * record up each time through recordOf, copy the row's text and checkbox state into it with
 * readRowInto, and then emit a copy. Position pickers are tool windows parented to the panel and
 * tagged with their row, so releasing a row can find and close them. The row count is capped at
 * kMaxTextOverlayRows, and updateAddButtonState runs after every add, delete, clear and language
 * change so the add button matches the count.
 */
#include "ui/textpanel.h"

#include "engine/canvasgeometry.h"
#include "ui/common/texteffectdialog.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"
#include "ui/textpreviewwidget.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using uitranslation::uiText;

namespace {

// Each new row starts one line lower on the reference canvas.
constexpr double kDefaultLeft = 12.0;
constexpr double kDefaultTop = 12.0;
// With rowsBefore = 2 a new row starts at reference point (12, 64), because 12 + 26 × 2 = 64.
constexpr double kDefaultLineStep = 26.0;

// Dynamic properties: the row's record (owned by the panel) and, on each
// position window, the row it writes to.
constexpr const char* kRecordProperty = "textData";
constexpr const char* kPickerRowProperty = "textRow";

// One sheet shared by the three header buttons. The clear button gets this sheet with the theme's
// clear sheet appended, so those later rules take precedence.
QString buttonStyleSheet()
{
    using namespace uitheme;
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border-radius: 4px; padding: 4px 8px;"
                          " font-weight: bold; }"
                          "QPushButton:hover { background-color: %3; }"
                          "QPushButton:disabled { background-color: %4; color: %5; }")
        .arg(QLatin1String(kBgControl), QLatin1String(kGold), QLatin1String(kBgPressed), QLatin1String(kBgPanel),
             QLatin1String(kGrey66));
}

// Returns null for a null row and for a row whose property releaseRow or the destructor has
// already cleared. Every handler checks for null before it touches the record.
TextOverlayData* recordOf(const QWidget* row)
{
    return row ? row->property(kRecordProperty).value<TextOverlayData*>() : nullptr;
}

// Finds a row button by the object name that addTextItem gave it. The row must not be null.
QPushButton* rowButton(const QWidget* row, const char* name)
{
    return row->findChild<QPushButton*>(QLatin1String(name));
}

} // namespace

// Every field except the id and the position keeps TextOverlayData's defaults. The position is
// worked out in reference-canvas pixels and then passed through fromReferenceCanvasPoint. It
// follows the current row count, not the id, so it depends only on how many rows exist now.
TextOverlayData newTextRowRecord(int id, int rowsBefore)
{
    TextOverlayData d;
    d.id = id;
    const QPointF pos = fromReferenceCanvasPoint(QPointF(kDefaultLeft, kDefaultTop + kDefaultLineStep * rowsBefore));
    d.posX = pos.x();
    d.posY = pos.y();
    return d;
}

// For example, (320, 90) in a 640x360 window gives (0.5, 0.25). A window with zero width or height
// would make the division meaningless, so the point is read as reference pixels instead.
QPointF textPositionFromPicker(QPoint pos, QSize window)
{
    if (window.width() <= 0 || window.height() <= 0)
        return fromReferenceCanvasPoint(QPointF(pos));
    return {double(pos.x()) / window.width(), double(pos.y()) / window.height()};
}

TextPanel::TextPanel(QWidget* parent)
    : QWidget(parent)
{
    // The button texts given below are overwritten by retranslateUi at the end of the constructor.
    // retranslateUi needs all three buttons to exist, which is why it runs last.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(6);

    list = new QListWidget(this);
    list->setStyleSheet(
        QStringLiteral("QListWidget { background-color: %1; border: 1px solid %2; color: white; }")
            .arg(QLatin1String(uitheme::kBgPanel), QLatin1String(uitheme::kGoldMuted)));

    addButton = new QPushButton(QStringLiteral("+ Add Text"), this);
    addButton->setObjectName(QStringLiteral("addButton"));
    applyAllButton = new QPushButton(this);
    applyAllButton->setObjectName(QStringLiteral("applyAllButton"));
    clearAllButton = new QPushButton(this);
    clearAllButton->setObjectName(QStringLiteral("clearAllButton"));
    const QString buttonStyle = buttonStyleSheet();
    for (QPushButton* b : {addButton, applyAllButton, clearAllButton}) {
        b->setFixedHeight(28);
        b->setStyleSheet(buttonStyle);
    }
    // Replaces the sheet set in the loop above, keeping the shared rules and appending the
    // clear-button rules.
    clearAllButton->setStyleSheet(buttonStyle + uitheme::clearButtonStyleSheet());

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    buttons->addWidget(addButton);
    buttons->addWidget(applyAllButton);
    buttons->addStretch();
    buttons->addWidget(clearAllButton);
    layout->addLayout(buttons);
    layout->addWidget(list);

    // Without WA_StyledBackground, a plain QWidget subclass would not paint the background that
    // the "TextPanel" selector asks for.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("TextPanel { background: %1; }").arg(QLatin1String(uitheme::kBgDeepest)));

    connect(clearAllButton, &QPushButton::clicked, this, &TextPanel::clearAllRows);
    connect(addButton, &QPushButton::clicked, this, &TextPanel::addTextItem);
    connect(applyAllButton, &QPushButton::clicked, this, &TextPanel::applyAllRows);

    retranslateUi();
    updateAddButtonState();
}

// The property is cleared before each record is freed, so no row keeps a dangling pointer while
// the list and its row widgets are destroyed after this body.
TextPanel::~TextPanel()
{
    for (int i = 0; i < list->count(); ++i) {
        QWidget* row = list->itemWidget(list->item(i));
        TextOverlayData* record = recordOf(row);
        if (row)
            row->setProperty(kRecordProperty, QVariant());
        delete record;
    }
}

int TextPanel::rowCount() const
{
    return list->count();
}

void TextPanel::setChineseUi(bool chinese)
{
    // Does nothing when the language is unchanged. Otherwise every text is rewritten, the rows'
    // texts and the add button's tooltip included.
    if (chinese == chineseUi)
        return;
    chineseUi = chinese;
    retranslateUi();
    updateAddButtonState();
}

void TextPanel::addTextItem()
{
    const int rowsBefore = rowCount();
    // This is a second guard behind the disabled add button, for calls that reach the slot
    // directly.
    if (rowsBefore >= kMaxTextOverlayRows) {
        QMessageBox::information(
            this, uiText(chineseUi, "Text overlay", "文字叠加"),
            uiText(chineseUi, "Maximum %1 text overlays. Remove a row or use Clear All.",
                   "最多支持 %1 行文字，请删除一行或清除全部。")
                .arg(kMaxTextOverlayRows));
        return;
    }

    // The row is made without a parent. setItemWidget below places it in the list's viewport.
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(2, 2, 2, 2);
    auto* enableBox = new QCheckBox(row);
    enableBox->setChecked(true);
    auto* textEdit = new QLineEdit(row);
    textEdit->setObjectName(QStringLiteral("textEdit"));
    h->addWidget(enableBox);
    h->addWidget(textEdit);
    QPushButton* buttons[4];
    // The order of these names fixes which index each connection below uses: 0 effect, 1 preview,
    // 2 apply, 3 delete.
    const char* names[4] = {"effectButton", "previewButton", "applyButton", "deleteButton"};
    for (int i = 0; i < 4; ++i) {
        buttons[i] = new QPushButton(row);
        buttons[i]->setObjectName(QLatin1String(names[i]));
        h->addWidget(buttons[i]);
    }

    auto* item = new QListWidgetItem(list);
    item->setSizeHint(QSize(300, 40));
    list->setItemWidget(item, row);
    // Runs for every row, not just the new one, so the new row's placeholder and button labels
    // follow the current language.
    retranslateUi();

    // nextId only grows, and clearAllRows does not reset it, so ids are not reused for the panel's
    // lifetime.
    auto* record = new TextOverlayData(newTextRowRecord(nextId++, rowsBefore));
    row->setProperty(kRecordProperty, QVariant::fromValue(record));

    // The buttons are children of the row, so these connections end when the row widget is
    // destroyed.
    connect(buttons[0], &QPushButton::clicked, this, [this, row] { editRowEffects(row); });
    connect(buttons[1], &QPushButton::clicked, this, [this, row] { openRowPreview(row); });
    connect(buttons[2], &QPushButton::clicked, this, [this, row] { applyRow(row); });
    connect(buttons[3], &QPushButton::clicked, this, [this, row, item] { deleteRow(row, item); });

    updateAddButtonState();
}

// Copies only the text and the enabled flag. The position comes from the picker and the style from
// the effect dialog. The checkbox found first is the enable box, the only checkbox a row has.
void TextPanel::readRowInto(QWidget* row, TextOverlayData* record) const
{
    if (auto* edit = row->findChild<QLineEdit*>(QStringLiteral("textEdit")))
        record->text = edit->text();
    if (auto* box = row->findChild<QCheckBox*>())
        record->enabled = box->isChecked();
}

// Reads the widgets first, so the emitted copy carries what is typed right now.
void TextPanel::applyRow(QWidget* row)
{
    TextOverlayData* record = recordOf(row);
    if (!record)
        return;
    readRowInto(row, record);
    emit textOverlayAdded(*record);
}

// Emits one signal per row, in list order. A row without a record is skipped.
void TextPanel::applyAllRows()
{
    for (int i = 0; i < rowCount(); ++i) {
        QWidget* row = list->itemWidget(list->item(i));
        TextOverlayData* record = recordOf(row);
        if (!record)
            continue;
        readRowInto(row, record);
        emit textOverlayAdded(*record);
    }
}

void TextPanel::openRowPreview(QWidget* row)
{
    TextOverlayData* record = recordOf(row);
    if (!record)
        return;
    // The text is read first, so the picker shows what is typed now.
    readRowInto(row, record);

    auto* picker = new TextPreviewWidget(this);
    // Each click opens a window; closing one must not leave it hidden until
    // the panel goes.
    picker->setAttribute(Qt::WA_DeleteOnClose);
    // Stored as QObject* so that releaseRow can compare it with the row pointer.
    picker->setProperty(kPickerRowProperty, QVariant::fromValue<QObject*>(row));
    picker->setTextData(*record);
    // The row is the context: once the row goes the window writes nowhere,
    // and the record is looked up at each step, never kept.
    connect(picker, &TextPreviewWidget::positionChanged, row, [row, picker](QPoint pos) {
        if (TextOverlayData* r = recordOf(row)) {
            // The size is taken at each move, so a picker resized after opening still yields
            // fractions of its current size.
            const QPointF f = textPositionFromPicker(pos, picker->size());
            r->posX = f.x();
            r->posY = f.y();
        }
    });
    picker->show();
}

void TextPanel::editRowEffects(QWidget* row)
{
    TextOverlayData* record = recordOf(row);
    if (!record)
        return;
    // On cancel the record goes back to this copy, undoing even the text and enabled state read
    // just below. The line edit and checkbox still show what was typed, and readRowInto picks that
    // up again on the next action.
    const TextOverlayData kept = *record;
    readRowInto(row, record);

    TextEffectDialog dialog(this);
    dialog.setTextData(*record);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // The row may have gone while the dialog ran its own event loop.
    if (recordOf(row) != record)
        return;
    *record = accepted ? dialog.currentData() : kept;
}

// Runs in a fixed order: clear the property, close the row's pickers, take the item out, free the
// record. The pickers are direct children of the panel because openRowPreview parents them to it,
// and WA_DeleteOnClose makes closing delete them.
void TextPanel::releaseRow(QListWidgetItem* item)
{
    QWidget* row = list->itemWidget(item);
    TextOverlayData* record = recordOf(row);
    if (row) {
        row->setProperty(kRecordProperty, QVariant());
        const auto pickers = findChildren<TextPreviewWidget*>(Qt::FindDirectChildrenOnly);
        for (TextPreviewWidget* picker : pickers) {
            if (picker->property(kPickerRowProperty).value<QObject*>() == row)
                picker->close();
        }
    }
    // Taking the item out releases the row widget (deferred by the view).
    delete list->takeItem(list->row(item));
    delete record;
}

void TextPanel::deleteRow(QWidget* row, QListWidgetItem* item)
{
    // The id is sent before releaseRow frees the record that holds it.
    if (TextOverlayData* record = recordOf(row))
        emit textOverlayRemoved(record->id);
    releaseRow(item);
    updateAddButtonState();
}

void TextPanel::clearAllRows()
{
    // With no rows there is nothing to ask about, and no signal is emitted. The confirmation
    // defaults to No.
    if (rowCount() == 0)
        return;

    QMessageBox box(this);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(uiText(chineseUi, "Clear text overlays", "清除文字叠加"));
    box.setText(uiText(chineseUi, "Remove all text overlays?", "确定清除全部文字叠加吗？"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setStyleSheet(uitheme::confirmationStyleSheet());
    if (box.exec() != QMessageBox::Yes)
        return;

    // Always takes item 0, because each release moves the remaining rows up. A single
    // clearOverlaysRequested then stands for all rows, in place of one removal signal per row.
    while (rowCount() > 0)
        releaseRow(list->item(0));
    emit clearOverlaysRequested();
    updateAddButtonState();
}

void TextPanel::updateAddButtonState()
{
    // Guards against a call made before the constructor has created the button and the list.
    if (!addButton || !list)
        return;
    const bool canAdd = rowCount() < kMaxTextOverlayRows;
    addButton->setEnabled(canAdd);
    if (canAdd) {
        addButton->setToolTip(uiText(chineseUi, "Add a new text overlay row (maximum %1).",
                                       "添加一行文字叠加（最多 %1 行）。")
                                    .arg(kMaxTextOverlayRows));
    } else {
        addButton->setToolTip(uiText(chineseUi, "Maximum %1 text overlays reached. Delete a row or use Clear All.",
                                       "已达到 %1 行上限，请删除一行或清除全部。")
                                    .arg(kMaxTextOverlayRows));
    }
}

// Finds row widgets by the object names set in addTextItem, so a renamed widget there must be
// renamed here too.
void TextPanel::retranslateUi()
{
    const bool zh = chineseUi;
    addButton->setText(uiText(zh, "+ Add Text", "+ 添加文字"));
    applyAllButton->setText(uiText(zh, "Apply All", "全部叠加"));
    applyAllButton->setToolTip(uiText(zh, "Apply every row to the program (up to %1 texts)",
                                        "将每一行文字叠加到节目（最多 %1 条）")
                                     .arg(kMaxTextOverlayRows));
    clearAllButton->setText(uiText(zh, "Clear All", "清除全部"));
    clearAllButton->setToolTip(uiText(zh, "Remove all text rows and clear text overlays from the program.",
                                        "删除所有文字行并清除节目中的文字叠加。"));

    for (int i = 0; i < rowCount(); ++i) {
        QWidget* row = list->itemWidget(list->item(i));
        if (!row)
            continue;
        if (auto* edit = row->findChild<QLineEdit*>(QStringLiteral("textEdit")))
            edit->setPlaceholderText(uiText(zh, "Enter text...", "输入文字..."));
        if (auto* b = rowButton(row, "effectButton"))
            b->setText(uiText(zh, "Effect", "特效"));
        if (auto* b = rowButton(row, "previewButton"))
            b->setText(uiText(zh, "Preview", "预览"));
        if (auto* b = rowButton(row, "applyButton"))
            b->setText(uiText(zh, "Overlay", "叠加"));
        if (auto* b = rowButton(row, "deleteButton"))
            b->setText(uiText(zh, "Delete", "删除"));
    }
}
