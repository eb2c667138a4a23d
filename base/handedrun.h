#pragma once

#include "base/handover.h"

#include <QFuture>
#include <QPromise>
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
    auto promise = std::make_shared<QPromise<Handed<T>>>();
    QFuture<Handed<T>> future = promise->future();
    promise->start();
    (pool ? pool : QThreadPool::globalInstance())->start(handedOver([promise, job = std::move(job)]() mutable {
        Handed<T> result(job());
        const typename Handed<T>::Order order = result.order();
        promise->addResult(std::move(result));
        // Qt's lock around the stored copy is given back inside addResult;
        // this step comes after it, and the thread that takes the result or
        // drops the future with the stored copy steps the same order.
        order.step();
        promise->finish();
    }));
    return future;
}
