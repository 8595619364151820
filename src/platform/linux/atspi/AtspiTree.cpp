/*
 * Runs libatspi on a thread of its own with a private GMainContext. Other threads reach it through
 * perform(), which blocks until done, or performSoon(), which queues at high priority and returns
 * at once; each piece of work runs inside a budget kept by the call gate. AtspiElement wraps one
 * owned AtspiAccessible reference and reads AX-style roles and attributes through that gate. The
 * tree keeps the focused object from focus events, the frame of a focused password field (under a
 * mutex), a pid-to-application cache, and the active frame, which it follows through activation
 * events and reports to followers. connect() must succeed before libatspi is used.
 */
#include "platform/linux/atspi/AtspiTree.h"

#include <future>
#include <utility>

// glib names a structure member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <atspi/atspi.h>
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <pthread.h>

namespace {

using namespace std::chrono_literals;

// How long the answer about the desktop's accessibility switch is reused.
constexpr auto EnabledTtl = 1s;
// An application missing from the list is looked for again after this long: one that has just
// started is found by the next click, one without accessibility costs little.
constexpr auto AppsTtl = 200ms;
// Enough for any real window; it keeps a broken tree from walking forever.
constexpr int FocusWalkLimit = 400;
// Asking the bus whether accessibility is on, and connecting.
constexpr std::chrono::milliseconds EnabledBudget {1000};
// Reading the frame of a focused password field, which the next frame must cover.
constexpr std::chrono::milliseconds SecureFocusBudget {300};
// Reading the active window, or looking for it in every application.
constexpr std::chrono::milliseconds ActiveFrameBudget {500};
// Without an activation seen meanwhile, the applications are searched for an active window at
// most this often: a front window without accessibility would otherwise cost a search each time.
constexpr auto FrameSearchTtl = 1s;
// A window said to be active before its application lets it be asked anything (GTK 4 tells of
// its new window some 70 ms before it serves it, far longer on a busy computer) is asked again
// this often, for up to 3 s.
constexpr std::chrono::milliseconds AwaitedFrameRetry {20};
// At 20 ms apart, 150 tries make the 3 s.
constexpr int AwaitedFrameTries = 150;
// Bounds of that search; far more than any real desktop has.
constexpr int AppLimit = 200;
// The most windows looked at in each application.
constexpr int FrameLimit = 100;
// One listener registers and deregisters all three events together. onActivation tells activation
// from deactivation by the event type's prefix and detail1.
constexpr const char *ActivationEvents[] = {"window:activate", "window:deactivate",
                                            "object:state-changed:active"};

// The roles that count as a window which can be the active frame. It is the same set that axRole
// maps to AXWindow.
bool topLevel(AtspiRole role)
{
    switch (role) {
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
        return true;
    default:
        return false;
    }
}

// A deleter for strings and structs that libatspi returns in newly allocated memory.
template<typename T>
struct GFree
{
    void operator()(T *p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFree<gchar>>;

// Accepts null, so a GRef may hold nothing when a call was refused or failed.
struct ObjectUnref
{
    void operator()(gpointer p) const
    {
        if (p)
            g_object_unref(p);
    }
};
template<typename T>
using GRef = std::unique_ptr<T, ObjectUnref>;

// Owns a GError. The overloaded address-of lets an Error be passed wherever a GError** is
// expected, and the error is cleared when the scope ends.
struct Error
{
    GError *error = nullptr;
    ~Error() { g_clear_error(&error); }
    GError **operator&() { return &error; }
    bool failed() const { return error != nullptr; }
};

// The one mapping from AT-SPI roles to the AX role names recordings carry.
QString axRole(AtspiRole role, bool multiLine)
{
    // Any role not listed maps to AXUnknown. Only TEXT depends on multiLine: with the multi-line
    // state it becomes AXTextArea, without it AXTextField.
    switch (role) {
    case ATSPI_ROLE_APPLICATION:
        return QStringLiteral("AXApplication");
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
        return QStringLiteral("AXWindow");
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_PAGE:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_CANVAS:
    case ATSPI_ROLE_DRAWING_AREA:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_HEADER:
    case ATSPI_ROLE_FOOTER:
        return QStringLiteral("AXGroup");
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
        return QStringLiteral("AXScrollArea");
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_HTML_CONTAINER:
        return QStringLiteral("AXWebArea");
    case ATSPI_ROLE_SPLIT_PANE:
        return QStringLiteral("AXSplitGroup");
    case ATSPI_ROLE_PAGE_TAB_LIST:
        return QStringLiteral("AXTabGroup");
    case ATSPI_ROLE_PAGE_TAB:
    case ATSPI_ROLE_RADIO_BUTTON:
        return QStringLiteral("AXRadioButton");
    case ATSPI_ROLE_TOOL_BAR:
        return QStringLiteral("AXToolbar");
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
        return QStringLiteral("AXList");
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
        return QStringLiteral("AXOutline");
    case ATSPI_ROLE_TABLE:
        return QStringLiteral("AXTable");
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return QStringLiteral("AXButton");
    case ATSPI_ROLE_CHECK_BOX:
        return QStringLiteral("AXCheckBox");
    case ATSPI_ROLE_COMBO_BOX:
        return QStringLiteral("AXComboBox");
    case ATSPI_ROLE_TEXT:
        return multiLine ? QStringLiteral("AXTextArea") : QStringLiteral("AXTextField");
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
        return QStringLiteral("AXTextField");
    case ATSPI_ROLE_DOCUMENT_TEXT:
        return QStringLiteral("AXTextArea");
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
        return QStringLiteral("AXStaticText");
    case ATSPI_ROLE_HEADING:
        return QStringLiteral("AXHeading");
    case ATSPI_ROLE_LINK:
        return QStringLiteral("AXLink");
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
        return QStringLiteral("AXImage");
    case ATSPI_ROLE_MENU_BAR:
        return QStringLiteral("AXMenuBar");
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
        return QStringLiteral("AXMenu");
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
        return QStringLiteral("AXMenuItem");
    case ATSPI_ROLE_SLIDER:
        return QStringLiteral("AXSlider");
    case ATSPI_ROLE_SPIN_BUTTON:
        return QStringLiteral("AXIncrementor");
    case ATSPI_ROLE_PROGRESS_BAR:
        return QStringLiteral("AXProgressIndicator");
    case ATSPI_ROLE_SCROLL_BAR:
        return QStringLiteral("AXScrollBar");
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TREE_ITEM:
        return QStringLiteral("AXRow");
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
        return QStringLiteral("AXCell");
    case ATSPI_ROLE_TOOL_TIP:
        return QStringLiteral("AXHelpTag");
    case ATSPI_ROLE_SEPARATOR:
        return QStringLiteral("AXSplitter");
    default:
        return QStringLiteral("AXUnknown");
    }
}

// Null, empty and whitespace-only text all give nothing, so callers need not tell "no answer" from
// "blank answer".
std::optional<QString> trimmed(const gchar *text)
{
    if (!text)
        return std::nullopt;
    const QString value = QString::fromUtf8(text).trimmed();
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

// Takes ownership of a newly allocated string and frees it, whatever it holds.
std::optional<QString> taken(gchar *text)
{
    GString_ owned(text);
    return trimmed(owned.get());
}

// The key the gate uses for the accessible's application. It is empty when there is no accessible,
// no application or no bus name.
QByteArray busName(AtspiAccessible *accessible)
{
    const AtspiApplication *app = accessible ? ATSPI_OBJECT(accessible)->app : nullptr;
    return app && app->bus_name ? QByteArray(app->bus_name) : QByteArray();
}

// Runs one libatspi call that may ask the accessible's application, when the gate lets it;
// otherwise gives `otherwise`.
template<typename F, typename R = std::invoke_result_t<F>>
R ask(AtspiCallGate &gate, AtspiAccessible *accessible, F &&call, R otherwise = {})
{
    // enter() decides whether the call may be made and also sets libatspi's timeout for it.
    // leave() runs only after a call that was made, so a refused call never marks an application
    // quiet. The default `otherwise` is a value-initialized R: a null pointer, 0 or an empty
    // value.
    const QByteArray bus = busName(accessible);
    const auto entered = gate.enter(bus);
    if (!entered)
        return otherwise;
    R result = call();
    gate.leave(bus, *entered);
    return result;
}

// An AccessibleElement over one AtspiAccessible reference, released on destruction. Reads that may
// reach the application go through the gate, so any answer may be missing when the gate refuses.
class AtspiElement final : public AccessibleElement
{
public:
    // Takes over the caller's reference. Callers that keep their own pointer pass g_object_ref of
    // it, as focused() and refreshSecureFocus() do.
    AtspiElement(AtspiAccessible *accessible, AtspiCallGate &gate) // takes the reference
        : m_accessible(accessible)
        , m_gate(gate)
    { }
    ~AtspiElement() override { g_object_unref(m_accessible); }

    // Null gives an empty pointer. This is how a refused or failed lookup drops out of children(),
    // selectedChildren() and the tree walks.
    static AccessibleElementPtr wrap(AtspiAccessible *accessible, AtspiCallGate &gate)
    {
        if (!accessible)
            return {};
        return std::make_shared<AtspiElement>(accessible, gate);
    }

    AtspiRole atspiRole() const
    {
        // Only a role that was actually read is cached. INVALID, meaning refused or failed, is
        // returned without caching so a later call asks again.
        if (!m_role) {
            Error error;
            const AtspiRole role =
                ask([&] { return atspi_accessible_get_role(m_accessible, &error); },
                    ATSPI_ROLE_INVALID);
            // A role the gate kept from being read is asked again next time.
            if (role == ATSPI_ROLE_INVALID)
                return role;
            m_role = role;
        }
        return *m_role;
    }

    QString role() const override
    {
        const AtspiRole r = atspiRole();
        if (r == ATSPI_ROLE_INVALID)
            return {};
        // The multi-line state is asked only for TEXT, which saves a state-set call on every other
        // role.
        return axRole(r, r == ATSPI_ROLE_TEXT && hasState(ATSPI_STATE_MULTI_LINE));
    }

    // Any other attribute name gives nothing. AXLabel asks the labelling element's own
    // application, not this one.
    std::optional<QString> attribute(const QString &name) const override
    {
        Error error;
        if (name == QLatin1String("AXTitle"))
            return taken(ask([&] { return atspi_accessible_get_name(m_accessible, &error); }));
        if (name == QLatin1String("AXDescription"))
            return taken(
                ask([&] { return atspi_accessible_get_description(m_accessible, &error); }));
        if (name == QLatin1String("AXValue"))
            return value();
        if (name == QLatin1String("AXPlaceholderValue"))
            return objectAttribute("placeholder-text");
        if (name == QLatin1String("AXLabel"))
            return labelledBy();
        if (name == QLatin1String("AXSelectedText"))
            return selectedText();
        if (name == QLatin1String("AXURL"))
            return url();
        return std::nullopt;
    }

    AccessibleElementPtr parent() const override
    {
        Error error;
        return wrap(ask([&] { return atspi_accessible_get_parent(m_accessible, &error); }), m_gate);
    }

    std::vector<AccessibleElementPtr> children(int limit) const override
    {
        std::vector<AccessibleElementPtr> result;
        Error error;
        // A refused count reads as 0, which gives no children. A child that cannot be read is
        // skipped, so the result may be shorter than min(count, limit).
        const int count =
            ask([&] { return atspi_accessible_get_child_count(m_accessible, &error); });
        for (int i = 0; i < std::min(count, limit); ++i) {
            Error childError;
            if (auto child = wrap(ask([&] {
                                      return atspi_accessible_get_child_at_index(m_accessible, i,
                                                                                 &childError);
                                  }),
                                  m_gate))
                result.push_back(std::move(child));
        }
        return result;
    }

    std::vector<AccessibleElementPtr> selectedChildren(int limit) const override
    {
        std::vector<AccessibleElementPtr> result;
        // Without a selection interface there are no selected children, and no call goes through
        // the gate.
        GRef<AtspiSelection> selection(atspi_accessible_get_selection_iface(m_accessible));
        if (!selection)
            return result;
        // Asked one by one up to the first that is missing: the count would cost a call more, and
        // the tab shown is all a reading usually wants.
        for (int i = 0; i < limit; ++i) {
            Error error;
            auto child = wrap(
                ask([&] { return atspi_selection_get_selected_child(selection.get(), i, &error); }),
                m_gate);
            // A refused call also ends the loop, because wrapping null gives an empty pointer.
            if (!child)
                break;
            result.push_back(std::move(child));
        }
        return result;
    }

    std::optional<QRect> frame() const override
    {
        GRef<AtspiComponent> component(atspi_accessible_get_component_iface(m_accessible));
        if (!component)
            return std::nullopt;
        Error error;
        std::unique_ptr<AtspiRect, GFree<AtspiRect>> rect(ask([&] {
            return atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
        }));
        // A refused call, or extents with zero or negative size (for example 0×0), give no frame.
        if (!rect || rect->width <= 0 || rect->height <= 0)
            return std::nullopt;
        return QRect(rect->x, rect->y, rect->width, rect->height);
    }

    // The point is in screen coordinates, the same as frame() uses.
    AccessibleElementPtr childAt(QPoint point) const override
    {
        GRef<AtspiComponent> component(atspi_accessible_get_component_iface(m_accessible));
        if (!component)
            return {};
        Error error;
        return wrap(ask([&] {
                        return atspi_component_get_accessible_at_point(
                            component.get(), point.x(), point.y(), ATSPI_COORD_TYPE_SCREEN, &error);
                    }),
                    m_gate);
    }

    // Decides whether value() and selectedText() may read the element's text.
    bool isSecure() const override { return atspiRole() == ATSPI_ROLE_PASSWORD_TEXT; }
    bool isFocused() const override { return hasState(ATSPI_STATE_FOCUSED); }
    bool isShowing() const override { return hasState(ATSPI_STATE_SHOWING); }

    // A state set the gate refused reads as false for every state.
    bool hasState(AtspiStateType state) const
    {
        GRef<AtspiStateSet> states(
            ask([&] { return atspi_accessible_get_state_set(m_accessible); }));
        return states && atspi_state_set_contains(states.get(), state);
    }

    AtspiAccessible *accessible() const { return m_accessible; }

private:
    // Sources are tried in order: a numeric value (15 significant digits), then the checked state
    // as "1" or "0" for check, radio and toggle buttons, then the whole text. A password field
    // gives nothing at all.
    std::optional<QString> value() const
    {
        if (isSecure())
            return std::nullopt;
        if (GRef<AtspiValue> value {atspi_accessible_get_value_iface(m_accessible)}) {
            Error error;
            // `asked` tells a refused call apart from a real 0.0. A refused or failed read falls
            // through to the next source.
            bool asked = false;
            const double current = ask([&] {
                asked = true;
                return atspi_value_get_current_value(value.get(), &error);
            });
            if (asked && !error.failed())
                return QString::number(current, 'g', 15);
        }
        const AtspiRole r = atspiRole();
        if (r == ATSPI_ROLE_CHECK_BOX || r == ATSPI_ROLE_RADIO_BUTTON ||
            r == ATSPI_ROLE_TOGGLE_BUTTON)
            return hasState(ATSPI_STATE_CHECKED) ? QStringLiteral("1") : QStringLiteral("0");
        if (GRef<AtspiText> text {atspi_accessible_get_text_iface(m_accessible)}) {
            Error error;
            // An end offset of -1 reads to the end of the text.
            return taken(ask([&] { return atspi_text_get_text(text.get(), 0, -1, &error); }));
        }
        return std::nullopt;
    }

    std::optional<QString> selectedText() const
    {
        if (isSecure())
            return std::nullopt;
        GRef<AtspiText> text(atspi_accessible_get_text_iface(m_accessible));
        if (!text)
            return std::nullopt;
        Error error;
        // Only the first selection is read. A refused count reads as 0, and an empty range (start
        // ≥ end) gives nothing.
        if (ask([&] { return atspi_text_get_n_selections(text.get(), &error); }) <= 0)
            return std::nullopt;
        std::unique_ptr<AtspiRange, GFree<AtspiRange>> range(
            ask([&] { return atspi_text_get_selection(text.get(), 0, &error); }));
        if (!range || range->start_offset >= range->end_offset)
            return std::nullopt;
        return taken(ask([&] {
            return atspi_text_get_text(text.get(), range->start_offset, range->end_offset, &error);
        }));
    }

    std::optional<QString> objectAttribute(const char *key) const
    {
        Error error;
        GHashTable *attributes =
            ask([&] { return atspi_accessible_get_attributes(m_accessible, &error); });
        if (!attributes)
            return std::nullopt;
        // trimmed() copies the looked-up value before the table is unreferenced.
        auto result = trimmed(static_cast<const gchar *>(g_hash_table_lookup(attributes, key)));
        g_hash_table_unref(attributes);
        return result;
    }

    // Every relation is unreferenced whether or not it is looked at. The label comes from the
    // first LABELLED_BY relation whose first target gives a non-blank name; a blank or refused
    // name lets a later such relation try.
    std::optional<QString> labelledBy() const
    {
        Error error;
        GArray *relations =
            ask([&] { return atspi_accessible_get_relation_set(m_accessible, &error); });
        if (!relations)
            return std::nullopt;
        std::optional<QString> label;
        for (guint i = 0; i < relations->len; ++i) {
            AtspiRelation *relation = g_array_index(relations, AtspiRelation *, i);
            if (!label &&
                atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY &&
                atspi_relation_get_n_targets(relation) > 0) {
                GRef<AtspiAccessible> target(atspi_relation_get_target(relation, 0));
                Error nameError;
                if (target)
                    label = taken(::ask(m_gate, target.get(), [&] {
                        return atspi_accessible_get_name(target.get(), &nameError);
                    }));
            }
            g_object_unref(relation);
        }
        g_array_free(relations, TRUE);
        return label;
    }

    // A document's address: Gecko names it "DocURL", Chromium "URI".
    std::optional<QString> url() const
    {
        // Both document attribute keys are tried first. The object attribute DocURL is used when
        // there is no document interface or neither key gave a non-blank value.
        GRef<AtspiDocument> document(atspi_accessible_get_document_iface(m_accessible));
        if (document) {
            for (const char *key : {"DocURL", "URI"}) {
                Error error;
                if (auto value = taken(ask([&] {
                        return atspi_document_get_document_attribute_value(
                            document.get(), const_cast<gchar *>(key), &error);
                    })))
                    return value;
            }
        }
        return objectAttribute("DocURL");
    }

    // Binds the gate and this accessible, so every call here is gated by this element's
    // application.
    template<typename F, typename R = std::invoke_result_t<F>>
    R ask(F &&call, R otherwise = {}) const
    {
        return ::ask(m_gate, m_accessible, std::forward<F>(call), otherwise);
    }

    AtspiAccessible *m_accessible;
    AtspiCallGate &m_gate;
    // mutable so const readers can fill the cache. It only ever holds a role that was really read.
    mutable std::optional<AtspiRole> m_role;
};

} // namespace

// Returns only once the thread has made the context its default. The promise on this frame stays
// valid because the thread touches it only before this wait ends.
AtspiTree::AtspiTree()
    : m_context(g_main_context_new())
    , m_loop(g_main_loop_new(m_context, FALSE))
{
    std::promise<void> running;
    m_thread = std::thread([this, &running] {
        pthread_setname_np(pthread_self(), "velko.atspi");
        g_main_context_push_thread_default(m_context);
        running.set_value();
        // Runs until the destructor quits the loop.
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
    running.get_future().wait();
}

AtspiTree::~AtspiTree()
{
    // The teardown runs on the tree's thread, where libatspi's objects and this context's sources
    // belong. Only afterwards is the loop quit and the thread joined.
    perform(
        [this] {
            if (m_focusListener) {
                atspi_event_listener_deregister(m_focusListener, "object:state-changed:focused",
                                                nullptr);
                g_object_unref(m_focusListener);
            }
            if (m_focus)
                g_object_unref(m_focus);
            // Clearing the followers first makes listenForActivation() deregister the activation
            // listener and drop the active frame. The unref below covers a frame that was kept
            // without a listener.
            m_activationFollowers.clear();
            listenForActivation();
            dropAwaitedFrame();
            dropTellingSoon();
            if (m_activeFrame)
                g_object_unref(m_activeFrame);
            for (AtspiAccessible *app : std::as_const(m_apps))
                g_object_unref(app);
            if (m_session) {
                g_dbus_connection_signal_unsubscribe(m_session, m_statusWatch);
                g_object_unref(m_session);
            }
            if (m_a11yBus)
                g_object_unref(m_a11yBus);
            // Destroys the adopting source, which is attached to this context.
            m_applicationBuses.reset();
        },
        SecureFocusBudget);
    // Quit only after the teardown has returned. The join waits for g_main_loop_run to return and
    // for the context to be popped.
    g_main_loop_quit(m_loop);
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

// On the tree's thread the work runs inline; work() keeps the outer budget when it is nested. From
// another thread a stack-held Call is handed to the context and this thread blocks until it is
// done, so pointing at the caller's fn and a stack Call is enough.
void AtspiTree::perform(const std::function<void()> &fn, std::chrono::milliseconds budget)
{
    if (std::this_thread::get_id() == m_thread.get_id()) {
        work(fn, budget, true);
        return;
    }
    struct Call
    {
        AtspiTree *tree;
        const std::function<void()> *fn;
        std::chrono::milliseconds budget;
        std::promise<void> done;
    } call {this, &fn, budget, {}};
    // Not on the tree's thread, so this queues the work at default priority, behind performSoon()
    // work.
    g_main_context_invoke(
        m_context,
        [](gpointer data) -> gboolean {
            auto *c = static_cast<Call *>(data);
            // Yielding work stops asking applications as soon as urgent work is queued.
            c->tree->work(*c->fn, c->budget, true);
            c->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &call);
    call.done.get_future().wait();
}

// Does not wait. The function moves into a heap Call, and the destroy notify frees it and ends the
// urgent count, whether the callback ran or the source was dropped. The count rises before the
// work is queued, so yielding work already running stops at its next gated call.
void AtspiTree::performSoon(std::function<void()> fn, std::chrono::milliseconds budget)
{
    struct Call
    {
        AtspiTree *tree;
        std::function<void()> fn;
        std::chrono::milliseconds budget;
    };
    m_gate.urgentQueued();
    // Ahead of the bus's own messages and of other work, which run at the default priority.
    g_main_context_invoke_full(
        m_context, G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto *c = static_cast<Call *>(data);
            // Urgent work does not yield to other urgent work.
            c->tree->work(c->fn, c->budget, false);
            return G_SOURCE_REMOVE;
        },
        new Call {this, std::move(fn), budget},
        [](gpointer data) {
            auto *c = static_cast<Call *>(data);
            c->tree->m_gate.urgentDone();
            delete c;
        });
}

void AtspiTree::work(const std::function<void()> &fn, std::chrono::milliseconds budget, bool yields)
{
    // Work inside work (an event that arrived during a call) keeps the outer budget.
    if (m_gate.working()) {
        fn();
        return;
    }
    m_gate.begin(budget, yields);
    fn();
    m_gate.end();
    // Runs only after work at the top level. Nested work leaves the pings to the outer call, whose
    // end() comes later.
    pingFallenQuiet();
}

void AtspiTree::pingFallenQuiet()
{
    struct Ping
    {
        AtspiTree *tree;
        QByteArray busName;
    };
    // Each application that fell quiet gets an async Peer.Ping with a timeout of QuietPeriod (5000
    // ms). A reply lifts its quiet mark early; without one it stays quiet until the period ends.
    // takeFallenQuiet() empties the list, so without the accessibility bus the names are dropped.
    for (const QByteArray &busName : m_gate.takeFallenQuiet()) {
        if (!m_a11yBus || busName.isEmpty())
            continue;
        // The bus itself answers for the application's main loop: libdbus replies to a ping only
        // when the application reads its messages again.
        g_dbus_connection_call(
            m_a11yBus, busName.constData(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
            nullptr, G_DBUS_CALL_FLAGS_NONE, int(AtspiCallGate::QuietPeriod.count()), nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                // Owns the Ping and frees it on every outcome. The reply arrives on the calling
                // thread's default context, which is the tree's, so answered() runs on the tree's
                // thread.
                std::unique_ptr<Ping> ping(static_cast<Ping *>(data));
                Error error;
                if (GVariant *reply =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
                    g_variant_unref(reply);
                    ping->tree->m_gate.answered(ping->busName);
                }
            },
            new Ping {this, busName});
    }
}

std::optional<bool> AtspiTree::busEnabled()
{
    // The session connection and the status watch are set up once and kept. If the connection
    // fails, the answer is unknown and the next call tries again.
    if (!m_session) {
        Error error;
        m_session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_session)
            return std::nullopt;
        // The switch read a moment ago may have been turned since: the next question asks again.
        m_statusWatch = g_dbus_connection_signal_subscribe(
            m_session, "org.a11y.Bus", "org.freedesktop.DBus.Properties", "PropertiesChanged",
            "/org/a11y/bus", "org.a11y.Status", G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *, gpointer data) { static_cast<AtspiTree *>(data)->m_enabledReadAt = {}; },
            this, nullptr);
    }
    Error error;
    // A blocking call of up to 1000 ms. A reply whose value is not a boolean counts as off.
    GVariant *reply = g_dbus_connection_call_sync(
        m_session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    if (!reply)
        return std::nullopt;
    GVariant *boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const bool enabled =
        g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return enabled;
}

bool AtspiTree::connect()
{
    // Once connected, or once failed, the outcome is returned without trying again. trusted()
    // calls this only after busEnabled() read the switch as on, so m_session is set.
    if (m_connected || m_connectFailed)
        return m_connected;
    // libatspi aborts the process on any call once its bus could not be reached, and never
    // retries: a failed start keeps the tree closed for good.
    if (atspi_init() == 2) {
        m_connectFailed = true;
        return false;
    }
    // libatspi's events and sources run on the tree's context from here on.
    atspi_set_main_context(m_context);
    // Created as soon as the context is set, so application connections libatspi opens from now on
    // are moved onto it.
    m_applicationBuses = std::make_unique<AtspiApplicationBuses>(m_context);
    // Calls outside the gate (the registry's list of applications) get the same short limit.
    atspi_set_timeout(int(AtspiCallGate::CallTimeout.count()), 0);
    Error error;
    // A connection of the tree's own to the accessibility bus, used only for pings. If it cannot
    // be made, m_a11yBus stays null and pings are skipped.
    if (GVariant *reply = g_dbus_connection_call_sync(
            m_session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error)) {
        const gchar *address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        m_a11yBus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_variant_unref(reply);
    }
    m_focusListener = atspi_event_listener_new(&AtspiTree::onFocus, this, nullptr);
    atspi_event_listener_register(m_focusListener, "object:state-changed:focused", nullptr);
    m_connected = true;
    // Followers registered before the connection get their listener now.
    listenForActivation();
    return true;
}

bool AtspiTree::trusted()
{
    bool result = false;
    perform(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            // The switch is read at most once per EnabledTtl (1 s), unless the status signal or
            // enable() clears the read time. For example, two calls 300 ms apart ask the bus once.
            // A failed read counts as off.
            if (m_enabledReadAt == std::chrono::steady_clock::time_point() ||
                now - m_enabledReadAt >= EnabledTtl) {
                m_enabled = busEnabled().value_or(false);
                m_enabledReadAt = now;
            }
            // Once connected, the result still follows the switch: when it is turned off this
            // gives false, even though libatspi stays connected.
            result = m_enabled && connect();
        },
        EnabledBudget);
    return result;
}

bool AtspiTree::enable()
{
    perform(
        [&] {
            // Sets IsEnabled only when it reads as off. Clearing the read time makes the following
            // trusted() read the switch again.
            if (busEnabled().value_or(false))
                return;
            Error error;
            GVariant *reply = g_dbus_connection_call_sync(
                m_session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                "Set",
                g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
            if (reply)
                g_variant_unref(reply);
            m_enabledReadAt = {};
        },
        EnabledBudget);
    return trusted();
}

AtspiAccessible *AtspiTree::application(qint64 pid)
{
    // A known pid is answered without any call. An unknown pid rereads the list at most once per
    // AppsTtl (200 ms): a pid missed at 0 ms and asked again at 150 ms gives null without a call.
    if (auto it = m_apps.constFind(pid); it != m_apps.constEnd())
        return *it;
    const auto now = std::chrono::steady_clock::now();
    if (m_appsReadAt != std::chrono::steady_clock::time_point() && now - m_appsReadAt < AppsTtl)
        return nullptr;
    // The list replaces the known one only when it was read whole: a call the gate refused (a
    // click is waiting) must not leave every application unknown until the next reading.
    GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    Error error;
    // -1 stands for no desktop or a count the gate refused; either way the known list is kept.
    const int count = desktop
        ? ask(
              m_gate, desktop.get(),
              [&] { return atspi_accessible_get_child_count(desktop.get(), &error); }, -1)
        : -1;
    bool whole = count >= 0;
    QHash<qint64, AtspiAccessible *> found;
    for (int i = 0; whole && i < count; ++i) {
        Error childError;
        AtspiAccessible *app = ask(m_gate, desktop.get(), [&] {
            return atspi_accessible_get_child_at_index(desktop.get(), i, &childError);
        });
        if (!app) {
            whole = false;
            break;
        }
        Error pidError;
        // The pid comes from the bus, outside the gate. An application whose pid cannot be read is
        // released, and so is a second one with a pid already found; the first listed for a pid is
        // kept.
        const qint64 appPid = atspi_accessible_get_process_id(app, &pidError);
        if (pidError.failed() || found.contains(appPid))
            g_object_unref(app);
        else
            found.insert(appPid, app);
    }
    if (!whole) {
        for (AtspiAccessible *app : std::as_const(found))
            g_object_unref(app);
        return nullptr;
    }
    // The read time is set only after a whole reading, so a partial one is retried on the next
    // call.
    m_appsReadAt = now;
    for (AtspiAccessible *app : std::as_const(m_apps))
        g_object_unref(app);
    m_apps = std::move(found);
    // Null when the pid is not among the applications.
    return m_apps.value(pid);
}

// Gives the application's children, each active one moved to the front as it is found. Children A,
// B (active), C give B, A, C; with two active ones, the later one comes first.
std::vector<AccessibleElementPtr> AtspiTree::windows(qint64 pid)
{
    std::vector<AccessibleElementPtr> result;
    AtspiAccessible *app = application(pid);
    if (!app)
        return result;
    Error error;
    bool asked = false;
    const int count = ask(m_gate, app, [&] {
        asked = true;
        return atspi_accessible_get_child_count(app, &error);
    });
    // A refused count gives no windows but keeps the application known.
    if (!asked)
        return result;
    if (error.failed()) {
        // The application went away; the next lookup reads the list afresh.
        g_object_unref(app);
        m_apps.remove(pid);
        m_appsReadAt = {};
        return result;
    }
    for (int i = 0; i < count; ++i) {
        Error childError;
        // Each child and its ACTIVE state are read by separate gated calls, so a budget that runs
        // out midway gives a shorter list.
        auto window = AtspiElement::wrap(
            ask(m_gate, app,
                [&] { return atspi_accessible_get_child_at_index(app, i, &childError); }),
            m_gate);
        if (!window)
            continue;
        const bool active = static_cast<AtspiElement *>(window.get())->hasState(ATSPI_STATE_ACTIVE);
        if (active)
            result.insert(result.begin(), std::move(window));
        else
            result.push_back(std::move(window));
    }
    return result;
}

AccessibleElementPtr AtspiTree::focused(qint64 pid)
{
    // The focus from events is used only while it belongs to this pid and still reports FOCUSED.
    // Otherwise the first window from windows() is walked breadth first.
    if (m_focus) {
        Error error;
        if (atspi_accessible_get_process_id(m_focus, &error) == pid && !error.failed()) {
            // A new reference for the wrapper, which releases it; m_focus keeps its own reference.
            auto element =
                AtspiElement::wrap(static_cast<AtspiAccessible *>(g_object_ref(m_focus)), m_gate);
            if (element->isFocused())
                return element;
        }
    }
    // No focus event seen for this application yet: look for the focused element in its active
    // window, breadth first and bounded.
    const auto tops = windows(pid);
    if (tops.empty())
        return {};
    std::vector<AccessibleElementPtr> queue {tops.front()};
    // Only the first FocusWalkLimit (400) entries are examined, although each one may queue up to
    // that many children.
    for (size_t i = 0; i < queue.size() && i < FocusWalkLimit; ++i) {
        // The window itself, at index 0, is never returned as the focus.
        if (queue[i]->isFocused() && i > 0)
            return queue[i];
        for (auto &child : queue[i]->children(FocusWalkLimit))
            queue.push_back(std::move(child));
    }
    return {};
}

// False for an application that is not found or is quiet in the gate. The quiet check makes no
// call.
bool AtspiTree::answering(qint64 pid)
{
    AtspiAccessible *app = application(pid);
    return app && !m_gate.quiet(busName(app));
}

// Readable from any thread under its own mutex, without going to the tree's thread.
std::optional<QRect> AtspiTree::secureFocusFrame()
{
    std::lock_guard lock(m_secureMutex);
    return m_secureFrame;
}

void AtspiTree::refreshSecureFocus()
{
    // Resolves a focus role that the focus event could not read. The frame is cleared when there
    // is no focus or it is not secure, and replaced only when a frame can be read.
    perform(
        [this] {
            if (m_focus && m_focusRoleUnknown) {
                Error error;
                const AtspiRole role = ask(
                    m_gate, m_focus, [&] { return atspi_accessible_get_role(m_focus, &error); },
                    ATSPI_ROLE_INVALID);
                m_focusRoleUnknown = role == ATSPI_ROLE_INVALID;
                // Still unknown: covered, since a wrong cover costs a glimpse of a field and a
                // missing one may show a secret.
                m_focusSecure = role == ATSPI_ROLE_PASSWORD_TEXT || m_focusRoleUnknown;
            }
            if (!m_focus || !m_focusSecure) {
                std::lock_guard lock(m_secureMutex);
                m_secureFrame.reset();
                return;
            }
            // A field that could not be asked keeps the frame it had: better a grey box a
            // little off than a password in plain sight.
            if (const auto frame =
                    AtspiElement(static_cast<AtspiAccessible *>(g_object_ref(m_focus)), m_gate)
                        .frame()) {
                std::lock_guard lock(m_secureMutex);
                m_secureFrame = frame;
            }
        },
        SecureFocusBudget);
}

void AtspiTree::onFocus(AtspiEvent *event, void *self)
{
    // libatspi calls this on the tree's thread and hands over the event, which is freed here. A
    // nonzero detail1 means focus was gained, and the source becomes m_focus. A loss clears only
    // the current focus, so a late loss from an older object leaves a newer focus alone.
    auto *tree = static_cast<AtspiTree *>(self);
    if (event->detail1) {
        if (tree->m_focus)
            g_object_unref(tree->m_focus);
        tree->m_focus = static_cast<AtspiAccessible *>(g_object_ref(event->source));
        Error error;
        const AtspiRole role = ask(
            tree->m_gate, event->source,
            [&] { return atspi_accessible_get_role(event->source, &error); }, ATSPI_ROLE_INVALID);
        // A role the gate refused leaves secure false but marks it unknown, and
        // refreshSecureFocus() then treats it as secure.
        tree->m_focusSecure = role == ATSPI_ROLE_PASSWORD_TEXT;
        tree->m_focusRoleUnknown = role == ATSPI_ROLE_INVALID;
    } else if (event->source == tree->m_focus) {
        g_object_unref(tree->m_focus);
        tree->m_focus = nullptr;
        tree->m_focusSecure = false;
        tree->m_focusRoleUnknown = false;
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
    // At once, not at the next sample: the very next frame may show the field.
    tree->refreshSecureFocus();
}

std::optional<AtspiTree::ActiveFrame> AtspiTree::activeFrame()
{
    std::optional<ActiveFrame> result;
    // The kept frame is checked first: still ACTIVE and not DEFUNCT. Otherwise the applications
    // are searched. Followers are told when the frame changed, and then the pid, title and
    // application name are read. There is no result when not connected, when no frame is found, or
    // when the pid cannot be read.
    perform(
        [&] {
            if (!m_connected)
                return;
            // Holds a reference to the frame as it was, so the comparison after the search is with
            // a live object. A freed pointer could have been reused by the new frame.
            const GRef<AtspiAccessible> known(
                m_activeFrame ? static_cast<AtspiAccessible *>(g_object_ref(m_activeFrame))
                              : nullptr);
            if (m_activeFrame) {
                bool asked = false;
                GRef<AtspiStateSet> states(ask(m_gate, m_activeFrame, [&] {
                    asked = true;
                    return atspi_accessible_get_state_set(m_activeFrame);
                }));
                // An application left alone for not answering keeps the window it had.
                if (asked &&
                    (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE) ||
                     atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT))) {
                    g_object_unref(m_activeFrame);
                    m_activeFrame = nullptr;
                }
            }
            if (!m_activeFrame)
                m_activeFrame = findActiveFrame();
            // Read before its events came (they may come late, or say nothing that is news by
            // then): the change is told all the same.
            if (m_activeFrame != known.get())
                tellActivationFollowersSoon();
            if (!m_activeFrame)
                return;
            // The bus tells the process of a connection: no question to the application.
            Error pidError;
            const qint64 pid = atspi_accessible_get_process_id(m_activeFrame, &pidError);
            if (pidError.failed() || pid <= 0)
                return;
            ActiveFrame frame;
            frame.pid = pid;
            Error titleError;
            frame.title = taken(ask(m_gate, m_activeFrame, [&] {
                return atspi_accessible_get_name(m_activeFrame, &titleError);
            }));
            // A title that could not be read when the window came forward is told once it can.
            if (frame.title && frame.title != m_activeTitle) {
                if (m_activeFrame == known.get())
                    tellActivationFollowersSoon();
                m_activeTitle = frame.title;
            }
            Error appError;
            GRef<AtspiAccessible> app(ask(m_gate, m_activeFrame, [&] {
                return atspi_accessible_get_application(m_activeFrame, &appError);
            }));
            if (app) {
                Error nameError;
                // The application name is empty when it was refused or could not be read.
                frame.application = taken(ask(m_gate, app.get(), [&] {
                                        return atspi_accessible_get_name(app.get(), &nameError);
                                    })).value_or(QString());
            }
            result = frame;
        },
        ActiveFrameBudget);
    return result;
}

AtspiAccessible *AtspiTree::findActiveFrame()
{
    // Searches at most once per FrameSearchTtl (1 s), unless an event cleared the time. It visits
    // up to AppLimit applications and FrameLimit windows in each, and a refused count reads as 0
    // and skips that level.
    const auto now = std::chrono::steady_clock::now();
    if (m_framesSearchedAt != std::chrono::steady_clock::time_point() &&
        now - m_framesSearchedAt < FrameSearchTtl)
        return nullptr;
    // The time is set before the search, so a search cut short by the budget still counts.
    m_framesSearchedAt = now;
    GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop)
        return nullptr;
    Error error;
    const int apps = ask(m_gate, desktop.get(),
                         [&] { return atspi_accessible_get_child_count(desktop.get(), &error); });
    for (int i = 0; i < std::min(apps, AppLimit); ++i) {
        Error appError;
        GRef<AtspiAccessible> app(ask(m_gate, desktop.get(), [&] {
            return atspi_accessible_get_child_at_index(desktop.get(), i, &appError);
        }));
        if (!app)
            continue;
        Error countError;
        const int frames = ask(m_gate, app.get(), [&] {
            return atspi_accessible_get_child_count(app.get(), &countError);
        });
        for (int j = 0; j < std::min(frames, FrameLimit); ++j) {
            Error frameError;
            GRef<AtspiAccessible> frame(ask(m_gate, app.get(), [&] {
                return atspi_accessible_get_child_at_index(app.get(), j, &frameError);
            }));
            if (!frame)
                continue;
            GRef<AtspiStateSet> states(ask(
                m_gate, frame.get(), [&] { return atspi_accessible_get_state_set(frame.get()); }));
            if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE))
                return frame.release();
        }
    }
    return nullptr;
}

quint64 AtspiTree::followActivation(std::function<void()> onChange)
{
    quint64 id = 0;
    perform(
        [&] {
            // Ids come from a counter that only increases, so removing one follower never affects
            // another's id.
            id = m_nextFollower++;
            m_activationFollowers.insert(id, onChange);
            listenForActivation();
        },
        EnabledBudget);
    return id;
}

void AtspiTree::unfollowActivation(quint64 id)
{
    // From another thread this waits for the tree's thread, so no telling is under way there when
    // it returns. When the last follower goes, the listening ends too.
    perform(
        [&] {
            m_activationFollowers.remove(id);
            listenForActivation();
        },
        EnabledBudget);
}

void AtspiTree::listenForActivation()
{
    // Keeps the listener registered exactly while the tree is connected and followed. Calling this
    // again with nothing changed does nothing.
    const bool wanted = m_connected && !m_activationFollowers.isEmpty();
    if (wanted && !m_activationListener) {
        m_activationListener = atspi_event_listener_new(&AtspiTree::onActivation, this, nullptr);
        for (const char *event : ActivationEvents)
            atspi_event_listener_register(m_activationListener, event, nullptr);
    } else if (!wanted && m_activationListener) {
        for (const char *event : ActivationEvents)
            atspi_event_listener_deregister(m_activationListener, event, nullptr);
        g_object_unref(m_activationListener);
        m_activationListener = nullptr;
        // Unfollowed, the frame known may be left behind: it is looked for afresh.
        if (m_activeFrame)
            g_object_unref(m_activeFrame);
        m_activeFrame = nullptr;
        m_framesSearchedAt = {};
        dropAwaitedFrame();
    }
}

void AtspiTree::onActivation(AtspiEvent *event, void *self)
{
    // window:activate and window:deactivate are taken to come from a frame, so no role is asked.
    // An active-state change asks the source's role: a top-level role replaces the active frame,
    // an unreadable one is awaited and retried, and any other role is ignored.
    auto *tree = static_cast<AtspiTree *>(self);
    const bool stateChange = g_str_has_prefix(event->type, "object:state-changed");
    const bool activated =
        stateChange ? event->detail1 != 0 : g_str_has_prefix(event->type, "window:activate");
    bool changed = false;
    if (activated && event->source != tree->m_activeFrame) {
        // Other objects than windows may be active too (an item of a menu).
        Error error;
        const AtspiRole role = stateChange
            ? ask(
                  tree->m_gate, event->source,
                  [&] { return atspi_accessible_get_role(event->source, &error); },
                  ATSPI_ROLE_INVALID)
            : ATSPI_ROLE_FRAME;
        if (topLevel(role)) {
            tree->dropAwaitedFrame();
            if (tree->m_activeFrame)
                g_object_unref(tree->m_activeFrame);
            tree->m_activeFrame = static_cast<AtspiAccessible *>(g_object_ref(event->source));
            changed = true;
        } else if (role == ATSPI_ROLE_INVALID) {
            tree->awaitFrame(event->source);
        }
    } else if (!activated && event->source == tree->m_activeFrame) {
        g_object_unref(tree->m_activeFrame);
        tree->m_activeFrame = nullptr;
        // Another window may have become active without saying so.
        tree->m_framesSearchedAt = {};
        changed = true;
    } else if (!activated && event->source == tree->m_awaitedFrame) {
        tree->dropAwaitedFrame();
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
    // Followers are told only after the event is freed and the state is settled.
    if (changed)
        tree->tellActivationFollowers();
}

void AtspiTree::tellActivationFollowers()
{
    // Any pending idle telling is dropped, since this one covers it.
    dropTellingSoon();
    // A follower may stop following from its call; what its reading changes it reads itself.
    const auto followers = m_activationFollowers.values();
    // m_telling stops tellActivationFollowersSoon() calls made by followers, such as through
    // activeFrame(), from queueing another telling.
    m_telling = true;
    for (const auto &follower : followers)
        follower();
    m_telling = false;
}

void AtspiTree::tellActivationFollowersSoon()
{
    // At most one idle telling is pending. None is queued while telling is under way or when there
    // are no followers.
    if (m_telling || m_tellSoon || m_activationFollowers.isEmpty())
        return;
    // An idle source, so it runs after work and events that are already pending on the context.
    m_tellSoon = g_idle_source_new();
    g_source_set_callback(
        m_tellSoon,
        [](gpointer self) -> gboolean {
            auto *tree = static_cast<AtspiTree *>(self);
            // The source ends with this answer; the tree lets it go first.
            g_source_unref(std::exchange(tree->m_tellSoon, nullptr));
            tree->tellActivationFollowers();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(m_tellSoon, m_context);
}

void AtspiTree::dropTellingSoon()
{
    if (!m_tellSoon)
        return;
    g_source_destroy(m_tellSoon);
    g_source_unref(m_tellSoon);
    m_tellSoon = nullptr;
}

void AtspiTree::awaitFrame(AtspiAccessible *frame)
{
    // A newer awaited object replaces the older one and restarts the count. A timer that is
    // already running serves the new object.
    if (m_awaitedFrame)
        g_object_unref(m_awaitedFrame);
    m_awaitedFrame = static_cast<AtspiAccessible *>(g_object_ref(frame));
    m_awaitTries = 0;
    if (m_awaitRetry)
        return;
    m_awaitRetry = g_timeout_source_new(AwaitedFrameRetry.count());
    g_source_set_callback(m_awaitRetry, &AtspiTree::retryAwaitedFrame, this, nullptr);
    g_source_attach(m_awaitRetry, m_context);
}

int AtspiTree::retryAwaitedFrame(void *self)
{
    // Every 20 ms the role is asked inside its own work (500 ms budget, yielding). An unknown role
    // is retried up to 150 times, about 3 s. A top-level role makes the awaited object the active
    // frame; anything else gives up and clears the search time. Either way the followers are told.
    auto *tree = static_cast<AtspiTree *>(self);
    const GRef<AtspiAccessible> awaited(
        static_cast<AtspiAccessible *>(g_object_ref(tree->m_awaitedFrame)));
    AtspiRole role = ATSPI_ROLE_INVALID;
    tree->work(
        [&] {
            Error error;
            role = ask(
                tree->m_gate, awaited.get(),
                [&] { return atspi_accessible_get_role(awaited.get(), &error); },
                ATSPI_ROLE_INVALID);
        },
        ActiveFrameBudget, true);
    // Events handled meanwhile may have dropped the window or put another in its place.
    if (tree->m_awaitedFrame != awaited.get())
        return tree->m_awaitRetry ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    if (role == ATSPI_ROLE_INVALID && ++tree->m_awaitTries < AwaitedFrameTries)
        return G_SOURCE_CONTINUE;
    const bool frame = topLevel(role);
    if (frame) {
        if (tree->m_activeFrame)
            g_object_unref(tree->m_activeFrame);
        // The awaited reference moves into m_activeFrame, so dropAwaitedFrame() below has nothing
        // to release.
        tree->m_activeFrame = std::exchange(tree->m_awaitedFrame, nullptr);
    } else {
        // Given up: the followers read again, looking through the applications.
        tree->m_framesSearchedAt = {};
    }
    // Ends the retries: the source goes with this callback's answer.
    tree->dropAwaitedFrame();
    tree->tellActivationFollowers();
    return G_SOURCE_REMOVE;
}

void AtspiTree::dropAwaitedFrame()
{
    // Releases the awaited object and destroys the retry timer. It is called when an activation or
    // deactivation settles the question, and at teardown.
    if (m_awaitedFrame)
        g_object_unref(m_awaitedFrame);
    m_awaitedFrame = nullptr;
    if (m_awaitRetry) {
        g_source_destroy(m_awaitRetry);
        g_source_unref(m_awaitRetry);
        m_awaitRetry = nullptr;
    }
}
