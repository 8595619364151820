/*
 * Owns the tray icon and its context menu: the constructor lays out every entry once, and render
 * later changes only texts, data, shortcuts, enabled state and visibility from a Contents
 * snapshot. The entries do nothing themselves; they emit TrayMenu's signals. render stores the
 * last contents and time so show can render again once the icon is visible, because whether the
 * menu is exported over D-Bus changes how shortcuts and user-supplied names are written.
 */
#include "ui/TrayMenu.h"

#include "core/Paths.h"

#include <QCursor>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {

QIcon trayIcon(const QString &name)
{
    // The icon is an SVG file in the bundle's icons folder, named after the given name.
    return QIcon(Paths::bundleResources() + QStringLiteral("/icons/") + name +
                 QStringLiteral(".svg"));
}

// The record keys for a DBusMenu host, which shows a shortcut in its own notation; empty when
// the desktop's description is not one Qt reads.
QKeySequence recordSequence(QString keys)
{
    // Super is renamed to Qt's Meta: "Super+R" parses to one Meta+R chord and is kept, while two
    // chords such as "Ctrl+K, Ctrl+S" or an unreadable key give an empty sequence.
    const QKeySequence sequence = QKeySequence::fromString(
        keys.replace(QStringLiteral("Super"), QStringLiteral("Meta")), QKeySequence::PortableText);
    return sequence.count() == 1 && sequence[0].key() != Qt::Key_unknown ? sequence
                                                                         : QKeySequence();
}

// Names come from the user: an ampersand is shown, not taken for a mnemonic. Over D-Bus Qt turns
// the first "&" into DBusMenu's mnemonic mark "_", so an underscore of the name is doubled there.
QString literal(const QString &text, bool exported)
{
    QString escaped = text;
    if (exported)
        escaped.replace(QLatin1Char('_'), QStringLiteral("__"));
    // E.g. "R&D_notes" becomes "R&&D__notes" when exported and "R&&D_notes" in a plain QMenu.
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A disabled, initially empty action serves as an informational line that render fills in.
QAction *addLine(QMenu &menu, const QString &name)
{
    QAction *line = menu.addAction(QString());
    line->setObjectName(name);
    line->setEnabled(false);
    return line;
}

} // namespace

TrayMenu::TrayMenu(QObject *parent)
    : QObject(parent)
    , m_menu(std::make_unique<QMenu>())
    , m_icon(new QSystemTrayIcon(trayIcon(QStringLiteral("record")), this))
{
    m_status = addLine(*m_menu, QStringLiteral("status"));
    m_menu->addSeparator();
    m_record = addItem(QStringLiteral("record"), &TrayMenu::recordToggled);
    m_shortcutHint = addLine(*m_menu, QStringLiteral("shortcutHint"));
    m_shortcutHint->setText(StatusTexts::shortcutHint);

    m_scheduleLine = m_menu->addSeparator();
    m_scheduled = addLine(*m_menu, QStringLiteral("scheduled"));
    // A fixed pool of shownSchedules actions is made once; render hides those beyond the current
    // schedule count and stores each schedule's workflow in the action's data.
    for (qsizetype i = 0; i < StatusTexts::shownSchedules; ++i) {
        QAction *item = m_menu->addAction(QString());
        item->setObjectName(QStringLiteral("schedule"));
        connect(item, &QAction::triggered, this,
                [this, item] { Q_EMIT workflowOpened(item->data().toString()); });
        m_schedules.append(item);
    }
    m_pauseAll = m_menu->addAction(QString());
    m_pauseAll->setObjectName(QStringLiteral("pauseAll"));
    // Emits the opposite of the paused state render last saw, so the one entry both pauses and
    // resumes.
    connect(m_pauseAll, &QAction::triggered, this, [this] { Q_EMIT pauseAllRequested(!m_paused); });

    m_menu->addSeparator();
    addItem(QStringLiteral("open"), &TrayMenu::openRequested)
        ->setText(QStringLiteral("Open Velko AI"));
    addItem(QStringLiteral("settings"), &TrayMenu::settingsRequested)
        ->setText(QStringLiteral("Settings…"));

    m_accountLine = m_menu->addSeparator();
    m_account = addLine(*m_menu, QStringLiteral("account"));
    m_signOut = addItem(QStringLiteral("signOut"), &TrayMenu::signOutRequested);
    m_signOut->setText(QStringLiteral("Sign out"));
    m_updates = addItem(QStringLiteral("updates"), &TrayMenu::updateCheckRequested);
    m_updates->setText(QStringLiteral("Check for Updates…"));

    m_menu->addSeparator();
    QAction *quit = addItem(QStringLiteral("quit"), &TrayMenu::quitRequested);
    quit->setText(QStringLiteral("Quit Velko AI"));
    // Uses the platform's standard Quit keys.
    quit->setShortcut(QKeySequence::Quit);

    connect(m_menu.get(), &QMenu::aboutToShow, this, &TrayMenu::aboutToShow);
    m_icon->setContextMenu(m_menu.get());
    m_icon->setToolTip(QStringLiteral("Velko AI"));
    // A click opens the menu, as the other button does.
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                // Only a primary click is handled here; the context-menu click already gets the
                // menu through setContextMenu.
                if (why == QSystemTrayIcon::Trigger)
                    m_menu->popup(QCursor::pos());
            });
    // Starts from empty contents so every entry has its initial visibility before the first real
    // render.
    render({}, QDateTime::currentDateTime());
}

TrayMenu::~TrayMenu() = default;

bool TrayMenu::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayMenu::show()
{
    m_icon->show();
    // Only now does Qt know whether the menu goes over D-Bus, which wants its texts otherwise.
    render(m_contents, m_now);
}

bool TrayMenu::exported() const
{
    return m_menu->platformMenu() != nullptr;
}

QAction *TrayMenu::addItem(const QString &name, void (TrayMenu::*chosen)())
{
    QAction *item = m_menu->addAction(QString());
    item->setObjectName(name);
    // chosen is one of TrayMenu's own signals, so triggering the action re-emits it.
    connect(item, &QAction::triggered, this, chosen);
    return item;
}

void TrayMenu::render(const Contents &contents, const QDateTime &now)
{
    m_contents = contents;
    m_now = now;
    const bool overDBus = exported();
    const StatusTexts::State &status = contents.status;
    const QString line = StatusTexts::statusLine(status);
    m_status->setText(line);
    m_icon->setToolTip(QStringLiteral("Velko AI — ") + line);

    const bool recording = status.phase == QLatin1String("recording");
    // A DBusMenu host shows the label as it stands and the keys from the item's shortcut; a
    // QMenu would name Super "Meta", so it takes the keys from the label.
    const QString label =
        recording ? QStringLiteral("Stop and build the workflow") : QStringLiteral("Record a task");
    const QString &keys = contents.recordKeys;
    const QKeySequence sequence = overDBus ? recordSequence(keys) : QKeySequence();
    // No keys: the label alone, with the hint line shown. Keys Qt can parse over D-Bus: the label,
    // with the keys as the shortcut. Otherwise the keys go into the text, e.g. "Record a
    // task\tSuper+R" in a QMenu, which shows the part after the tab as a shortcut.
    if (keys.isEmpty() || !sequence.isEmpty())
        m_record->setText(label);
    else
        m_record->setText(label + (overDBus ? QStringLiteral("  ") : QStringLiteral("\t")) + keys);
    m_record->setShortcut(sequence);
    m_shortcutHint->setVisible(keys.isEmpty());
    // While recording, stopping is allowed unless the recording is still starting; otherwise
    // StatusTexts::canRecord decides.
    m_record->setEnabled(recording ? !status.starting : StatusTexts::canRecord(status));
    // The icon is swapped only when recording starts or stops, not on every render.
    if (recording != m_recording) {
        m_recording = recording;
        m_icon->setIcon(
            trayIcon(recording ? QStringLiteral("record-filled") : QStringLiteral("record")));
    }

    const bool scheduled = !contents.schedules.isEmpty();
    m_paused = contents.schedulesPaused;
    m_scheduleLine->setVisible(scheduled);
    m_scheduled->setVisible(scheduled);
    m_scheduled->setText(m_paused ? QStringLiteral("Scheduled — all paused")
                                  : QStringLiteral("Scheduled"));
    const QLocale locale;
    for (qsizetype i = 0; i < m_schedules.size(); ++i) {
        QAction *item = m_schedules[i];
        // Pool actions beyond the current schedule count are hidden and keep their old text and
        // data.
        const bool shown = i < contents.schedules.size();
        item->setVisible(shown);
        if (!shown)
            continue;
        const PipelineClient::Schedule &schedule = contents.schedules[i];
        item->setText(literal(StatusTexts::scheduleItem(schedule, now, locale), overDBus));
        item->setData(schedule.workflow);
    }
    m_pauseAll->setVisible(scheduled);
    m_pauseAll->setText(m_paused ? QStringLiteral("Resume All Schedules")
                                 : QStringLiteral("Pause All Schedules"));

    const std::optional<QString> account =
        StatusTexts::account(contents.accountEmail, contents.accountName);
    // The separator, the account line and Sign out appear only when StatusTexts::account returns a
    // value.
    m_accountLine->setVisible(account.has_value());
    m_account->setVisible(account.has_value());
    m_signOut->setVisible(account.has_value());
    // value_or keeps the text well defined even when the line is hidden because there is no
    // account.
    m_account->setText(QStringLiteral("Signed in as ") +
                       literal(account.value_or(QString()), overDBus));
    m_updates->setVisible(contents.updateChannel);
}
