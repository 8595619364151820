/*
 * Builds the sign-in screen: a headline, one button per identity provider, a waiting row with
 * Cancel while the browser flow runs, an error line, and a collapsible form for the user's own
 * model key. render() derives every text, enabled and visible state from m_busy (the provider
 * being signed in with), m_checking (a key check in progress) and m_error. For that reason each
 * change to those is followed by render(). signIn and checkKey are coroutines that shut each other
 * out, await the actions, and check a QPointer after each await and after m_done, because the
 * widget may be gone by then.
 */
#include "ui/SignInStep.h"

#include "ui/BrandMarks.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

// Makes a word-wrapped label at the given pixel size and registers its colour pair with m_colors,
// so changeEvent can recolour it.
QLabel *SignInStep::text(const QString &content, int pixelSize, const VelkoTokens::Pair &color)
{
    auto *label = new QLabel(content);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    m_colors.set(label, color);
    label->setWordWrap(true);
    return label;
}

SignInStep::SignInStep(const OnboardingActions &actions, std::function<void()> done,
                       QWidget *parent)
    : QWidget(parent)
    , m_actions(actions)
    , m_done(std::move(done))
    , m_buttons(new QVBoxLayout)
{
    setObjectName(QStringLiteral("signInStep"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addStretch();

    // The image row is added only when the application has a window icon.
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) {
        auto *image = new QLabel;
        image->setPixmap(icon.pixmap(72, 72));
        column->addWidget(image, 0, Qt::AlignHCenter);
    }
    auto *headline = text(QStringLiteral("Record a task once.\nGet a workflow that repeats it."),
                          28, VelkoTokens::Color::ink);
    QFont serif = headline->font();
    serif.setFamilies({QStringLiteral("serif")});
    serif.setStyleHint(QFont::Serif);
    headline->setFont(serif);
    headline->setAlignment(Qt::AlignHCenter);
    column->addWidget(headline);
    auto *lead = text(QStringLiteral("Sign in to start using Velko AI."), VelkoTokens::Text::md,
                      VelkoTokens::Color::dim);
    lead->setAlignment(Qt::AlignHCenter);
    column->addWidget(lead);

    // m_buttons was created in the initializer list. setProviders fills it and can rebuild the
    // provider buttons without touching the rest of the layout.
    auto *buttons = new QWidget;
    buttons->setFixedWidth(320);
    buttons->setLayout(m_buttons);
    m_buttons->setContentsMargins(0, 6, 0, 0);
    m_buttons->setSpacing(VelkoTokens::Space::s2);
    column->addWidget(buttons, 0, Qt::AlignHCenter);

    // While the browser is open: nothing tells when its tab was closed, so the user says so.
    m_waiting = new QWidget;
    m_waiting->setObjectName(QStringLiteral("waiting"));
    auto *waitLine = new QHBoxLayout(m_waiting);
    waitLine->setContentsMargins(0, 0, 0, 0);
    auto *wait = text(QStringLiteral("Finish signing in in your browser."), VelkoTokens::Text::sm,
                      VelkoTokens::Color::dim);
    wait->setWordWrap(false);
    waitLine->addWidget(wait);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] { m_actions.cancelSignIn(); });
    waitLine->addWidget(cancel);
    column->addWidget(m_waiting, 0, Qt::AlignHCenter);

    auto *shared = text(QStringLiteral("Only your name and email are shared with Velko AI."),
                        VelkoTokens::Text::xs, VelkoTokens::Color::dim);
    shared->setAlignment(Qt::AlignHCenter);
    column->addWidget(shared);

    // Empty at first. render() sets its text from m_error and hides it while m_error is empty.
    m_errorLabel = text(QString(), VelkoTokens::Text::sm, VelkoTokens::Color::warn);
    m_errorLabel->setObjectName(QStringLiteral("error"));
    m_errorLabel->setFixedWidth(420);
    m_errorLabel->setAlignment(Qt::AlignHCenter);
    m_errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_errorLabel, 0, Qt::AlignHCenter);

    // The built-in choice: the pipeline runs with the user's own model key, without an account.
    m_ownToggle = new QPushButton(QStringLiteral("Use a model key of your own instead"));
    m_ownToggle->setObjectName(QStringLiteral("ownKey"));
    m_ownToggle->setFlat(true);
    column->addWidget(m_ownToggle, 0, Qt::AlignHCenter);
    m_own = new QWidget;
    m_own->setObjectName(QStringLiteral("own"));
    m_own->setFixedWidth(420);
    auto *ownColumn = new QVBoxLayout(m_own);
    ownColumn->setContentsMargins(0, 0, 0, 0);
    auto *ownLine = new QHBoxLayout;
    m_ownProvider = new QComboBox;
    m_ownProvider->setObjectName(QStringLiteral("ownProvider"));
    // Each item's data is the provider id, which checkKey passes to useOwnKey. If the list is
    // empty, the combo has no current item and checkKey returns at once.
    for (const OnboardingActions::OwnProvider &own : m_actions.ownProviders())
        m_ownProvider->addItem(own.label, own.id);
    m_key = new QLineEdit;
    m_key->setObjectName(QStringLiteral("key"));
    m_key->setEchoMode(QLineEdit::Password);
    m_key->setPlaceholderText(QStringLiteral("API key"));
    m_check = new QPushButton(QStringLiteral("Check and Use"));
    m_check->setObjectName(QStringLiteral("check"));
    ownLine->addWidget(m_ownProvider);
    ownLine->addWidget(m_key, 1);
    ownLine->addWidget(m_check);
    ownColumn->addLayout(ownLine);
    m_checkDetail = text(QString(), VelkoTokens::Text::sm, VelkoTokens::Color::warn);
    m_checkDetail->setObjectName(QStringLiteral("checkDetail"));
    m_checkDetail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ownColumn->addWidget(m_checkDetail);
    m_own->hide();
    column->addWidget(m_own, 0, Qt::AlignHCenter);
    // Clicking toggles the form, and focus goes to the key field only when the form opens.
    connect(m_ownToggle, &QPushButton::clicked, this, [this] {
        m_own->setVisible(!m_own->isVisible());
        if (m_own->isVisible())
            m_key->setFocus();
    });
    connect(m_check, &QPushButton::clicked, this, [this] { checkKey(); });
    connect(m_key, &QLineEdit::returnPressed, this, [this] { checkKey(); });
    // Re-rendering on each keystroke keeps "Check and Use" disabled while the trimmed key is
    // empty.
    connect(m_key, &QLineEdit::textChanged, this, [this] { render(); });
    column->addStretch();

    // Builds buttons from the default list, a single "google" provider, so the screen works before
    // loadProviders answers.
    setProviders(m_providers);
}

void SignInStep::loadProviders()
{
    // The lambda is called at once, and its QPointer parameter is kept in the coroutine frame. If
    // the step is deleted while providers() is awaited, the result is dropped instead of used.
    [](QPointer<SignInStep> self) -> QCoro::Task<> {
        const QList<OnboardingActions::Provider> providers = co_await self->m_actions.providers();
        if (self)
            self->setProviders(providers);
    }(this);
}

void SignInStep::setProviders(const QList<OnboardingActions::Provider> &providers)
{
    // Old buttons are deleted before new ones are made. m_providerButtons and m_providers stay
    // index-aligned, which render() relies on when it reads m_providers[i].
    qDeleteAll(m_providerButtons);
    m_providerButtons.clear();
    m_providers = providers;
    for (const OnboardingActions::Provider &provider : providers) {
        auto *button = new QPushButton;
        button->setObjectName(provider.id);
        button->setMinimumHeight(40);
        QFont font = button->font();
        font.setPixelSize(VelkoTokens::Text::md);
        font.setWeight(QFont::Medium);
        button->setFont(font);
        // A provider with no brand mark gets a button with text only.
        if (const QPixmap mark = BrandMarks::provider(provider.id, 18, devicePixelRatioF());
            !mark.isNull()) {
            button->setIcon(QIcon(mark));
            button->setIconSize(QSize(18, 18));
        }
        // Each button captures its provider's id by value, so a later setProviders cannot change
        // what an existing button signs in with.
        connect(button, &QPushButton::clicked, this, [this, id = provider.id] { signIn(id); });
        m_buttons->addWidget(button);
        m_providerButtons << button;
    }
    render();
}

void SignInStep::render()
{
    // Example: with providers google and one other, and m_busy equal to "google", the first button
    // reads "Signing in…", the second reads "Continue with" plus its label, and both are disabled.
    for (qsizetype i = 0; i < m_providerButtons.size(); ++i) {
        const OnboardingActions::Provider &provider = m_providers[i];
        m_providerButtons[i]->setText(m_busy == provider.id
                                          ? QStringLiteral("Signing in…")
                                          : QStringLiteral("Continue with ") + provider.label);
        m_providerButtons[i]->setEnabled(!m_busy && !m_checking);
    }
    m_waiting->setVisible(m_busy.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
    // The own-key toggle stays usable during a key check and is locked only while a browser
    // sign-in runs.
    m_ownToggle->setEnabled(!m_busy);
    m_ownProvider->setEnabled(!m_busy && !m_checking);
    m_key->setEnabled(!m_busy && !m_checking);
    // Check needs no sign-in, no check in progress, and a key that is not blank after trimming.
    m_check->setEnabled(!m_busy && !m_checking && !m_key->text().trimmed().isEmpty());
    m_check->setText(m_checking ? QStringLiteral("Checking…") : QStringLiteral("Check and Use"));
    // The detail line shows only when checkKey left a message in it.
    m_checkDetail->setVisible(!m_checkDetail->text().isEmpty());
}

QCoro::Task<> SignInStep::signIn(QString provider)
{
    // Only one sign-in or key check runs at a time; a request made during either returns at once.
    if (m_busy || m_checking)
        co_return;
    // Setting m_busy before render makes the clicked button read "Signing in…" and shows the
    // waiting row.
    m_busy = provider;
    m_error.reset();
    render();
    QPointer<SignInStep> self(this);
    const OnboardingActions::Outcome outcome = co_await m_actions.signIn(provider);
    // The step may have been deleted while the sign-in was awaited; touching members then would
    // use a destroyed object.
    if (!self)
        co_return;
    // A cancelled sign-in is the user's own choice: nothing to tell.
    if (outcome.kind == OnboardingActions::Outcome::Failed)
        m_error = outcome.message;
    // m_done may destroy this widget, hence the second check before m_busy and render are touched.
    if (outcome.kind == OnboardingActions::Outcome::Done)
        m_done();
    if (!self)
        co_return;
    // The busy state is cleared whatever the outcome, so the buttons come back after a failure or
    // cancel.
    m_busy.reset();
    render();
}

QCoro::Task<> SignInStep::checkKey()
{
    // Whitespace-only input counts as empty.
    const QString key = m_key->text().trimmed();
    if (m_busy || m_checking || key.isEmpty() || m_ownProvider->currentIndex() < 0)
        co_return;
    m_checking = true;
    m_checkDetail->clear();
    render();
    QPointer<SignInStep> self(this);
    const OnboardingActions::Outcome outcome =
        co_await m_actions.useOwnKey(m_ownProvider->currentData().toString(), key);
    if (!self)
        co_return;
    if (outcome.kind == OnboardingActions::Outcome::Done)
        m_done();
    if (!self)
        co_return;
    m_checking = false;
    // Done clears the detail. Any other outcome puts its message under the form, where render()
    // makes it visible.
    m_checkDetail->setText(outcome.kind == OnboardingActions::Outcome::Done ? QString()
                                                                            : outcome.message);
    render();
}

void SignInStep::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Recolours every label registered through text() or m_colors.set.
    if (event->type() == QEvent::PaletteChange)
        m_colors.apply();
}
