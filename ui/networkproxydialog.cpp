/*
 * Builds the modal proxy dialog, fills its two fields for the chosen mode, and on Save stores the
 * settings and applies the application proxy. The mode combo drives refreshFields: Manual shows
 * the stored URLs as editable text, Off disables the fields, and Auto clears them and runs the
 * detection callable on a worker, whose answer fills the fields only while detectionSerial still
 * matches. Save writes the mode, and in Manual the trimmed URLs, then finds the effective HTTP
 * proxy on a worker held by the parent or the application. It applies that proxy only if
 * latestApplySerial has not moved on, so the last of several Saves wins.
 */
#include "ui/networkproxydialog.h"

#include "base/handedrun.h"
#include "net/networkproxysettings.h"
#include "net/streamurl.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <iterator>
#include <utility>

namespace nps = NetworkProxySettings;
using uitranslation::uiText;

namespace {

constexpr int kProxyDialogMinimumWidth = 540;

// Shared gold dialog, label and button rules plus the field rules; the placeholders take the theme
// colours in argument order, so %1, the field background, also colours the combo's drop-down list.
QString proxyDialogStyleSheet()
{
    using namespace uitheme;
    const QString fields =
        QStringLiteral("QLineEdit, QComboBox { background-color: %1; color: %2; border: 1px solid %3;"
                       " border-radius: 8px; padding: 8px 10px; min-height: 34px; }"
                       "QComboBox::drop-down { border: none; width: 28px; }"
                       "QComboBox QAbstractItemView { background-color: %1; color: %2;"
                       " selection-background-color: %4; }"
                       "QLineEdit:read-only { color: %5; background-color: %6; }"
                       "QLineEdit:disabled { color: %7; border-color: %8; }")
            .arg(QLatin1String(kBgField), QLatin1String(kGoldPale), QLatin1String(kGoldMuted),
                 QLatin1String(kBgPressed), QLatin1String(kTextReadOnly), QLatin1String(kBgReadOnly),
                 QLatin1String(kTextDisabledField), QLatin1String(kBorderDisabledField));
    return goldDialogStyleSheet() + goldLabelStyleSheet() + fields + goldDialogButtonStyleSheet();
}

// Every dialog's Saves share one count, since the change of a Save may land
// after its dialog has closed; only the latest Save's change is applied.
// GUI thread only.
quint64 latestApplySerial = 0;

// The screen may be on air: a proxy URL shows without user name and password.
QString maskedProxyText(const QString& text)
{
    // redactCredentials works on bytes, so the text goes through UTF-8 and back.
    return QString::fromUtf8(streamurl::redactCredentials(text.toUtf8(), {}));
}

// What Auto shows, from the stored settings; runs on a worker.
std::pair<QString, QString> detectEffectiveProxies()
{
    return {nps::effectiveHttpProxyUrl(), nps::effectiveSocksEndpoint()};
}

} // namespace

// An empty detection callable is replaced by detectEffectiveProxies, so the detection member is
// never empty.
NetworkProxyDialog::NetworkProxyDialog(bool chinese, QWidget* parent, Detection detect)
    : QDialog(parent), chineseUi(chinese), detection(detect ? std::move(detect) : Detection(detectEffectiveProxies))
{
    setWindowTitle(uiText(chineseUi, "Network Proxy", "网络代理"));
    setModal(true);
    setMinimumWidth(kProxyDialogMinimumWidth);
    setStyleSheet(proxyDialogStyleSheet());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 18);
    layout->setSpacing(12);

    auto* subtitle = new QLabel(uiText(chineseUi, "SRT and RIST require VPN/TUN routing.", "SRT 和 RIST 需要 VPN/TUN 路由。"),
                                this);
    subtitle->setObjectName(QStringLiteral("proxySubtitle"));
    subtitle->setWordWrap(true);
    subtitle->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(QLatin1String(uitheme::kTextWarmGrey)));
    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("proxyStatus"));
    statusLabel->setWordWrap(true);

    modeCombo = new QComboBox(this);
    modeCombo->addItem(uiText(chineseUi, "Auto", "自动"), int(nps::Auto));
    modeCombo->addItem(uiText(chineseUi, "Manual", "手动"), int(nps::Manual));
    modeCombo->addItem(uiText(chineseUi, "Off (direct)", "关闭（直连）"), int(nps::Off));
    httpEdit = new QLineEdit(this);
    socksEdit = new QLineEdit(this);
    uitheme::useHintPlaceholder(httpEdit);
    uitheme::useHintPlaceholder(socksEdit);
    // findData gives -1 for a stored mode the combo does not list; the dialog then starts on index
    // 0, Auto.
    const int stored = modeCombo->findData(int(nps::mode()));
    modeCombo->setCurrentIndex(stored >= 0 ? stored : 0);
    // Called directly before the signal is connected, so setting the stored index above starts no
    // second detection.
    refreshFields();
    connect(modeCombo, &QComboBox::currentIndexChanged, this, [this] { refreshFields(); });

    // A grid rather than a form layout: a form places a label near the top
    // of a tall field; here each label sits on its field's middle line.
    auto* form = new QGridLayout;
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(12);
    form->setColumnStretch(1, 1);
    // Each entry's index is its grid row; the label is the field's buddy, so its mnemonic moves
    // focus to that field.
    const std::pair<QString, QWidget*> rows[] = {
        {uiText(chineseUi, "Mode", "模式"), modeCombo},
        {uiText(chineseUi, "HTTP Proxy", "HTTP 代理"), httpEdit},
        {uiText(chineseUi, "SOCKS Proxy", "SOCKS 代理"), socksEdit},
    };
    for (int row = 0; row < int(std::size(rows)); ++row) {
        auto* label = new QLabel(rows[row].first, this);
        label->setBuddy(rows[row].second);
        form->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        form->addWidget(rows[row].second, row, 1);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setText(uiText(chineseUi, "Save", "保存"));
    buttons->button(QDialogButtonBox::Cancel)->setText(uiText(chineseUi, "Cancel", "取消"));

    layout->addWidget(subtitle);
    layout->addWidget(statusLabel);
    layout->addLayout(form);
    layout->addStretch(1);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Save goes through save(), which calls accept() itself once the settings are stored; Cancel
    // rejects directly.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { save(); });
}

void NetworkProxyDialog::setChineseUi(bool chinese)
{
    chineseUi = chinese;
}

// The status as the parts of what the two fields show.
void NetworkProxyDialog::showStatusOfFields()
{
    // With both fields set the status reads "HTTP  <masked http>   |   SOCKS  <masked socks>";
    // with both blank after trimming it reads "No proxy detected".
    QStringList parts;
    const QString http = httpEdit->text().trimmed();
    const QString socks = socksEdit->text().trimmed();
    if (!http.isEmpty())
        parts << QStringLiteral("HTTP  %1").arg(maskedProxyText(http));
    if (!socks.isEmpty())
        parts << QStringLiteral("SOCKS  %1").arg(maskedProxyText(socks));
    statusLabel->setText(parts.isEmpty() ? uiText(chineseUi, "No proxy detected", "未检测到代理")
                                         : parts.join(QStringLiteral("   |   ")));
}

void NetworkProxyDialog::refreshFields()
{
    // Every call bumps the serial, Manual and Off included, so a detection still running from an
    // earlier Auto is dropped when it finishes.
    const quint64 serial = ++detectionSerial;
    const int mode = modeCombo->currentData().toInt();

    if (mode == nps::Manual) {
        httpEdit->setReadOnly(false);
        socksEdit->setReadOnly(false);
        httpEdit->setEnabled(true);
        socksEdit->setEnabled(true);
        httpEdit->setPlaceholderText(uiText(chineseUi, "e.g. http://127.0.0.1:10809", "例如 http://127.0.0.1:10809"));
        socksEdit->setPlaceholderText(
            uiText(chineseUi, "e.g. socks5://127.0.0.1:10808", "例如 socks5://127.0.0.1:10808"));
        httpEdit->setText(nps::manualHttpProxyUrl());
        socksEdit->setText(nps::manualSocksProxyUrl());
        showStatusOfFields();
        return;
    }

    // Auto and Off share cleared, read-only fields; Off then also disables them and starts no
    // detection.
    httpEdit->setReadOnly(true);
    socksEdit->setReadOnly(true);
    httpEdit->setPlaceholderText(QString());
    socksEdit->setPlaceholderText(QString());
    httpEdit->clear();
    socksEdit->clear();
    if (mode == nps::Off) {
        httpEdit->setEnabled(false);
        socksEdit->setEnabled(false);
        statusLabel->setText(uiText(chineseUi, "Direct connection", "直接连接"));
        return;
    }

    httpEdit->setEnabled(true);
    socksEdit->setEnabled(true);
    statusLabel->setText(uiText(chineseUi, "Detecting proxies...", "正在检测代理..."));
    // A child of the dialog: closing the dialog ends the wait for the answer.
    auto* watcher = new QFutureWatcher<Handed<std::pair<QString, QString>>>(this);
    // The context object is the dialog, so the lambda runs on the GUI thread and never after the
    // dialog is gone; the watcher is released whether or not its answer is stale.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, serial] {
        watcher->deleteLater();
        if (serial != detectionSerial)
            return;
        // Only the latest detection reaches here; its HTTP proxy is masked for the field, while
        // the SOCKS endpoint is set as returned.
        const auto [http, socks] = watcher->result().get();
        httpEdit->setText(maskedProxyText(http));
        socksEdit->setText(socks);
        // An empty field says that nothing was found and what a proxy found
        // there would look like.
        httpEdit->setPlaceholderText(
            uiText(chineseUi, "None detected (form: http://host:port)", "未检测到（格式：http://主机:端口）"));
        socksEdit->setPlaceholderText(uiText(chineseUi, "None detected (form: host:port)", "未检测到（格式：主机:端口）"));
        showStatusOfFields();
    });
    // Thread owner: Qt
    watcher->setFuture(runHandedOver<std::pair<QString, QString>>(nullptr, detection));
}

void NetworkProxyDialog::save()
{
    // The combo data holds the mode's int value, so casting it back gives the chosen mode; in Auto
    // and Off the stored manual URLs stay as they were.
    const auto mode = nps::Mode(modeCombo->currentData().toInt());
    nps::setMode(mode);
    if (mode == nps::Manual) {
        nps::setManualHttpProxyUrl(httpEdit->text().trimmed());
        nps::setManualSocksProxyUrl(socksEdit->text().trimmed());
    }
    // The effective HTTP proxy may take probes to determine; the choice is
    // applied once it is known, unless a later Save superseded it.
    const quint64 serial = ++latestApplySerial;
    // The watcher belongs to the parent, or to the application without one, so the
    // application-proxy change can finish after this dialog closes.
    QObject* owner = parent() ? parent() : QCoreApplication::instance();
    auto* watcher = new QFutureWatcher<Handed<QString>>(owner);
    // The lambda captures no dialog pointer, since it may run after the dialog is gone.
    connect(watcher, &QFutureWatcherBase::finished, owner, [watcher, serial] {
        watcher->deleteLater();
        // Example: two Saves take serials 1 and 2; if Save 1's probe finishes last, 1 != 2 and its
        // URL is ignored, so only Save 2's URL is applied.
        if (serial == latestApplySerial)
            nps::applyApplicationProxyUrl(watcher->result().get());
    });
    // Thread owner: Qt
    watcher->setFuture(runHandedOver<QString>(nullptr, nps::effectiveHttpProxyUrl));
    // The dialog closes at once and does not wait for the probe.
    accept();
}
