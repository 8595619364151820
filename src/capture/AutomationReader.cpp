#include "capture/AutomationReader.h"

#include "capture/AXReader.h"

namespace AutomationReader {

namespace {

QSet<QString> lowered(std::initializer_list<const char *> names)
{
    QSet<QString> set;
    for (const char *name : names)
        set.insert(QString::fromUtf8(name).toLower());
    return set;
}

bool named(const FrontApp &app, const QSet<QString> &set)
{
    for (const QString &name : {app.name, app.windowClass, app.bundleId}) {
        if (!name.isEmpty() && set.contains(name.toLower()))
            return true;
    }
    return false;
}

} // namespace

// Desktop entry names, with the window classes and desktop ids that differ from them.
const QSet<QString> chromium = lowered(
    {"Chromium", "Chromium Web Browser", "chromium-browser", "Google Chrome", "google-chrome",
     "google-chrome-stable", "Brave", "Brave Web Browser", "brave-browser", "Microsoft Edge",
     "microsoft-edge", "microsoft-edge-stable", "Vivaldi", "vivaldi-stable"});
const QSet<QString> browsers = chromium +
    lowered({"Firefox", "Firefox ESR", "Firefox Web Browser", "firefox-esr", "Navigator",
             "LibreWolf", "Web", "epiphany", "org.gnome.Epiphany", "Falkon"});
const QSet<QString> sheets = lowered({"LibreOffice Calc", "libreoffice-calc"});

bool isBrowser(const FrontApp &app)
{
    return named(app, browsers);
}

bool isSheet(const FrontApp &app)
{
    return named(app, sheets);
}

BrowserTab browserTab(const FrontApp &app, AccessibilityTree &tree)
{
    BrowserTab tab;
    if (!isBrowser(app) || app.pid <= 0 || !tree.trusted())
        return tab;
    tree.perform(
        [&] {
            // Documents of tabs in the background are in the tree too, but not on screen.
            AXReader::findWebArea(tree, app.pid, [&](const AccessibleElement &area) {
                if (!area.isShowing())
                    return false;
                tab = {area.attribute("AXURL"), area.attribute("AXTitle")};
                return tab.url || tab.title;
            });
        },
        AXReader::PageBudget);
    return tab;
}

} // namespace AutomationReader
