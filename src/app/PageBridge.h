#pragma once

#include "core/Refused.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

class AppModel;

// What the pipeline's page may ask of this program through "velkoCall": settings, permissions,
// recordings, dictation, the model provider, the account and the tool panel. Each action answers
// with a JSON value or throws; a Refused carries the text the page shows. Main thread only.
namespace PageBridge {

QCoro::Task<QJsonValue> handle(AppModel &model, QString action, QJsonObject request);

} // namespace PageBridge
