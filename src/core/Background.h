#pragma once

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

// Runs blocking work (a server start, a provider probe, reaping leftovers) off the main thread
// and hands back a future that a main-thread task can co_await without blocking the thread.
namespace Background {

// A pool of its own: the work blocks for seconds, and the global pool has only one thread a
// core.
QThreadPool &pool();

template<typename Work>
auto run(Work work)
{
    return QtConcurrent::run(&pool(), std::move(work));
}

} // namespace Background
