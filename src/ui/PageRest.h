#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

class QWebEnginePage;

// Lets a web page's renderer go while nobody can see the page: once it has been hidden for a
// while the page is discarded, which ends its renderer and frees what it held; shown again, it
// is made active, which loads it afresh at the address it had. A page that has not loaded
// anything yet is left alone, as there would be nothing to load again.
class PageRest : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultDelay {30000};

    explicit PageRest(QWebEnginePage *page, std::chrono::milliseconds delay = defaultDelay);

    // Whether the page is discarded, or loading again after it was: what it shows is not there
    // yet.
    bool isResting() const { return m_resting; }

Q_SIGNALS:
    // The page is there again, loaded afresh.
    void woke();

private:
    void follow(bool visible);
    void rest();

    QWebEnginePage *m_page;
    QTimer m_timer;
    bool m_resting = false;
};
