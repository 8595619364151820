#pragma once

#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

// Runs a script in the page and waits for its result (an invalid value when it never came).
inline QVariant runPageScript(QWebEnginePage *page, const QString &script)
{
    QVariant result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 10000))
        qWarning("a script in the page did not finish");
    return result;
}
