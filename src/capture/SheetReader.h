#pragma once

#include "platform/AccessibilityTree.h"
#include "platform/DesktopState.h"

#include <QString>

#include <chrono>
#include <optional>

// The workbook, sheet and selected range of the spreadsheet in front (LibreOffice Calc), read
// from its window: the title names the workbook, the selected sheet tab the sheet, and the Name
// Box the selection as Calc writes it ("A1", "B2:D7"). Finding the tabs and the Name Box walks
// much of the window, so they are kept for the window they were found in, and only read while it
// stays in front. Used on one thread (the state queue).
class SheetReader
{
public:
    struct State
    {
        std::optional<QString> workbook;
        std::optional<QString> sheet;
        std::optional<QString> selection;
    };

    // Reading the tabs and the Name Box once they are known.
    static constexpr std::chrono::milliseconds ReadBudget {300};
    // Finding them: a walk through a few hundred elements.
    static constexpr std::chrono::milliseconds SearchBudget {1000};
    // A window in which one of them was not found is searched again after this long: a document
    // still opening shows them soon, one without a formula bar costs a walk now and then only.
    static constexpr std::chrono::seconds SearchAgainAfter {2};

    explicit SheetReader(AccessibilityTree &tree = AccessibilityTree::shared());
    ~SheetReader();

    SheetReader(const SheetReader &) = delete;
    SheetReader &operator=(const SheetReader &) = delete;

    // Each value absent when it cannot be read; nothing at all for a window that shows no
    // document (a dialog).
    State read(const FrontApp &app);

    // The document's name in a Calc window title ("budget.ods - LibreOffice Calc"); nothing for
    // another window of Calc.
    static std::optional<QString> workbookName(const std::optional<QString> &windowTitle);

private:
    // Inside m_tree.perform().
    void find(qint64 pid);
    void readPlaces(State &state);
    void forget();

    AccessibilityTree &m_tree;
    // The window the places below were found in.
    qint64 m_pid = 0;
    QString m_title;
    // Elements, used and let go inside m_tree.perform() only.
    AccessibleElementPtr m_tabs;
    AccessibleElementPtr m_nameBox;
    // The Name Box's text when it last showed the selection.
    std::optional<QString> m_selection;
    // They gave a value since they were found.
    bool m_answered = false;
    std::chrono::steady_clock::time_point m_searchAfter;
};
