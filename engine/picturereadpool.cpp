#include "engine/picturereadpool.h"

#include "base/exitdrainedpool.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>

QThreadPool& pictureReadPool()
{
    // Half the cores: enough to read a handful of pictures side by side,
    // while the rest stay with the window and the compose thread.
    static QThreadPool* pool =
        // Thread owner: pictureReadPool()
        exitdrainedpool::create("picture reads", std::max(1, QThread::idealThreadCount() / 2));
    return *pool;
}
