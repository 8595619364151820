/*
 * Builds every string the tool panel's views show, each derived from a ToolPanel's stage kind,
 * vendor, covers, heading and address. joined feeds title, footer and the view's confirmation
 * line, aboutGoogle decides whether who names Google or the vendor, and who fills the footer.
 * address returns rich text, so the host and the rest of the URL are HTML-escaped before they
 * enter the markup.
 */
#include "ui/ToolPanelTexts.h"

#include "ui/ToolPanel.h"

#include <QLocale>

QString ToolPanelTexts::joined(const QStringList &items)
{
    // The C locale joins with commas alone; English is this application's language.
    const QLocale locale = QLocale().language() == QLocale::C
        ? QLocale(QLocale::English, QLocale::UnitedStates)
        : QLocale();
    // A single item comes back unchanged and an empty list gives an empty string.
    return locale.createSeparatedList(items);
}

bool ToolPanelTexts::aboutGoogle(const ToolPanel &panel)
{
    // The vendor check is an exact, case-sensitive match.
    return panel.stage().kind == ToolPanel::Stage::Google ||
        panel.vendor() == QLatin1String("Google");
}

QString ToolPanelTexts::who(const ToolPanel &panel)
{
    // A vendor whose sign-in only continues on to Google keeps its own name.
    return aboutGoogle(panel) && !panel.viaGoogle() ? QStringLiteral("Google") : panel.vendor();
}

QString ToolPanelTexts::title(const ToolPanel &panel)
{
    // The Own stage uses the panel's heading whatever the covers are.
    if (panel.stage().kind == ToolPanel::Stage::Own)
        return panel.heading();
    // With zero or one cover the vendor is named; with two or more the list is, e.g. covers
    // {"Mail", "Drive"} in English give "Connect Mail and Drive".
    if (panel.covers().size() < 2)
        return QStringLiteral("Sign in to %1").arg(panel.vendor());
    return QStringLiteral("Connect ") + joined(panel.covers());
}

QString ToolPanelTexts::googleText(const ToolPanel &panel)
{
    if (panel.viaGoogle())
        return QStringLiteral("%1's sign-in goes on to Google, and Google doesn't allow its "
                              "sign-in page inside other apps — so your browser opens a secure "
                              "window for %1. You come straight back here when it's done.")
            .arg(panel.vendor());
    return QStringLiteral("Google doesn't allow its sign-in page inside other apps, so your "
                          "browser opens its own secure sign-in window. You come straight back "
                          "here when it's done.");
}

QString ToolPanelTexts::footer(const ToolPanel &panel)
{
    switch (panel.stage().kind) {
    case ToolPanel::Stage::Page:
    case ToolPanel::Stage::Google:
    case ToolPanel::Stage::Away:
        // Every stage before completion shows the token notice; with several covers one sign-in is
        // said to cover them all.
        if (panel.covers().size() < 2)
            return QStringLiteral("Velko gets a sign-in token from %1 — never your password.")
                .arg(who(panel));
        return QStringLiteral("One %1 sign-in covers %2 — a token, never your password.")
            .arg(who(panel), joined(panel.covers()));
    case ToolPanel::Stage::Done:
        return QStringLiteral("Velko keeps the token in this computer's keyring.");
    case ToolPanel::Stage::Own:
    // Own and Failed return an empty string, which the view takes as the cue to hide the footer.
    case ToolPanel::Stage::Failed:
        break;
    }
    return {};
}

QString ToolPanelTexts::address(const ToolPanel &panel, const QColor &dim, const QColor &faint)
{
    const QUrl &url = panel.address();
    if (url.isEmpty())
        return {};
    if (ToolPanel::isCallback(url))
        return QStringLiteral("<span style=\"color:%1\">Finishing the sign-in on this computer…"
                              "</span>")
            .arg(dim.name(QColor::HexRgb));
    QString rest = url.path();
    if (url.hasQuery())
        rest += QLatin1Char('?') + url.query();
    return QStringLiteral("<b>%1</b><span style=\"color:%2\">%3</span>")
        .arg(url.host().toHtmlEscaped(), faint.name(QColor::HexRgb), rest.toHtmlEscaped());
}
