#pragma once

#include "platform/AccessibilityTree.h"
#include "platform/DesktopState.h"

#include <QSet>
#include <QString>

#include <optional>

// What applications would tell about themselves through a scripting bridge: a browser's active
// tab. The Linux desktop has no such bridge, so the tab is read from the browser's accessibility
// tree (the shown document's address and name); a spreadsheet's state is read the same way, by
// SheetReader.
namespace AutomationReader {

struct BrowserTab
{
    std::optional<QString> url;
    std::optional<QString> title;
};

// Application names, compared without regard to case with the display name (as the desktop
// entry gives it), the window class and the bundle identifier stand-in.
extern const QSet<QString> chromium;
extern const QSet<QString> browsers;
extern const QSet<QString> sheets;

bool isBrowser(const FrontApp &app);
bool isSheet(const FrontApp &app);

// The address (any scheme) and title of the page shown in the browser's active window, as the
// browser's accessibility tree has them; nothing for an application that is not a browser.
BrowserTab browserTab(const FrontApp &app, AccessibilityTree &tree = AccessibilityTree::shared());

} // namespace AutomationReader
