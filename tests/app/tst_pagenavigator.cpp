/*
 * Tests PageNavigator, which holds a page to open until a loaded PageView can take it. FakePage
 * stands in for the view: it reports a loading flag that the test sets and records every script
 * passed to evaluate. The tests check that open hands a page at once only to a loaded view, and
 * that flush delivers a pending page exactly once. They also check that a destroyed view is
 * dropped, and that a page from reopenAfterReload expires after the constructor's duration without
 * clearing a page set later.
 */
#include "app/PageNavigator.h"

#include <QTest>

using namespace std::chrono_literals;
using Page = PageNavigator::Page;

namespace {

struct FakePage : PageView
{
    bool loading = false;
    QStringList scripts;
    bool isLoading() const override { return loading; }
    void evaluate(const QString &script) override { scripts << script; }
};

// The script a loaded view must receive for {"page": "run"}: it stores the page in
// window.__velkoOpen and then dispatches velko-open.
const QString runScript = QStringLiteral(
    "window.__velkoOpen = {\"page\":\"run\"}; window.dispatchEvent(new Event('velko-open'));");

} // namespace

class TestPageNavigator : public QObject
{
    Q_OBJECT

private slots:
    // A page waits while no view shows the page or while it loads, and is handed over once.
    void openWaitsForALoadedView_data()
    {
        QTest::addColumn<int>("view"); // 0: none, 1: loading, 2: loaded
        QTest::addColumn<bool>("shownAtOnce");
        QTest::newRow("no view") << 0 << false;
        QTest::newRow("view loading") << 1 << false;
        QTest::newRow("view loaded") << 2 << true;
    }

    void openWaitsForALoadedView()
    {
        QFETCH(int, view);
        QFETCH(bool, shownAtOnce);
        PageNavigator pages(1s);
        FakePage page;
        page.loading = view == 1;
        if (view > 0)
            pages.setView(&page);
        pages.open({{"page", "run"}});
        QCOMPARE(page.scripts, shownAtOnce ? QStringList {runScript} : QStringList());
        QCOMPARE(pages.pending().has_value(), !shownAtOnce);

        page.loading = false;
        pages.setView(&page);
        pages.flush();
        // The second flush must send nothing, so scripts still holds a single entry.
        pages.flush();
        QCOMPARE(page.scripts, QStringList {runScript});
        QCOMPARE(pages.pending(), std::nullopt);
    }

    void aViewThatWentAwayIsForgotten()
    {
        PageNavigator pages(1s);
        {
            FakePage page;
            pages.setView(&page);
        }
        // The view is reported as gone once its page has been destroyed at the end of the block.
        QCOMPARE(pages.view(), nullptr);
        pages.open({{"page", "run"}});
        QCOMPARE(pages.pending(), std::optional<Page>({{"page", "run"}}));
    }

    void aReopenedSectionExpires()
    {
        PageNavigator pages(100ms);
        pages.reopenAfterReload("keys");
        // reopenAfterReload stores a settings page with the given section as pending.
        QCOMPARE(pages.pending(), std::optional<Page>({{"page", "settings"}, {"section", "keys"}}));
        QTRY_COMPARE(pages.pending(), std::nullopt);

        // A later page is not taken by the earlier expiry.
        pages.reopenAfterReload("keys");
        pages.setPending(Page {{"page", "workflow"}, {"id", "w"}});
        // Twice the 100 ms expiry, so the earlier expiry has surely fired.
        QTest::qWait(200);
        QCOMPARE(pages.pending(), std::optional<Page>({{"page", "workflow"}, {"id", "w"}}));
    }
};

QTEST_GUILESS_MAIN(TestPageNavigator)
#include "tst_pagenavigator.moc"
