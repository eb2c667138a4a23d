#pragma once

// The network proxy dialog: the stored mode, the manual URLs, and what is in
// effect. Save stores the choice and applies it to the application proxy.
//
// Threads: GUI thread only. Proxy detection can block for seconds (probes of
// ports that accept and never answer), and the GUI thread composes every
// program frame, so detection runs on a worker and its answer fills the
// dialog; an answer that is no longer the latest is dropped.

#include <QDialog>
#include <QString>

#include <functional>
#include <utility>

class QComboBox;
class QLabel;
class QLineEdit;

class NetworkProxyDialog : public QDialog {
    Q_OBJECT
public:
    // What Auto shows, the HTTP proxy and the SOCKS endpoint in effect;
    // called on a worker, it may block for seconds.
    using Detection = std::function<std::pair<QString, QString>()>;

    // parent also holds the application-proxy change a Save starts, which
    // may finish after the dialog is gone; it ends with the parent.
    // detection defaults to the proxies the stored settings put in effect.
    NetworkProxyDialog(bool chineseUi, QWidget* parent, Detection detection = {});

    // The language of the texts set from now on; the texts shown are
    // converted by the window that switches the language.
    void setChineseUi(bool chinese);

private:
    // Fills the fields and the status for the mode chosen now.
    void refreshFields();
    void showStatusOfFields();
    void save();

    bool chineseUi;
    Detection detection;
    QComboBox* modeCombo = nullptr;
    QLineEdit* httpEdit = nullptr;
    QLineEdit* socksEdit = nullptr;
    QLabel* statusLabel = nullptr;
    // Detection runs on a worker; an answer whose number is no longer the
    // latest (the mode changed) is dropped; closing the dialog ends them all.
    quint64 detectionSerial = 0;
};
