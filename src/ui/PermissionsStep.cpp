/*
 * Builds the onboarding step that puts the permission list under a title and intro, with an
 * optional shortcut hint, above a row holding "Skip for now" and "Continue". Continue's enabled
 * state starts from the list's allowed() and then follows its allowedChanged signal. Both buttons
 * call actions.finish(). Label colours are registered with m_colors and applied again whenever the
 * palette changes.
 */
#include "ui/PermissionsStep.h"

#include "ui/PermissionsList.h"
#include "ui/StatusTexts.h"
#include "ui/VelkoTokens.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

PermissionsStep::PermissionsStep(const OnboardingActions &actions, QWidget *parent)
    : QWidget(parent)
    , m_list(new PermissionsList(actions))
    , m_continue(new QPushButton(QStringLiteral("Continue")))
{
    setObjectName(QStringLiteral("permissionsStep"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *title = new QLabel(QStringLiteral("Allow Velko AI to record"));
    QFont font = title->font();
    font.setPixelSize(26);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    auto *intro = new QLabel(QStringLiteral(
        "What Velko AI records depends on what this computer offers. Allow these permissions now, "
        "or skip and allow them later in Settings → Permissions."));
    intro->setWordWrap(true);
    m_colors.set(intro, VelkoTokens::Color::dim);
    column->addWidget(title);
    column->addSpacing(6);
    column->addWidget(intro);
    column->addSpacing(VelkoTokens::Space::s5);
    column->addWidget(m_list);
    // The hint is added only when a hotKey callback is set and returns false. With no callback,
    // the check stops at the first operand and no hint row is added.
    if (actions.hotKey && !actions.hotKey()) {
        auto *hint = new QLabel(StatusTexts::shortcutHint + QLatin1Char('.'));
        hint->setObjectName(QStringLiteral("shortcutHint"));
        hint->setWordWrap(true);
        m_colors.set(hint, VelkoTokens::Color::dim);
        column->addSpacing(VelkoTokens::Space::s3);
        column->addWidget(hint);
    }

    auto *buttons = new QHBoxLayout;
    auto *skip = new QPushButton(QStringLiteral("Skip for now"));
    skip->setObjectName(QStringLiteral("skip"));
    auto *later = new QLabel(QStringLiteral("You can allow them later in Settings."));
    m_colors.set(later, VelkoTokens::Color::dim);
    m_continue->setObjectName(QStringLiteral("continue"));
    m_continue->setDefault(true);
    // Return continues, as the default button of a dialog would.
    m_continue->setShortcut(QKeySequence(Qt::Key_Return));
    // Seeds the button from the list's current value, because allowedChanged only reports
    // refreshes that come later.
    m_continue->setEnabled(m_list->allowed());
    buttons->setSpacing(VelkoTokens::Space::s3);
    buttons->addWidget(skip);
    buttons->addWidget(later);
    buttons->addStretch();
    buttons->addWidget(m_continue);
    column->addSpacing(VelkoTokens::Space::s3);
    column->addLayout(buttons);
    column->addStretch();

    // Every refresh of the list emits allowedChanged, so Continue turns on or off as soon as a
    // permission is granted or revoked in the desktop's settings.
    connect(m_list, &PermissionsList::allowedChanged, m_continue, &QPushButton::setEnabled);
    // Both lambdas hold a reference to actions, so the OnboardingActions passed in must outlive
    // this widget.
    connect(skip, &QPushButton::clicked, this, [&actions] { actions.finish(); });
    connect(m_continue, &QPushButton::clicked, this, [&actions] { actions.finish(); });
}

void PermissionsStep::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // After a palette change, such as a switch between light and dark, m_colors sets again the
    // colour of each label registered with m_colors.set.
    if (event->type() == QEvent::PaletteChange)
        m_colors.apply();
}
