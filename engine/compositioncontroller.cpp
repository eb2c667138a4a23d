/*
 * Holds the program's source and text and emits programStateChanged only when either one changes,
 * so listeners may copy snapshot() on each signal.
 */
#include "engine/compositioncontroller.h"

CompositionController::CompositionController(QObject* parent)
    : QObject(parent)
{
}

void CompositionController::setProgramSource(int source, const QString& text)
{
    if (source == state.programSource && text == state.sourceText)
        return;
    state.programSource = source;
    state.sourceText = text;
    emit programStateChanged();
}
