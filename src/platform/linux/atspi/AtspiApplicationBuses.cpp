/*
 * Moves libatspi's per-application connections onto a given main context. A high-priority GSource
 * runs adopt() in its prepare step, which comes each time that context is about to poll. The
 * constructor also runs adopt() once.
 */
#include "platform/linux/atspi/AtspiApplicationBuses.h"

#include <atspi/atspi.h>

namespace {

// The GSource header must come first: a GSource allocated with this struct's size can then be cast
// back to reach the owner.
struct AdoptingSource
{
    GSource source;
    AtspiApplicationBuses *buses;
};

// The source is never ready. Prepare only adopts and lets the poll wait on the context's other
// sources (-1). Check also answers FALSE, so no dispatch is needed.
gboolean prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    reinterpret_cast<AdoptingSource *>(source)->buses->adopt();
    return FALSE;
}

gboolean check(GSource *)
{
    return FALSE;
}

GSourceFuncs adoptingFuncs {prepare, check, nullptr, nullptr, nullptr, nullptr};

} // namespace

AtspiApplicationBuses::AtspiApplicationBuses(GMainContext *context)
    : m_context(context)
    , m_desktop(atspi_get_desktop(0))
    , m_source(g_source_new(&adoptingFuncs, sizeof(AdoptingSource)))
{
    reinterpret_cast<AdoptingSource *>(m_source)->buses = this;
    g_source_set_priority(m_source, G_PRIORITY_HIGH);
    g_source_attach(m_source, m_context);
    adopt();
}

AtspiApplicationBuses::~AtspiApplicationBuses()
{
    g_source_destroy(m_source);
    g_source_unref(m_source);
    if (m_desktop)
        g_object_unref(m_desktop);
}

void AtspiApplicationBuses::adopt()
{
    // The desktop's children are the applications libatspi knows, their connections among them;
    // a connection already on this context is left as it is.
    if (!m_desktop || !m_desktop->children)
        return;
    for (guint i = 0; i < m_desktop->children->len; ++i) {
        auto *application =
            static_cast<AtspiAccessible *>(g_ptr_array_index(m_desktop->children, i));
        if (application && application->parent.app && application->parent.app->bus)
            atspi_dbus_connection_setup_with_g_main(application->parent.app->bus, m_context);
    }
}
