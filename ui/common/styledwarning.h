#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// A message box worded from what it tells, not from words fixed when it
// opened: its title and text are made in the UI language of the moment, and
// made again when the language switches while it is open (the main window
// tells every open one). Qt's own button texts follow the language through
// the LanguageChange event Qt's catalogue sends.
//
// Threads: the GUI thread only.
class NoticeBox : public QMessageBox {
    Q_OBJECT

public:
    using Wording = std::function<QString(bool chinese)>;

    NoticeBox(QMessageBox::Icon icon, QWidget* parent);

    // The title and the text from now on, in `chinese`.
    void setWording(Wording title, Wording text, bool chinese);
    // The UI language switched.
    void setChineseUi(bool chinese);

private:
    void applyWording();

    Wording titleWording;
    Wording textWording;
    bool chinese = false;
};

// The modal dark warning box for every warning the main window shows the
// operator: warning icon, plain text wrapped at 560 px, one OK button,
// worded in `chinese` until the language switches.
void showStyledWarning(QWidget* parent, bool chinese, NoticeBox::Wording title, NoticeBox::Wording text);
