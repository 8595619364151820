#pragma once

#include <QVariantAnimation>
#include <QWidget>

// A thin bar that fills once, in the time the panel takes to close by itself, so the user sees
// that it is about to go. It starts filling the first time it is shown.
class ClosingBar : public QWidget
{
    Q_OBJECT

public:
    static constexpr int fillMs = 1500;

    explicit ClosingBar(QWidget *parent = nullptr);

    // How far the bar is filled, 0 to 1.
    qreal progress() const { return m_progress; }
    // Empties the bar; it fills again when next shown.
    void reset();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QVariantAnimation m_fill;
    qreal m_progress = 0;
    bool m_appeared = false;
};
