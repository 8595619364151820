#pragma once

#include "core/PipelineClient.h"
#include "ui/StatusTexts.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;

// The tray icon and its menu: the state in one line, record or stop, the schedules, the window
// and settings, the account, updates and Quit. It only shows what it is given and says what the
// user chose.
class TrayMenu : public QObject
{
    Q_OBJECT

public:
    struct Contents
    {
        StatusTexts::State status;
        QList<PipelineClient::Schedule> schedules;
        bool schedulesPaused = false;
        std::optional<QString> accountEmail;
        std::optional<QString> accountName;
        bool updateChannel = false;
        // The keys bound to record, as the desktop describes them; without any the menu says how
        // to make a shortcut.
        QString recordKeys;
    };

    explicit TrayMenu(QObject *parent = nullptr);
    ~TrayMenu() override;

    // Whether this desktop has a tray; without one the main window is the way in.
    static bool available();

    // Puts the icon in the tray.
    void show();
    // `now` dates the schedules' next runs.
    void render(const Contents &contents, const QDateTime &now);

    QMenu *menu() const { return m_menu.get(); }
    QSystemTrayIcon *icon() const { return m_icon; }
    // Whether the icon is the filled one of a running recording.
    bool showsRecording() const { return m_recording; }
    // Whether the desktop's tray draws the menu itself from what it reads over D-Bus
    // (StatusNotifierItem and DBusMenu) rather than showing this QMenu. Known once shown.
    bool exported() const;

Q_SIGNALS:
    void recordToggled();
    void workflowOpened(const QString &id);
    void pauseAllRequested(bool paused);
    void openRequested();
    void settingsRequested();
    void signOutRequested();
    void updateCheckRequested();
    void quitRequested();
    // The menu is about to open: its texts may be out of date.
    void aboutToShow();

private:
    QAction *addItem(const QString &name, void (TrayMenu::*chosen)());

    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_icon;
    QAction *m_status;
    QAction *m_record;
    QAction *m_scheduleLine;
    QAction *m_scheduled;
    QList<QAction *> m_schedules;
    QAction *m_pauseAll;
    QAction *m_accountLine;
    QAction *m_account;
    QAction *m_signOut;
    QAction *m_updates;
    QAction *m_shortcutHint = nullptr;
    Contents m_contents;
    QDateTime m_now;
    bool m_paused = false;
    bool m_recording = false;
};
