#pragma once

#include <QObject>

#include <functional>
#include <memory>

class AppModel;
class TrayMenu;

// Keeps the tray menu in step with the application model, its pipeline and its account, and
// carries the user's choices in the menu back to the model. Main thread only.
class TrayPresenter : public QObject
{
    Q_OBJECT

public:
    explicit TrayPresenter(AppModel &model, QObject *parent = nullptr);
    ~TrayPresenter() override;

    // Whether this desktop has a tray.
    static bool available();

    // The user's check for updates; without one the menu offers none.
    void setUpdateCheck(std::function<void()> check);
    // Puts the icon in the tray.
    void show();

    TrayMenu &menu() { return *m_menu; }

private:
    void render();

    AppModel &m_model;
    std::unique_ptr<TrayMenu> m_menu;
    std::function<void()> m_updateCheck;
};
