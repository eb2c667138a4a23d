#pragma once

#include "engine/textoverlaydata.h"

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>

class QCheckBox;
class QComboBox;
class QFontComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;

// The font of a text overlay as it is drawn: the record's flags, not the
// font's own weight and style, decide bold, italic, underline and strike-out.
QFont styledTextFont(const QFont& base, bool bold, bool italic, bool underline, bool strikeOut);

// Whether a stored "ui_language" value asks the effects dialog for Chinese:
// only "zh", in any letter case.
bool textEffectDialogIsChinese(const QString& uiLanguage);

// The effects dialog's preview strip for the style in `data` at `size` (a
// size without area draws at 400x60). The background margin and the shadow
// offset are fixed here, whatever the record holds, and the opacity reaches
// only the text layer.
QImage renderTextEffectPreview(const TextOverlayData& data, QSize size);

// The modal dialog that styles one text overlay record. Callers construct it
// with a parent, load a record with setTextData, run exec() and take
// currentData() when it was accepted. Text, position, padding, shadow
// offsets, scroll viewport, stacking order, id and enabled flag pass through
// unchanged. GUI thread only.
class TextEffectDialog : public QDialog {
    Q_OBJECT

public:
    explicit TextEffectDialog(QWidget* parent = nullptr);

    void setTextData(const TextOverlayData& data);
    TextOverlayData currentData() const;

public slots:
    void updatePreview();
    void chooseFontColor();
    void chooseBackgroundColor();
    void chooseShadowColor();
    void chooseOutlineColor();
    void onAccept();
    void onReject();
    void applyArrangementStyle();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void pickColor(QColor& colour, QPushButton* swatch);

    QLabel* preview = nullptr;
    QFontComboBox* fontBox = nullptr;
    QSpinBox* sizeBox = nullptr;
    QCheckBox* boldBox = nullptr;
    QCheckBox* italicBox = nullptr;
    QCheckBox* underlineBox = nullptr;
    QCheckBox* strikeOutBox = nullptr;
    QPushButton* fontColorSwatch = nullptr;
    QCheckBox* backgroundBox = nullptr;
    QPushButton* backgroundSwatch = nullptr;
    QCheckBox* shadowBox = nullptr;
    QPushButton* shadowSwatch = nullptr;
    QCheckBox* outlineBox = nullptr;
    QPushButton* outlineSwatch = nullptr;
    QSpinBox* outlineWidthBox = nullptr;
    QSlider* opacitySlider = nullptr;
    QCheckBox* scrollBox = nullptr;
    QComboBox* directionBox = nullptr;
    QSpinBox* passesBox = nullptr;
    QSpinBox* speedBox = nullptr;

    TextOverlayData working;
    TextOverlayData given;

    QColor fontColor = Qt::red;
    QColor backgroundColor = Qt::black;
    QColor shadowColor = Qt::black;
    QColor outlineColor = Qt::black;

    bool chineseUi = false;
};
