/*
 * Keeps at most one Qt catalogue translator installed on the application. It is tracked through a
 * guarded pointer, so deleting the translator, or the application going, leaves the pointer null,
 * and the next call sees the English state.
 */
#include "ui/common/qtdialogtranslation.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace qtdialogtranslation {

namespace {

// Installed on the application and owned by it; null in English (or once a
// test's application has gone).
QPointer<QTranslator> installed;

} // namespace

void useChinese(bool chinese)
{
    QCoreApplication* app = QCoreApplication::instance();
    // installed is null exactly in English, so this test means the wanted state already holds: a
    // second call for Chinese loads nothing.
    if (!app || chinese == !installed.isNull())
        return;
    if (!chinese) {
        QCoreApplication::removeTranslator(installed);
        delete installed.data();
        return;
    }
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(app);
    // On failure the translator is deleted before anything sees it, so installed stays null.
    if (!translator->load(QLatin1String(kChineseCatalogue), folder)) {
        qWarning().noquote() << "Qt's Chinese texts not found:" << QLatin1String(kChineseCatalogue) + ".qm in" << folder
                             << "(the qt6-translations-l10n package); Qt's dialogs stay in English";
        delete translator;
        return;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
}

} // namespace qtdialogtranslation
