#pragma once

// What the widget tests of the chooser and the strip share: the chooser's
// widgets (through its test access) and a way to answer a modal box from
// inside its event loop.

#include "support/sourcedialogtestaccess.h"
#include "ui/sourcedialog.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

// Runs fn on the next modal widget of type T once it is shown.
template <typename T>
void whenModal(std::function<void(T*)> fn)
{
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            fn(w);
        }
    });
    timer->start();
}
