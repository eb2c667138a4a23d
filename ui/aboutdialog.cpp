/*
 * Builds the About dialog's widgets once in the constructor, then keeps them in step with three
 * pieces of state: the checkingUpdate and downloadingUpdate flags and the last AppUpdateInfo. Each
 * action (the check started at construction or by its button, and the download started by "Update
 * now") sets its flag, clears the old failure, redraws, and hands checkForUpdates or
 * downloadAndRunInstaller a callback. That callback clears the flag, stores the result and redraws
 * again. refreshUpdateUi alone decides texts, visibility and enabled state, and ends by growing
 * the dialog to fit a wrapped error message.
 */
#include "ui/aboutdialog.h"

#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"
#include "ui/failuremessage.h"
#include "ui/outputnotices.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using uitranslation::uiText;

namespace {

// Not applied to the dialog itself: the rule below gets this width minus the layout's side
// margins, so with margins of 28 and 28 the rule is at least 364 px and the dialog about 420.
constexpr int kAboutDialogMinimumWidth = 420;
QString aboutDialogStyleSheet()
{
    using namespace uitheme;
    // The extra rule greys out disabled push buttons, which refreshUpdateUi disables while a check
    // or download runs.
    return goldDialogStyleSheet() + goldDialogButtonStyleSheet()
        + QStringLiteral("QPushButton:disabled { color: %1; background-color: %2; }")
              .arg(QLatin1String(kGrey77), QLatin1String(kBgPressedDark));
}

// The dialog words a failure for the operator; the log keeps Qt's or the
// client's own technical text.
void logUpdateFailure(const UpdateFailure& failure)
{
    // Only a real problem is logged, and the task picks the prefix, so a failed download is logged
    // as "Update download:".
    if (failure.problem != UpdateProblem::None)
        qWarning().noquote() << (failure.task == UpdateTask::Check ? "Update check:" : "Update download:")
                             << withoutUrlSecrets(failure.technical);
}

QLabel* goldLabel(const QString& text, QWidget* parent)
{
    // The parent makes the dialog the owner of every label made here.
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(uitheme::goldLabelStyleSheet());
    return label;
}

void makeBold(QLabel* label)
{
    QFont font = label->font();
    font.setWeight(QFont::Bold);
    label->setFont(font);
}

} // namespace

AboutDialog::AboutDialog(QNetworkAccessManager* networkAccess, bool chinese, QWidget* parent)
    : QDialog(parent), network(networkAccess), chineseUi(chinese)
{
    const QString product = QString::fromLatin1(kProductDisplayName);

    setWindowIcon(QIcon());
    setWindowTitle(uiText(chineseUi, "About %1", "关于 %1").arg(product));
    setModal(true);
    setStyleSheet(aboutDialogStyleSheet());
    QPalette palette = this->palette();
    // The window colour is painted only because setAutoFillBackground is set below.
    palette.setColor(QPalette::Window, QColor(QLatin1String(uitheme::kBgPanel)));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, QColor(QLatin1String(uitheme::kGold)));
    setPalette(palette);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 20);
    layout->setSpacing(10);
    // The layout alone sets the least size, so a longer button text or a
    // longer message widens or heightens the dialog instead of being cut; a
    // fixed minimum width on the dialog would override it.
    layout->setSizeConstraint(QLayout::SetMinimumSize);

    auto* heading = goldLabel(product, this);
    heading->setAlignment(Qt::AlignCenter);
    QFont headingFont = heading->font();
    // The heading is four points larger than the dialog's font and bold.
    headingFont.setPointSizeF(headingFont.pointSizeF() + 4);
    headingFont.setWeight(QFont::Bold);
    heading->setFont(headingFont);
    auto* versionLine =
        goldLabel(uiText(chineseUi, "Version %1", "版本 %1").arg(QString::fromLatin1(kAppVersion)), this);
    versionLine->setAlignment(Qt::AlignCenter);

    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    // The narrowest the dialog gets, as a width the layout counts.
    const QMargins margins = layout->contentsMargins();
    rule->setMinimumWidth(kAboutDialogMinimumWidth - margins.left() - margins.right());
    rule->setStyleSheet(
        QStringLiteral("QFrame { color: %1; background: %1; max-height: 1px; }").arg(QLatin1String(uitheme::kGrey77)));

    auto* sectionTitle = goldLabel(uiText(chineseUi, "Software Update", "软件更新"), this);
    makeBold(sectionTitle);

    // The lambda writes the new value label into the member pointer passed as value, so both
    // version label members are set before their object names are assigned below.
    auto versionRow = [&](const QString& caption, QLabel*& value, const QString& initial) {
        auto* row = new QHBoxLayout;
        row->addWidget(goldLabel(caption, this));
        row->addStretch();
        value = goldLabel(initial, this);
        makeBold(value);
        row->addWidget(value);
        return row;
    };
    QHBoxLayout* installedRow = versionRow(uiText(chineseUi, "Installed", "当前版本"), installedVersionLabel,
                                           QString::fromLatin1(kAppVersion));
    QHBoxLayout* latestRow = versionRow(uiText(chineseUi, "Latest", "最新版本"), latestVersionLabel, noVersionText());
    // Object names let the labels and buttons be found with findChild.
    installedVersionLabel->setObjectName(QStringLiteral("installedVersionLabel"));
    latestVersionLabel->setObjectName(QStringLiteral("latestVersionLabel"));

    newVersionLabel = goldLabel(uiText(chineseUi, "A new version is available.", "发现新版本。"), this);
    newVersionLabel->setObjectName(QStringLiteral("newVersionLabel"));
    // These lines stay hidden until refreshUpdateUi shows them from an update result.
    newVersionLabel->hide();
    upToDateLabel = goldLabel(uiText(chineseUi, "You are using the latest version.", "当前已是最新版本。"), this);
    upToDateLabel->setObjectName(QStringLiteral("upToDateLabel"));
    upToDateLabel->hide();
    updateErrorLabel = new QLabel(this);
    updateErrorLabel->setObjectName(QStringLiteral("updateErrorLabel"));
    updateErrorLabel->setWordWrap(true);
    updateErrorLabel->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: transparent; }").arg(QLatin1String(uitheme::kTextError)));
    updateErrorLabel->hide();

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(10);
    checkUpdatesButton = new QPushButton(uiText(chineseUi, "Check for updates", "检查更新"), this);
    updateNowButton = new QPushButton(uiText(chineseUi, "Update now", "立即更新"), this);
    checkUpdatesButton->setObjectName(QStringLiteral("checkUpdatesButton"));
    updateNowButton->setObjectName(QStringLiteral("updateNowButton"));
    updateNowButton->hide();
    buttonRow->addWidget(checkUpdatesButton);
    buttonRow->addWidget(updateNowButton);
    buttonRow->addStretch();

    auto* buttons = new QDialogButtonBox(this);
    // AcceptRole makes the button emit accepted, which is connected to accept below, so Close ends
    // the dialog.
    buttons->addButton(uiText(chineseUi, "Close", "关闭"), QDialogButtonBox::AcceptRole);

    layout->addWidget(heading);
    layout->addWidget(versionLine);
    layout->addSpacing(8);
    layout->addWidget(rule);
    layout->addWidget(sectionTitle);
    layout->addLayout(installedRow);
    layout->addLayout(latestRow);
    layout->addWidget(newVersionLabel);
    layout->addWidget(upToDateLabel);
    layout->addWidget(updateErrorLabel);
    layout->addLayout(buttonRow);
    layout->addSpacing(8);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(checkUpdatesButton, &QPushButton::clicked, this, [this] { onCheckForUpdatesClicked(); });
    connect(updateNowButton, &QPushButton::clicked, this, [this] { onUpdateNowClicked(); });
    // The check starts before the dialog is shown, so the redraw it triggers skips
    // growToFitContents's resize because the dialog is not yet visible.
    onCheckForUpdatesClicked();
}

void AboutDialog::setChineseUi(bool chinese)
{
    // Only the flag changes; the shown texts stay until the next refreshUpdateUi sets them.
    chineseUi = chinese;
}

void AboutDialog::refreshUpdateUi()
{
    const AppUpdateInfo& info = updateInfo;

    // With no current version in the result, the built-in kAppVersion is shown.
    installedVersionLabel->setText(info.currentVersion.isEmpty() ? QString::fromLatin1(kAppVersion)
                                                                 : info.currentVersion);
    // While a check runs, both the latest-version label and the button read "Checking...".
    if (checkingUpdate) {
        latestVersionLabel->setText(uiText(chineseUi, "Checking...", "检查中..."));
        checkUpdatesButton->setText(uiText(chineseUi, "Checking...", "检查中..."));
    } else {
        latestVersionLabel->setText(info.latestVersion.isEmpty() ? noVersionText() : info.latestVersion);
        checkUpdatesButton->setText(uiText(chineseUi, "Check for updates", "检查更新"));
    }
    updateNowButton->setText(downloadingUpdate ? uiText(chineseUi, "Downloading and installing...", "正在下载并安装...")
                                               : uiText(chineseUi, "Update now", "立即更新"));

    // The error label always gets its text, but it is shown only for a real problem, and such a
    // problem hides the new-version line, the up-to-date line and Update now whatever
    // updateAvailable says.
    const bool hasError = info.failure.problem != UpdateProblem::None;
    updateErrorLabel->setText(updateFailureMessage(info.failure, chineseUi));
    updateErrorLabel->setVisible(hasError);
    if (hasError) {
        newVersionLabel->hide();
        upToDateLabel->hide();
        updateNowButton->hide();
    } else {
        newVersionLabel->setVisible(info.updateAvailable);
        updateNowButton->setVisible(info.updateAvailable);
        // "Up to date" needs a finished check with a real latest version that is not newer; the
        // noVersionText placeholder does not count.
        upToDateLabel->setVisible(!checkingUpdate && !info.latestVersion.isEmpty()
                                  && info.latestVersion != noVersionText() && !info.updateAvailable);
    }
    // Both buttons are disabled while either task runs; Update now also needs an available update.
    const bool idle = !checkingUpdate && !downloadingUpdate;
    checkUpdatesButton->setEnabled(idle);
    updateNowButton->setEnabled(idle && info.updateAvailable);
    growToFitContents();
}

void AboutDialog::growToFitContents()
{
    // Before the first show the dialog takes its size hint by itself.
    if (!isVisible())
        return;
    QLayout* box = layout();
    // Activating first makes the layout's sizes reflect the texts just set.
    box->activate();
    // The wrapped message needs more height the narrower it is; the least
    // size the layout gives the window counts one line of it only.
    const int needed = box->hasHeightForWidth() ? box->totalHeightForWidth(width()) : box->totalSizeHint().height();
    // The dialog only grows: one enlarged for a long error keeps its height after the error
    // clears.
    if (height() < needed)
        resize(width(), needed);
}

void AboutDialog::onCheckForUpdatesClicked()
{
    checkingUpdate = true;
    // Clearing the old failure first hides the error label for the length of the new check.
    updateInfo.failure = UpdateFailure();
    refreshUpdateUi();
    // The result replaces updateInfo whole, including updateAvailable and downloadUrl, which
    // onUpdateNowClicked reads; the flag is cleared before the redraw so the buttons come back
    // enabled.
    checkForUpdates(network, this, [this](const AppUpdateInfo& info) {
        checkingUpdate = false;
        updateInfo = info;
        logUpdateFailure(info.failure);
        refreshUpdateUi();
    });
}

void AboutDialog::onUpdateNowClicked()
{
    // The button is visible only with an available update, yet the URL may still be empty; then
    // the click does nothing.
    if (!updateInfo.updateAvailable || updateInfo.downloadUrl.isEmpty())
        return;
    const QString title = uiText(chineseUi, "Confirm Update", "确认更新");
    const QString text = uiText(chineseUi, "Download and install version %1 now? The app will close during installation.",
                                "确定下载并安装 %1 吗？安装过程中应用将自动关闭。")
                             .arg(updateInfo.latestVersion);
    // Left without a default, the box makes Yes the default and gives it the
    // focus, so a Return meant for something else would start the download.
    // No takes both: Return only declines.
    const QPointer<AboutDialog> alive(this);
    const auto answer = QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes || !alive)
        return;
    downloadingUpdate = true;
    updateInfo.failure = UpdateFailure();
    refreshUpdateUi();
    // On success the application quits. On failure updateInfo keeps the found version and gains
    // the failure, so the redraw shows the error and hides Update now until a new check clears it.
    downloadAndRunInstaller(network, updateInfo.downloadUrl, this, [this](bool ok, const UpdateFailure& failure) {
        downloadingUpdate = false;
        if (ok) {
            QCoreApplication::quit();
            return;
        }
        logUpdateFailure(failure);
        updateInfo.failure = failure;
        refreshUpdateUi();
    });
}
