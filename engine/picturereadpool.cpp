#include "engine/picturereadpool.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>

QThreadPool& pictureReadPool()
{
    // Half the cores: enough to read a handful of pictures side by side,
    // while the rest stay with the window and the compose thread.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(std::max(1, QThread::idealThreadCount() / 2));
        return p;
    }();
    return *pool;
}
