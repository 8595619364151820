#include "app/UpdaterDelegate.h"

#include "app/AppModel.h"

UpdaterDelegate::UpdaterDelegate(AppModel &model)
    : m_model(model)
{ }

bool UpdaterDelegate::shouldPostponeRelaunch(std::function<void()> relaunch)
{
    return m_model.waitForRuns(std::move(relaunch));
}

void UpdaterDelegate::willRelaunch()
{
    m_model.setQuitting();
}
