#pragma once

#include <QWidget>

#include <optional>

class ClosingBar;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class ToolPanel;

// The tool panel as the user sees it: a header with the tool's mark, the title and a close
// button; a body for the panel's stage (the tool's page under its address, the card that offers
// the browser, the note while the browser has the sign-in, the confirmation, a pipeline page, or
// the failure); and a footer that says what Velko gets. Every button calls the panel; the view
// keeps no state of its own and follows the desktop's light or dark scheme.
class ToolPanelView : public QWidget
{
    Q_OBJECT

public:
    explicit ToolPanelView(ToolPanel &panel, QWidget *parent = nullptr);
    ~ToolPanelView() override;

protected:
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makePage();
    QWidget *makeGoogle();
    QWidget *makeAway();
    QWidget *makeDone();
    QWidget *makeFailed();
    QWidget *makeFooter();
    // A centred column at most 340 wide, as the cards use.
    static QVBoxLayout *card(QWidget *host);
    QPushButton *button(const QString &text, bool primary, const QString &name);
    QLabel *circle(const QString &name);
    void follow();
    void restyle();

    ToolPanel &m_panel;
    QLabel *m_icon;
    QLabel *m_title;
    QToolButton *m_close;
    QStackedWidget *m_body;
    QWidget *m_page;
    QWidget *m_google;
    QWidget *m_away;
    QWidget *m_done;
    QWidget *m_own;
    QWidget *m_failed;
    QLabel *m_lock;
    QLabel *m_address;
    QWidget *m_webFrame;
    QLabel *m_googleMark;
    QLabel *m_googleText;
    QLabel *m_connected;
    QLabel *m_doneCovers;
    QLabel *m_doneMark;
    QLabel *m_failedMark;
    ClosingBar *m_closingBar;
    QLabel *m_reason;
    QWidget *m_footer;
    QLabel *m_shield;
    QLabel *m_footerText;
    QPushButton *m_footerBrowser;
    std::optional<bool> m_styledDark;
};
