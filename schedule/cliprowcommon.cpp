/*
 * Builds the shared style sheet for the arrangement editor's clip rows and converts clip times
 * between milliseconds from the base time and the rows' date-time fields. The sheet starts from
 * the theme's gold check box rules, narrowed by replacing the type selector with the rows' object
 * name, then adds rules for the kind list, the direction list, the base row's splitter handles and
 * their marks. The time helpers treat the start field, end field and until-stopped box as one
 * unit; showClipTimes sets the start before parking an open end, because the parked end is read
 * back from the start field.
 */
#include "schedule/cliprowcommon.h"

#include "schedule/programarrangementwindow.h"
#include "schedule/scheduledatetimewidget.h"
#include "ui/common/uitheme.h"

#include <QCheckBox>

namespace {

constexpr int kCheckIndicatorPx = 14;
constexpr int kCheckSpacingPx = 2;
constexpr int kCheckPaddingPx = 0;
// Where an open-ended clip's end field rests, after its start.
constexpr qint64 kOpenEndParkSecs = 3600;

} // namespace

QString clipRowStyleSheet()
{
    using namespace uitheme;
    const QString check = QStringLiteral("QCheckBox#") + QLatin1String(kClipRowCheckName);
    const QString kind = QStringLiteral("QComboBox#") + QLatin1String(kClipRowKindListName);
    const QString direction = QStringLiteral("QComboBox#") + QLatin1String(kClipRowDirectionListName);
    // The shared gold check box rules, narrowed to the rows' boxes.
    QString sheet = goldCheckBoxStyleSheet(kCheckIndicatorPx, kCheckSpacingPx, kCheckPaddingPx)
                        .replace(QStringLiteral("QCheckBox"), check);
    sheet += QStringLiteral("%1:disabled { color: %2; } %1::indicator:disabled { border: 1px solid %2; }")
                 .arg(check, QLatin1String(kTextDisabled));
    sheet += QStringLiteral("%1 { color: %2; background-color: %3; }"
                            "%1 QAbstractItemView { color: %2; background-color: %4;"
                            " selection-color: %2; selection-background-color: %3; }"
                            "%1:disabled { color: %5; background-color: %6; }")
                 .arg(kind, QLatin1String(kGold), QLatin1String(kBgControl), QLatin1String(kBgDeepest),
                      QLatin1String(kTextDisabled), QLatin1String(kBgDisabled));
    sheet += QStringLiteral("%1 { color: %2; }"
                            "%1 QAbstractItemView { color: %2; background-color: %3;"
                            " selection-color: white; selection-background-color: %4; }"
                            "%1:disabled { color: %5; }")
                 .arg(direction, QLatin1String(kGold), QLatin1String(kGrey2B), QLatin1String(kGrey3A),
                      QLatin1String(kTextDisabled));
    sheet += QStringLiteral("QSplitter#%1::handle { background: transparent; }"
                            "QSplitter#%1::handle:hover { background: transparent; }"
                            // A one-pixel stroke: drawn solid, as a translucent one
                            // blends into the card.
                            "QLabel#%2 { color: %3; font-size: 16px; }")
                 .arg(QLatin1String(kClipRowSplitterName), QLatin1String(kClipRowHandleMarkName),
                      QLatin1String(kTextLight));
    return sheet;
}

bool clipRowChineseUi(const ProgramArrangementWindow* window)
{
    return window ? window->chineseUi : true;
}

// Negative when the field shows a time before base; nothing here clamps it. startEdit must not be
// null.
qint64 clipStartMs(const QDateTime& base, const ScheduleDateTimeWidget* startEdit)
{
    return base.msecsTo(startEdit->dateTime());
}

qint64 clipEndMs(const QDateTime& base, const ScheduleDateTimeWidget* endEdit, const QCheckBox* untilStopped)
{
    // Example: base 10:00:00, end field 10:30:00 and the box unchecked give 1800000; checked gives
    // 0 whatever the field shows.
    return untilStopped->isChecked() ? 0 : base.msecsTo(endEdit->dateTime());
}

void showClipTimes(const QDateTime& base, qint64 startMs, qint64 endMs, ScheduleDateTimeWidget* startEdit,
                   ScheduleDateTimeWidget* endEdit, QCheckBox* untilStopped)
{
    startEdit->setDateTime(base.addMSecs(startMs));
    // An end of 0 or below counts as open-ended. Example: base 10:00:00 and startMs 90500 show a
    // start of 10:01:30, so the end is parked at 11:01:30, not 11:01:30.500.
    if (endMs <= 0) {
        untilStopped->setChecked(true);
        // Read back: the field has dropped the milliseconds of the start.
        endEdit->setDateTime(startEdit->dateTime().addSecs(kOpenEndParkSecs));
    } else {
        untilStopped->setChecked(false);
        endEdit->setDateTime(base.addMSecs(endMs));
    }
}
