#include "platform/linux/wayland/PortalSessionWatch.h"

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

} // namespace

PortalSessionWatch::PortalSessionWatch(const QDBusConnection &bus, const QString &session)
    : m_bus(bus)
    , m_session(session)
{
    m_thread.setObjectName(QStringLiteral("velko.capture.portal"));
    moveToThread(&m_thread);
    m_thread.start();
    m_bus.connect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
                  SLOT(onClosed(QVariantMap)));
}

PortalSessionWatch::~PortalSessionWatch()
{
    m_bus.disconnect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
                     SLOT(onClosed(QVariantMap)));
    m_thread.quit();
    m_thread.wait();
}

std::optional<QString> PortalSessionWatch::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void PortalSessionWatch::onClosed(const QVariantMap &)
{
    std::lock_guard lock(m_mutex);
    m_failure = QStringLiteral("the desktop stopped sharing the screen: it closed the screen-cast "
                               "session");
}
