#pragma once

#include <functional>

class AppModel;

// What the update service asks the application before it starts a new version: whether to wait
// for workflow runs to end, and that it is about to quit for the new version.
class UpdaterDelegate
{
public:
    explicit UpdaterDelegate(AppModel &model);

    // True when runs are active: the model keeps `relaunch` and invokes it once the last run
    // ends. False: relaunch now (the model is already quitting).
    bool shouldPostponeRelaunch(std::function<void()> relaunch);
    // The quit that follows asks nothing.
    void willRelaunch();

private:
    AppModel &m_model;
};
