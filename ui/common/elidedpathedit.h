#pragma once

#include <QLineEdit>
#include <QString>

class QStyleOptionFrame;

// A path field. A path wider than the field is drawn elided in the middle,
// so that both where it starts and the file name stay readable; while the
// field has the focus it shows the path as a line edit does, to be edited,
// scrolled and copied. text() is always the full path. Carries the dynamic
// property "elidesText" so that checks for clipped texts know it elides on
// purpose. GUI thread only.
class ElidedPathEdit : public QLineEdit {
public:
    enum class Use {
        // The arrangement editor's rows: read-only, and the full path is the
        // tool tip exactly while it is elided.
        ReadOnlyPath,
        // A path the operator may type; its owner keeps the tool tip.
        EditablePath,
    };
    explicit ElidedPathEdit(QWidget* parent = nullptr) : ElidedPathEdit(Use::ReadOnlyPath, parent) {}
    ElidedPathEdit(Use use, QWidget* parent);

    // What the field draws while it has no focus: the text, or the text
    // elided in the middle when it does not fit.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The room for the text inside the frame, in widget coordinates.
    QRect textArea(const QStyleOptionFrame& panel) const;
    QRect textArea() const;
    // The tool tip carries the full path exactly while it is elided.
    void updateToolTip();

    const bool ownsToolTip;
};
