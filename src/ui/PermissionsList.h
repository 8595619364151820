#pragma once

#include "ui/OnboardingActions.h"

#include <QHash>
#include <QTimer>
#include <QWidget>

class QGridLayout;
class QLabel;
class QPushButton;

// The five permissions with what each is for and its live state, read again every second while
// shown, so a change made in the desktop's settings appears without any action here.
class PermissionsList : public QWidget
{
    Q_OBJECT

public:
    explicit PermissionsList(const OnboardingActions &actions, QWidget *parent = nullptr);

    // Reads every state, updates the rows and reports allowedChanged.
    void refresh();
    bool allowed() const { return m_allowed; }

Q_SIGNALS:
    // After every refresh: whether every required permission is granted.
    void allowedChanged(bool allowed);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct RowWidgets
    {
        QLabel *mark;
        QLabel *title;
        QLabel *explanation;
        QLabel *note;
        QLabel *message;
        QPushButton *button;
    };

    void ask(Permission permission);
    void recolor();

    const OnboardingActions &m_actions;
    QTimer m_timer;
    QHash<int, RowWidgets> m_rows;
    QHash<int, Permission::State> m_states;
    QWidget *m_restart = nullptr;
    QLabel *m_restartText = nullptr;
    bool m_askedAccessibility = false;
    bool m_allowed = false;
};
