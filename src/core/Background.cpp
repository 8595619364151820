#include "core/Background.h"

namespace Background {

QThreadPool &pool()
{
    // Never destroyed: leaving the application must not wait for work that blocks.
    static QThreadPool *instance = [] {
        auto *threads = new QThreadPool;
        threads->setMaxThreadCount(8);
        return threads;
    }();
    return *instance;
}

} // namespace Background
