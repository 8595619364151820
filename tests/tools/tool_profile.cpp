// A separate run of the application's tool panel, for the test that its cookies outlive the
// process: "visit URL" opens the sign-in page and quits once it loaded; "cookies" prints the
// names of the cookies the tools' profile holds, one a line.
#include "ui/ToolPanel.h"

#include <QApplication>
#include <QNetworkCookie>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    ToolPanel &panel = ToolPanel::shared();
    if (args.value(1) == QLatin1String("visit")) {
        QObject::connect(panel.web(), &QWebEngineView::loadFinished, &app, [&app](bool ok) {
            if (ok)
                app.quit();
        });
        panel.open(QUrl(args.value(2)), QStringLiteral("Acme"), {}, {});
    } else {
        QWebEngineCookieStore *store = panel.profile()->cookieStore();
        QObject::connect(store, &QWebEngineCookieStore::cookieAdded,
                         [](const QNetworkCookie &cookie) {
                             std::printf("%s\n", cookie.name().constData());
                             std::fflush(stdout);
                         });
        store->loadAllCookies();
        QTimer::singleShot(3000, &app, &QCoreApplication::quit);
    }
    QTimer::singleShot(30000, &app, [&app] { app.exit(2); });
    return app.exec();
}
