#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

class ToolPanel;

// What the tool panel's views say for the panel's state.
namespace ToolPanelTexts {

// `items` joined as a list with "and" the way the user's locale writes it.
QString joined(const QStringList &items);
// The sign-in is Google's own or went on to Google.
bool aboutGoogle(const ToolPanel &panel);
// The name the panel shows for the tool.
QString who(const ToolPanel &panel);
QString title(const ToolPanel &panel);
// The explanation on the card that offers the browser for a sign-in through Google.
QString googleText(const ToolPanel &panel);
// The footer's text for the panel's stage; empty when it has none.
QString footer(const ToolPanel &panel);
// The address above the tool's page, as rich text: the host in bold, the rest in `faint`.
QString address(const ToolPanel &panel, const QColor &dim, const QColor &faint);

} // namespace ToolPanelTexts
