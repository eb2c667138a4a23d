#pragma once

#include "base/handover.h"

#include <QFuture>
#include <QFutureInterface>
#include <QThreadPool>

#include <memory>

// Runs `job` on `pool` (Qt's global pool when null) and hands its result back
// through the returned future. QtConcurrent::run would hand its own task
// object to the pool through Qt, and its code reads that object on the pool's
// thread before the job runs, with nothing the race checker sees in between;
// here the pool gets a handed-over job, and the result a handed-back value.
template <typename T, typename F>
QFuture<Handed<T>> runHandedOver(QThreadPool* pool, F job)
{
    // The end is told through the future's interface, once, by the job.
    // A QPromise would tell it again when the pool destroys the job, if the
    // future no longer reads finished by then, and QFuture::takeResult clears
    // that state: a consumer quicker than the pool's thread would hear of a
    // second end with no result to take.
    struct Report {
        QFutureInterface<Handed<T>> future;
        bool ended = false;
        // A job the pool drops unrun still ends its future, as cancelled.
        ~Report()
        {
            if (!ended) {
                future.reportCanceled();
                future.reportFinished();
            }
        }
    };
    auto report = std::make_shared<Report>();
    report->future.reportStarted();
    QFuture<Handed<T>> future = report->future.future();
    (pool ? pool : QThreadPool::globalInstance())->start(handedOver([report, job = std::move(job)]() mutable {
        Handed<T> result(job());
        const typename Handed<T>::Order order = result.order();
        report->future.reportResult(std::move(result));
        // Qt's lock around the stored copy is given back inside reportResult;
        // this step comes after it, and the thread that takes the result or
        // drops the future with the stored copy steps the same order.
        order.step();
        report->future.reportFinished();
        report->ended = true;
    }));
    return future;
}
