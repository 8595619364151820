#include "ui/HudPanel.h"

#include "core/PipelineClient.h"
#include "ui/StatusTexts.h"
#include "ui/VelkoTokens.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

namespace T = VelkoTokens;

namespace {

using namespace std::chrono_literals;

constexpr int dotSize = 10;
// Often enough that the clock turns within a quarter second of the real one.
constexpr auto tickInterval = 250ms;

} // namespace

HudPanel::HudPanel(PipelineClient *client, std::function<void()> onStop)
    : m_client(client)
    , m_onStop(std::move(onStop))
    , m_row(new QHBoxLayout(this))
    , m_time(new QLabel(this))
    , m_frames(new QLabel(this))
    , m_stop(new QPushButton(QStringLiteral("Stop"), this))
    , m_tick(new QTimer(this))
{
    setWindowTitle(QStringLiteral("Velko AI recording"));
    setFixedSize(size);
    m_row->setContentsMargins(14, T::Space::s2, 14, T::Space::s2);
    m_row->setSpacing(10);
    // A spacer takes no spacing of the layout's: the dot's own is part of its slot.
    m_row->addSpacing(dotSize + m_row->spacing());

    QFont clock = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    clock.setPixelSize(T::Text::md);
    clock.setWeight(QFont::DemiBold);
    m_time->setFont(clock);
    m_row->addWidget(m_time);
    QFont small = font();
    small.setPixelSize(T::Text::xs);
    m_frames->setFont(small);
    m_row->addWidget(m_frames);
    m_row->addStretch(1);

    m_stop->setFocusPolicy(Qt::NoFocus);
    m_stop->setCursor(Qt::PointingHandCursor);
    m_stop->setToolTip(QStringLiteral("Stop recording (Ctrl+.)"));
    // Its own window's, as a panel's keys are: Ctrl+. stays with the application being recorded,
    // which keeps the keyboard (a click here would hand the recording a focus change).
    m_stop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    connect(m_stop, &QPushButton::clicked, this, [this] {
        if (m_onStop)
            m_onStop();
    });
    m_row->addWidget(m_stop);

    if (m_client) {
        connect(m_client, &PipelineClient::capturedChanged, this, &HudPanel::refresh);
        connect(m_client, &PipelineClient::startingChanged, this, &HudPanel::refresh);
        connect(m_client, &PipelineClient::startedAtChanged, this, &HudPanel::refresh);
    }
    connect(m_tick, &QTimer::timeout, this, &HudPanel::refresh);
    m_tick->start(tickInterval);
    paletteChanged();
    refresh();
}

bool HudPanel::starting() const
{
    return !m_client || m_client->starting();
}

QString HudPanel::timeText() const
{
    return m_time->text();
}

QString HudPanel::framesText() const
{
    return m_frames->text();
}

QColor HudPanel::dotColor() const
{
    return T::color(starting() ? T::Color::faint : T::Color::rec);
}

void HudPanel::refresh()
{
    const bool waiting = starting();
    m_time->setText(
        waiting ? QStringLiteral("Starting…")
                : StatusTexts::elapsed(m_client->startedAt(), QDateTime::currentDateTimeUtc()));
    m_frames->setText(QStringLiteral("%1 frames").arg(m_client ? m_client->captured() : 0));
    m_stop->setEnabled(!waiting);
    // The window manager may have moved it without telling.
    trackPlace();
    update();
}

void HudPanel::paletteChanged()
{
    QPalette text = palette();
    text.setColor(QPalette::WindowText, T::color(T::Color::ink));
    m_time->setPalette(text);
    text.setColor(QPalette::WindowText, T::color(T::Color::dim));
    m_frames->setPalette(text);
    m_stop->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3;"
                       " border-radius: %4px; padding: 3px 12px; font-size: %5px; }"
                       "QPushButton:hover { background: %6; }"
                       "QPushButton:pressed { background: %3; }"
                       "QPushButton:disabled { color: %7; }")
            .arg(T::color(T::Color::ink).name(), T::color(T::Color::raised).name(),
                 T::color(T::Color::lineStrong).name())
            .arg(T::Radius::ctl)
            .arg(T::Text::sm)
            .arg(T::color(T::Color::surface).name(), T::color(T::Color::faint).name()));
    update();
}

QPainterPath HudPanel::outline() const
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    return path;
}

void HudPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(T::color(T::Color::line), 1));
    painter.setBrush(T::color(T::Color::surface));
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);

    const QRect slot = m_row->itemAt(0)->geometry();
    painter.setPen(Qt::NoPen);
    painter.setBrush(dotColor());
    painter.drawEllipse(QRectF(slot.left(), (height() - dotSize) / 2.0, dotSize, dotSize));
}

void HudPanel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_grab = event->position().toPoint();
}

void HudPanel::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton)
        moveTo(event->globalPosition().toPoint() - m_grab);
}
