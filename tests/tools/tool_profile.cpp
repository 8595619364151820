// A separate run of the application's tool panel, for the test that its cookies outlive the
// process: "visit URL" opens the sign-in page and quits once it loaded; "show URL" prints the
// text of the page at URL (the tool site's /whoami shows the cookies the browser sent).
#include "ui/ToolPanel.h"

#include <QApplication>
#include <QTimer>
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
        QWebEngineView *web = panel.web();
        QObject::connect(web, &QWebEngineView::loadFinished, &app, [&app, web](bool ok) {
            if (!ok)
                return;
            web->page()->runJavaScript(QStringLiteral("document.body.innerText"),
                                       [&app](const QVariant &text) {
                                           std::printf("%s\n", qPrintable(text.toString()));
                                           std::fflush(stdout);
                                           app.quit();
                                       });
        });
        panel.open(QUrl(args.value(2)), QStringLiteral("Acme"), {}, {});
    }
    QTimer::singleShot(30000, &app, [&app] { app.exit(2); });
    return app.exec();
}
