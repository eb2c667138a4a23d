#pragma once

#include <QList>
#include <QString>

// The two-way mapping of static UI texts between English and Chinese: four
// pattern rules for texts with a number or a name in them, then a fixed
// table of text pairs. Pure functions; any thread.
namespace uitranslation {

struct UiTextPair {
    QString chinese;
    QString english;
};

// The pairs in their fixed order; where two rows share a text the earlier one
// wins. Built once, on first use.
const QList<UiTextPair>& uiTextTable();

// `text` in Chinese (chinese true: English texts are converted) or in English
// (Chinese texts are converted). Whole-text, case-sensitive matches only, no
// trimming; a text nothing matches comes back unchanged, so converting twice
// gives what converting once gives.
QString translateUiText(const QString& text, bool chinese);

// The settings key of the language and how its stored value reads:
// "zh" or "zh_cn" in any case means Chinese, anything else English.
// The one way to choose a text of a pair at the point of use: English
// first, then Chinese, whatever the caller's own parameter order.
inline QString uiText(bool chinese, const char* english, const char* chineseText)
{
    return QString::fromUtf8(chinese ? chineseText : english);
}
inline QString uiText(bool chinese, const QString& english, const QString& chineseText)
{
    return chinese ? chineseText : english;
}

inline constexpr const char* kLanguageKey = "ui_language";
bool storedLanguageIsChinese(const QString& stored);
// The language in the settings store, read anew on every call (English when
// none is stored).
bool storedLanguageIsChinese();

} // namespace uitranslation
