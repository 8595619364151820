/*
 * Shows one row per permission, with a mark, texts, a message and a button, and a restart row
 * under a divider. refresh reads every permission's state through the actions and rewrites each
 * row from PermissionTexts::row. It also decides whether the restart row shows and emits
 * allowedChanged with whether every required permission is granted. It runs once in the
 * constructor, on every show and then each second until the list is hidden, and a button press
 * asks through the actions and refreshes at once. Colours are set apart from the texts, so a
 * palette change only reapplies them.
 */
#include "ui/PermissionsList.h"

#include "ui/PermissionTexts.h"
#include "ui/VelkoTokens.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel *label(const QString &objectName, int pixelSize, bool wrap)
{
    auto *label = new QLabel;
    label->setObjectName(objectName);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    label->setWordWrap(wrap);
    return label;
}

void setColor(QLabel *label, const VelkoTokens::Pair &pair)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, VelkoTokens::color(pair));
    label->setPalette(palette);
}

} // namespace

PermissionsList::PermissionsList(const OnboardingActions &actions, QWidget *parent)
    : QWidget(parent)
    , m_actions(actions)
{
    setObjectName(QStringLiteral("permissionsList"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(VelkoTokens::Space::s3);
    for (const Permission permission : Permission::all()) {
        auto *row = new QWidget;
        // Rows are named by the permission's raw value and kept by kind, so refresh and ask find a
        // row by the permission's kind.
        row->setObjectName(permission.rawValue());
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(VelkoTokens::Space::s3);
        RowWidgets widgets {label(QStringLiteral("mark"), 20, false),
                            label(QStringLiteral("title"), VelkoTokens::Text::md, false),
                            label(QStringLiteral("explanation"), VelkoTokens::Text::sm, true),
                            label(QStringLiteral("note"), VelkoTokens::Text::sm, true),
                            label(QStringLiteral("message"), VelkoTokens::Text::sm, true),
                            new QPushButton};
        widgets.mark->setFixedWidth(24);
        widgets.mark->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        QFont bold = widgets.title->font();
        bold.setWeight(QFont::DemiBold);
        widgets.title->setFont(bold);
        widgets.message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        widgets.button->setObjectName(QStringLiteral("ask"));
        // Each button captures its own permission; its caption and visibility are set on every
        // refresh.
        connect(widgets.button, &QPushButton::clicked, this,
                [this, permission] { ask(permission); });
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        for (QLabel *text : {widgets.title, widgets.explanation, widgets.note, widgets.message})
            texts->addWidget(text);
        line->addWidget(widgets.mark, 0, Qt::AlignTop);
        line->addLayout(texts, 1);
        line->addWidget(widgets.button, 0, Qt::AlignTop);
        column->addWidget(row);
        // m_rows holds pointers only; the widgets belong to their row widget through the layouts.
        m_rows.insert(permission.kind(), widgets);
    }
    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addSpacing(VelkoTokens::Space::s1);
    column->addWidget(divider);
    column->addSpacing(VelkoTokens::Space::s1);

    m_restart = new QWidget;
    m_restart->setObjectName(QStringLiteral("restart"));
    auto *restartLine = new QHBoxLayout(m_restart);
    restartLine->setContentsMargins(0, 0, 0, 0);
    m_restartText = label(QStringLiteral("restartText"), VelkoTokens::Text::sm, true);
    m_restartText->setText(PermissionTexts::restartText);
    auto *restartButton = new QPushButton(QStringLiteral("Restart Velko AI"));
    restartButton->setObjectName(QStringLiteral("restartButton"));
    connect(restartButton, &QPushButton::clicked, this, [this] { m_actions.relaunch(); });
    restartLine->addWidget(m_restartText, 1);
    restartLine->addWidget(restartButton);
    // Stays hidden until a refresh finds restartShown true.
    m_restart->hide();
    column->addWidget(m_restart);

    // The timer is started in showEvent and stopped in hideEvent, so states are polled each second
    // only while the list is visible.
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &PermissionsList::refresh);
    refresh();
}

void PermissionsList::refresh()
{
    bool allowed = true;
    for (const Permission permission : Permission::all()) {
        const Permission::State state = m_actions.state(permission);
        m_states.insert(permission.kind(), state);
        // Only required permissions count, so an optional one that is denied leaves allowed true.
        allowed = allowed && (!permission.required() || state == Permission::State::Granted);
        const PermissionTexts::Row texts =
            PermissionTexts::row(permission, state, m_actions.hasSettings(permission));
        const RowWidgets &row = m_rows[permission.kind()];
        const bool granted = state == Permission::State::Granted;
        row.mark->setText(granted ? QStringLiteral("✓") : QStringLiteral("○"));
        row.title->setText(texts.title);
        row.explanation->setText(texts.explanation);
        row.note->setText(texts.note.value_or(QString()));
        row.note->setVisible(texts.note.has_value());
        row.button->setText(texts.button.value_or(QString()));
        row.button->setVisible(texts.button.has_value());
        // A message from an earlier request is dropped once the permission is granted; otherwise
        // it stays, shown while it has text.
        if (granted)
            row.message->clear();
        row.message->setVisible(!row.message->text().isEmpty());
    }
    const Permission accessibility = Permission::Accessibility;
    m_restart->setVisible(PermissionTexts::restartShown(m_askedAccessibility,
                                                        m_states[accessibility.kind()],
                                                        m_actions.stateAtLaunch(accessibility)));
    recolor();
    m_allowed = allowed;
    // Emitted on every refresh, changed or not, so listeners get the value each second while the
    // list shows.
    Q_EMIT allowedChanged(allowed);
}

void PermissionsList::ask(Permission permission)
{
    // Recorded before asking, so the refresh below can already show the restart row.
    if (permission == Permission::Accessibility)
        m_askedAccessibility = true;
    const RowWidgets &row = m_rows[permission.kind()];
    std::optional<QString> message = m_actions.request(permission);
    // Turning accessibility on reaches only applications started afterwards.
    if (!message && permission == Permission::Accessibility)
        message = QStringLiteral("Accessibility is on. Applications open before may need a "
                                 "restart before their controls can be read.");
    // Set before refresh, which keeps it unless the permission now reads Granted.
    row.message->setText(message.value_or(QString()));
    refresh();
    if (message)
        row.message->show();
}

void PermissionsList::recolor()
{
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
        // Uses the states stored by the last refresh rather than asking again.
        const bool granted = m_states.value(it.key()) == Permission::State::Granted;
        // Granted marks take the ok colour, all others the faint one.
        setColor(it->mark, granted ? VelkoTokens::Color::ok : VelkoTokens::Color::faint);
        setColor(it->title, VelkoTokens::Color::ink);
        setColor(it->explanation, VelkoTokens::Color::dim);
        setColor(it->note, VelkoTokens::Color::warn);
        setColor(it->message, VelkoTokens::Color::dim);
    }
    setColor(m_restartText, VelkoTokens::Color::dim);
}

void PermissionsList::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Refreshed at once, so the list is current before the first tick a second later.
    refresh();
    m_timer.start();
}

void PermissionsList::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}

void PermissionsList::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Reapplies the token colours after a palette change; the texts need no change.
    if (event->type() == QEvent::PaletteChange)
        recolor();
}
