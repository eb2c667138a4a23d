#pragma once

// Qt's own texts (the standard buttons of message boxes and button boxes,
// the file and colour dialogs) in the UI language: Qt's Chinese catalogue
// installed on the application in Chinese, removed in English.
//
// Threads: the GUI thread only, with a QApplication alive.
namespace qtdialogtranslation {

// The catalogue's file name without ".qm", looked for in Qt's translations
// folder (QLibraryInfo::TranslationsPath).
inline constexpr const char* kChineseCatalogue = "qtbase_zh_CN";

// Installs or removes the catalogue; does nothing when it is already so.
// Installing or removing sends every widget a LanguageChange event. A
// missing catalogue is logged, and Qt's texts stay English.
void useChinese(bool chinese);

} // namespace qtdialogtranslation
