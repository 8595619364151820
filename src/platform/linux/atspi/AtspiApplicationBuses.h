#pragma once

typedef struct _AtspiAccessible AtspiAccessible;
typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

// Keeps libatspi on the tree's thread. libatspi opens a connection of its own to each application
// that offers one and hands it to the process's default main context, whichever context it was
// given (at-spi2-core 2.46): the Qt main thread, which runs that context, would then answer the
// application's messages while the tree's thread calls the same library, and both would free the
// same messages. Each time the tree's context is about to wait, the connections opened meanwhile
// are moved onto it, before the main thread can take a message from them.
class AtspiApplicationBuses
{
public:
    // On the tree's thread, once libatspi is connected.
    explicit AtspiApplicationBuses(GMainContext *context);
    ~AtspiApplicationBuses();
    AtspiApplicationBuses(const AtspiApplicationBuses &) = delete;
    AtspiApplicationBuses &operator=(const AtspiApplicationBuses &) = delete;

    // Moves the applications' connections that are not on the tree's context yet onto it.
    void adopt();

private:
    GMainContext *m_context;
    AtspiAccessible *m_desktop;
    GSource *m_source;
};
