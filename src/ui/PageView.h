#pragma once

#include <QObject>
#include <QString>

// The web view that shows the pipeline's page, as the application model drives it. A QObject, so
// the model can hold it weakly while the window that owns it comes and goes.
class PageView : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isLoading() const = 0;
    // Runs a script in the page without waiting for its result.
    virtual void evaluate(const QString &script) = 0;
};
