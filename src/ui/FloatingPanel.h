#pragma once

#include <QPainterPath>
#include <QWidget>

// A small window floating above every other that never takes the keyboard from the application
// being recorded: frameless, always on top, on every workspace, left out of the task bar and pager.
// Its shape masks it, so round corners need no compositor. While shown, its place is in OwnWindows:
// a recording covers it and ignores clicks on it.
class FloatingPanel : public QWidget
{
    Q_OBJECT

public:
    explicit FloatingPanel(Qt::WindowFlags extraFlags = {});
    ~FloatingPanel() override;

    // Where it is on the screen, in the screen's own pixels, as the display says.
    QRect screenRect() const;
    // Tells the recording where it is now.
    void trackPlace();

protected:
    // The outline the window is cut to, in its own coordinates.
    virtual QPainterPath outline() const = 0;
    // The desktop changed between light and dark.
    virtual void paletteChanged() { update(); }

    // Moves it, telling the recording first where it will be.
    void moveTo(const QPoint &position);

    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setDesktopStates();
    void registerPlace(const QRect &rect);
    void forgetPlaceSoon();

    const quint64 m_key;
    bool m_registered = false;
};
