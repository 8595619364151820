#include "capture/SheetReader.h"

#include <QHash>
#include <QSet>

#include <deque>

namespace {

using Clock = std::chrono::steady_clock;

// A Calc window holds a few hundred elements besides its menus, tool bar buttons and cells.
constexpr int SearchVisits = 400;
constexpr int ChildLimit = 100;
// The formula bar is a few levels above the grid; its Name Box a few below the bar.
constexpr int LevelsUp = 4;
constexpr int NameBoxVisits = 40;

const QString TitleSuffix = QStringLiteral(" - LibreOffice Calc");
const QString ReadOnlyMark = QStringLiteral(" (read-only)");

// Not entered when searching: menus and tool bars hold many items, a grid millions of cells.
const QSet<QString> Crowded {QStringLiteral("AXMenuBar"), QStringLiteral("AXToolbar"),
                             QStringLiteral("AXTable")};

// The first element of each role under root, breadth first.
QHash<QString, AccessibleElementPtr> firstOfRoles(const AccessibleElementPtr &root,
                                                  const QSet<QString> &roles)
{
    QHash<QString, AccessibleElementPtr> found;
    std::deque<AccessibleElementPtr> queue {root};
    for (int visits = 0; !queue.empty() && visits < SearchVisits && found.size() < roles.size();
         ++visits) {
        const AccessibleElementPtr element = std::move(queue.front());
        queue.pop_front();
        const QString role = element->role();
        if (roles.contains(role) && !found.contains(role))
            found.insert(role, element);
        if (Crowded.contains(role))
            continue;
        for (auto &child : element->children(ChildLimit))
            queue.push_back(std::move(child));
    }
    return found;
}

AccessibleElementPtr firstTextField(const AccessibleElementPtr &root)
{
    std::vector<AccessibleElementPtr> stack {root};
    for (int visits = 0; !stack.empty() && visits < NameBoxVisits; ++visits) {
        AccessibleElementPtr element = std::move(stack.back());
        stack.pop_back();
        if (element->role() == QLatin1String("AXTextField"))
            return element;
        auto children = element->children(ChildLimit);
        std::move(children.rbegin(), children.rend(), std::back_inserter(stack));
    }
    return {};
}

} // namespace

SheetReader::SheetReader(AccessibilityTree &tree)
    : m_tree(tree)
{ }

SheetReader::~SheetReader()
{
    if (m_tabs || m_nameBox)
        m_tree.perform([this] { forget(); }, ReadBudget);
}

std::optional<QString> SheetReader::workbookName(const std::optional<QString> &windowTitle)
{
    if (!windowTitle || !windowTitle->endsWith(TitleSuffix))
        return std::nullopt;
    QString name = windowTitle->chopped(TitleSuffix.size());
    // A document opened read-only says so in its title only.
    if (name.endsWith(ReadOnlyMark))
        name.chop(ReadOnlyMark.size());
    name = name.trimmed();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

SheetReader::State SheetReader::read(const FrontApp &app)
{
    State state;
    state.workbook = workbookName(app.windowTitle);
    if (!state.workbook || app.pid <= 0 || !m_tree.trusted())
        return state;
    const bool sameWindow = app.pid == m_pid && *app.windowTitle == m_title;
    if (sameWindow && (m_tabs || m_nameBox)) {
        bool answering = true;
        m_tree.perform(
            [&] {
                readPlaces(state);
                if (!state.sheet && !state.selection)
                    answering = m_tree.answering(app.pid);
            },
            ReadBudget);
        const bool silent = !state.sheet && !state.selection;
        if (!silent && m_tabs && m_nameBox)
            return state;
        if (silent && !answering)
            return state;
        // Silent while the application answers, after they had answered: the window was
        // rebuilt, and is searched at once.
        if (silent && m_answered)
            m_searchAfter = {};
        m_answered = m_answered || !silent;
    }
    // Not found yet, or one of them missing (a hidden formula bar): searched when due.
    if (sameWindow && Clock::now() < m_searchAfter)
        return state;
    m_pid = app.pid;
    m_title = *app.windowTitle;
    m_searchAfter = Clock::now() + SearchAgainAfter;
    m_tree.perform(
        [&] {
            find(app.pid);
            readPlaces(state);
        },
        SearchBudget);
    m_answered = state.sheet || state.selection;
    return state;
}

void SheetReader::readPlaces(State &state)
{
    state.sheet.reset();
    state.selection.reset();
    if (m_tabs) {
        if (const auto shown = m_tabs->selectedChildren(1); !shown.empty())
            state.sheet = shown.front()->attribute(QStringLiteral("AXTitle"));
    }
    if (!m_nameBox)
        return;
    // While a person types a reference into it, the Name Box holds what they typed so far; the
    // selection is what it showed before, unknown when it showed nothing yet.
    if (!m_nameBox->isFocused()) {
        // A read that fails leaves the selection unknown this time and forgets nothing: the text
        // typed next is never taken for it.
        const auto shown = m_nameBox->attribute(QStringLiteral("AXValue"));
        if (!shown)
            return;
        m_selection = shown;
    }
    state.selection = m_selection;
}

void SheetReader::find(qint64 pid)
{
    forget();
    const auto windows = m_tree.windows(pid);
    if (windows.empty())
        return;
    const auto found =
        firstOfRoles(windows.front(), {QStringLiteral("AXTable"), QStringLiteral("AXTabGroup")});
    m_tabs = found.value(QStringLiteral("AXTabGroup"));
    // The formula bar, the Name Box at its start, lies beside the area that holds the grid.
    AccessibleElementPtr area = found.value(QStringLiteral("AXTable"));
    for (int level = 0; area && level < LevelsUp; ++level) {
        area = area->parent();
        if (!area)
            break;
        for (const auto &child : area->children(ChildLimit)) {
            if (child->role() == QLatin1String("AXToolbar")) {
                m_nameBox = firstTextField(child);
                return;
            }
        }
    }
}

void SheetReader::forget()
{
    m_tabs.reset();
    m_nameBox.reset();
    m_selection.reset();
}
