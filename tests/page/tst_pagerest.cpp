// A hidden page lets its renderer go after its delay and loads afresh when shown; a page shown
// again in time, or one that never loaded, is left alone.

#include "ui/PageRest.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

using namespace std::chrono_literals;
using State = QWebEnginePage::LifecycleState;

class TestPageRest : public QObject
{
    Q_OBJECT

    static constexpr auto delay = 200ms;
    // A data: URL needs no server, and view.url() is compared against it after a wake.
    const QUrl m_address {QStringLiteral("data:text/html,<p>the page</p>")};

    // The script runs, and the event loop spins until its callback fires, for up to 5 s. On a
    // timeout it returns the text "no answer", which fails the callers' comparisons instead of
    // hanging.
    static QVariant evaluate(QWebEnginePage *page, const QString &script)
    {
        QVariant result;
        bool done = false;
        page->runJavaScript(script, [&](const QVariant &value) {
            result = value;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 5000))
            return QStringLiteral("no answer");
        return result;
    }

    // A shown view whose page has loaded and carries a mark only this load has.
    static bool loadMarked(QWebEngineView &view, const QUrl &address)
    {
        // The spy exists before the load starts, so a fast loadFinished is not missed.
        QSignalSpy loaded(view.page(), &QWebEnginePage::loadFinished);
        view.resize(300, 200);
        view.show();
        view.load(address);
        // window.mark = 7 evaluates to 7. A mark that is missing later proves the page was loaded
        // afresh, not merely resumed.
        return loaded.wait(10000) &&
            evaluate(view.page(), QStringLiteral("window.mark = 7")).toInt() == 7;
    }

private Q_SLOTS:
    void aHiddenPageRestsAndLoadsAfreshWhenShown()
    {
        QWebEngineView view;
        // The page rests after a 200 ms delay in every case except
        // aPageShownAgainInTimeKeepsItsState.
        auto *rest = new PageRest(view.page(), delay);
        QVERIFY(loadMarked(view, m_address));

        view.hide();
        // Hiding does not discard the page at once: it is still Active right after hide() and
        // becomes Discarded only after the delay.
        QCOMPARE(view.page()->lifecycleState(), State::Active);
        QTRY_COMPARE(view.page()->lifecycleState(), State::Discarded);
        QVERIFY(rest->isResting());

        QSignalSpy woke(rest, &PageRest::woke);
        view.show();
        // Showing makes the page Active right away; woke comes later, once the fresh load is done.
        QCOMPARE(view.page()->lifecycleState(), State::Active);
        QVERIFY(woke.wait(10000));
        QVERIFY(!rest->isResting());
        QCOMPARE(view.url(), m_address);
        // The mark is gone but the same address and content are back, so the page was reloaded
        // from its URL.
        QCOMPARE(evaluate(view.page(), QStringLiteral("typeof window.mark")).toString(),
                 QStringLiteral("undefined"));
        QCOMPARE(evaluate(view.page(), QStringLiteral("document.body.textContent")).toString(),
                 QStringLiteral("the page"));
    }

    void aRestingPageAskedForAnotherAddressLoadsIt()
    {
        QWebEngineView view;
        auto *rest = new PageRest(view.page(), delay);
        QVERIFY(loadMarked(view, m_address));
        view.hide();
        QTRY_COMPARE(view.page()->lifecycleState(), State::Discarded);

        const QUrl other(QStringLiteral("data:text/html,<p>another page</p>"));
        QSignalSpy woke(rest, &PageRest::woke);
        // The new address is asked for while the page rests and before it is shown; the page that
        // wakes shows that address, not the one it rested on.
        view.load(other);
        view.show();
        QVERIFY(woke.wait(10000));
        QCOMPARE(evaluate(view.page(), QStringLiteral("document.body.textContent")).toString(),
                 QStringLiteral("another page"));
    }

    void aPageShownAgainInTimeKeepsItsState()
    {
        QWebEngineView view;
        // With a 2 s delay, the page is hidden for 200 ms and then shown. 2.5 s later, past the
        // moment the delay would have run out, the page is still Active with its mark at 7.
        auto *rest = new PageRest(view.page(), 2s);
        QVERIFY(loadMarked(view, m_address));
        view.hide();
        QTest::qWait(200);
        view.show();
        QTest::qWait(2500);
        QCOMPARE(view.page()->lifecycleState(), State::Active);
        QVERIFY(!rest->isResting());
        QCOMPARE(evaluate(view.page(), QStringLiteral("window.mark")).toInt(), 7);
    }

    void aPageThatLoadsWhileHiddenRestsOnceLoaded()
    {
        QWebEngineView view;
        auto *rest = new PageRest(view.page(), delay);
        // For 400 ms (2 × 200), with nothing ever loaded and the view never shown, the page stays
        // Active.
        QTest::qWait(2 * delay.count());
        // Nothing to load again yet.
        QCOMPARE(view.page()->lifecycleState(), State::Active);

        QSignalSpy loaded(view.page(), &QWebEnginePage::loadFinished);
        view.load(m_address);
        QVERIFY(loaded.wait(10000));
        // The view is never shown, so once the load finishes the delay runs and the page goes to
        // rest.
        QTRY_COMPARE(view.page()->lifecycleState(), State::Discarded);
        QVERIFY(rest->isResting());
    }
};

QTEST_MAIN(TestPageRest)
#include "tst_pagerest.moc"
