#pragma once

#include "platform/AccessibilityTree.h"
#include "platform/DesktopState.h"

#include <QSet>
#include <QString>

#include <optional>

// What applications would tell about themselves through a scripting bridge: a browser's active
// tab and a spreadsheet's selection. The Linux desktop has no such bridge, so a browser's tab
// is read from its accessibility tree (the shown document's address and name) and spreadsheets
// report nothing.
namespace AutomationReader {

struct BrowserTab
{
    std::optional<QString> url;
    std::optional<QString> title;
};

struct SheetState
{
    std::optional<QString> workbook;
    std::optional<QString> sheet;
    std::optional<QString> selection;
};

// Application names, compared without regard to case with the display name, the window class
// and the bundle identifier stand-in.
extern const QSet<QString> chromium;
extern const QSet<QString> browsers;
extern const QSet<QString> sheets;

bool isBrowser(const FrontApp &app);
bool isSheet(const FrontApp &app);

// The address (any scheme) and title of the page shown in the browser's active window, as the
// browser's accessibility tree has them; nothing for an application that is not a browser.
BrowserTab browserTab(const FrontApp &app, AccessibilityTree &tree = AccessibilityTree::shared());
SheetState excelState();

} // namespace AutomationReader
