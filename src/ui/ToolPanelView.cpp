/*
 * Renders a ToolPanel as one widget: a header, a QStackedWidget with one page per stage kind, and
 * a footer, all built once in the constructor. follow is the single refresh path: it runs on the
 * panel's changed signal and on palette changes, re-derives every text, icon and visibility from
 * the panel through ToolPanelTexts, and picks the body page for the current stage. The panel's web
 * views are moved into the page's frame or the Own page when their stage comes up, and detached
 * again in the destructor. restyle rebuilds the style sheet only when the desktop's scheme flips
 * between light and dark.
 */
#include "ui/ToolPanelView.h"

#include "ui/BrandMarks.h"
#include "ui/ClosingBar.h"
#include "ui/PipelineWebView.h"
#include "ui/ToolPanel.h"
#include "ui/ToolPanelTexts.h"
#include "ui/VelkoTokens.h"

#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace {

using namespace VelkoTokens;

// Alpha is written as a 0–1 fraction, so black at half opacity becomes "rgba(0, 0, 0, 0.5)", the
// form the style sheet's rules take.
QString css(const QColor &color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF());
}

// The object name is what the style sheet's #name selectors match, so a label's colour comes from
// the sheet, not from here.
QLabel *label(const QString &name, int size, int weight = QFont::Normal)
{
    auto *label = new QLabel;
    label->setObjectName(name);
    QFont font = label->font();
    font.setPixelSize(size);
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    return label;
}

// Card text: wraps and is centred within the card's column.
QLabel *wrapped(const QString &name, int size, int weight = QFont::Normal)
{
    QLabel *made = label(name, size, weight);
    made->setWordWrap(true);
    made->setAlignment(Qt::AlignHCenter);
    return made;
}

// The desktop's scheme: the panel's own palette follows its style sheet instead.
bool schemeIsDark()
{
    return isDark(QGuiApplication::palette());
}

} // namespace

ToolPanelView::ToolPanelView(ToolPanel &panel, QWidget *parent)
    : QWidget(parent)
    , m_panel(panel)
{
    setObjectName(QStringLiteral("toolPanel"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeHeader());
    auto *divider = new QFrame;
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFixedHeight(1);
    column->addWidget(divider);

    // The pages can be added in any order, because follow selects them by pointer with
    // setCurrentWidget.
    m_body = new QStackedWidget;
    m_page = makePage();
    m_google = makeGoogle();
    m_away = makeAway();
    m_done = makeDone();
    // The Own page starts empty; follow moves the panel's pipeline web view into its margin-less
    // layout.
    m_own = new QWidget;
    m_own->setObjectName(QStringLiteral("ownStage"));
    auto *ownLayout = new QVBoxLayout(m_own);
    ownLayout->setContentsMargins(0, 0, 0, 0);
    m_failed = makeFailed();
    for (QWidget *stage : {m_page, m_google, m_away, m_done, m_own, m_failed})
        m_body->addWidget(stage);
    // Stretch 1 gives the body all spare height; the header and footer keep their own sizes.
    column->addWidget(m_body, 1);
    column->addWidget(makeFooter());

    connect(&panel, &ToolPanel::changed, this, &ToolPanelView::follow);
    // This first restyle applies the sheet, so the restyle inside follow returns early because
    // m_styledDark already matches.
    restyle();
    // The view shows the panel's current stage at once instead of waiting for the first changed
    // signal.
    follow();
}

ToolPanelView::~ToolPanelView()
{
    // The web views belong to the panel, which outlives this view.
    if (QWebEngineView *web = m_panel.webIfMade(); web && web->parentWidget())
        web->setParent(nullptr);
    // Child widgets are deleted with their parent, so each web view with a parent widget is
    // unparented before the base destructor deletes this view's children; a view never placed here
    // has no parent and is left alone.
    if (PipelineWebView *own = m_panel.own(); own && own->parentWidget())
        own->setParent(nullptr);
}

QWidget *ToolPanelView::makeHeader()
{
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    header->setFixedHeight(56);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(Space::s4, 0, Space::s4, 0);
    row->setSpacing(10);
    m_icon = new QLabel;
    m_icon->setObjectName(QStringLiteral("icon"));
    m_icon->setFixedSize(18, 18);
    row->addWidget(m_icon);
    m_title = label(QStringLiteral("title"), Text::md, QFont::DemiBold);
    // Plain text, so characters in a vendor name or heading are never read as markup.
    m_title->setTextFormat(Qt::PlainText);
    // An ignored horizontal hint lets a long title be cut off instead of widening the header.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_title, 1);
    m_close = new QToolButton;
    m_close->setObjectName(QStringLiteral("close"));
    m_close->setAutoRaise(true);
    m_close->setFixedSize(24, 24);
    m_close->setIconSize(QSize(12, 12));
    m_close->setToolTip(QStringLiteral("Close"));
    m_close->setAccessibleName(QStringLiteral("Close"));
    // Closing goes through the panel, which then decides what the view shows or whether it goes
    // away.
    connect(m_close, &QToolButton::clicked, this, [this] { m_panel.close(false); });
    row->addWidget(m_close);
    return header;
}

QWidget *ToolPanelView::makePage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("pageStage"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    auto *bar = new QWidget;
    bar->setObjectName(QStringLiteral("addressBar"));
    // A plain QWidget paints the background and border from the #addressBar rule only with this
    // attribute set.
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setFixedHeight(32);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(Space::s3, 0, Space::s3 - 4, 0);
    row->setSpacing(6);
    m_lock = new QLabel;
    m_lock->setObjectName(QStringLiteral("lock"));
    m_lock->setFixedSize(12, 12);
    row->addWidget(m_lock);
    m_address = label(QStringLiteral("address"), Text::xs);
    // Rich text, because ToolPanelTexts::address returns HTML with a bold host and coloured spans.
    m_address->setTextFormat(Qt::RichText);
    m_address->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_address, 1);
    auto *browser = new QToolButton;
    browser->setObjectName(QStringLiteral("openInBrowser"));
    browser->setAutoRaise(true);
    browser->setText(QStringLiteral("Open in browser ↗"));
    browser->setToolTip(QStringLiteral("Sign in in your browser instead"));
    QFont font = browser->font();
    font.setPixelSize(Text::xs);
    browser->setFont(font);
    connect(browser, &QToolButton::clicked, this, [this] { m_panel.useSystemWindow(); });
    row->addWidget(browser);
    column->addWidget(bar);

    m_webFrame = new QFrame;
    m_webFrame->setObjectName(QStringLiteral("webFrame"));
    auto *frameLayout = new QVBoxLayout(m_webFrame);
    // The 1-pixel margin keeps the web view inside the frame's 1px style-sheet border.
    frameLayout->setContentsMargins(1, 1, 1, 1);
    column->addWidget(m_webFrame, 1);
    return page;
}

// Returns the inner column, which already begins with a stretch; each caller ends it with another
// stretch so the content sits vertically centred.
QVBoxLayout *ToolPanelView::card(QWidget *host)
{
    auto *outer = new QHBoxLayout(host);
    outer->setContentsMargins(Space::s5, Space::s5, Space::s5, Space::s5);
    auto *inner = new QWidget;
    inner->setMaximumWidth(340);
    auto *column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Space::s3);
    column->addStretch();
    outer->addWidget(inner);
    return column;
}

QPushButton *ToolPanelView::button(const QString &text, bool primary, const QString &name)
{
    auto *made = new QPushButton(text);
    made->setObjectName(name);
    // The dynamic role property is what the sheet's QPushButton[role=...] rules match, choosing
    // the filled or outlined look.
    made->setProperty("role", primary ? QStringLiteral("primary") : QStringLiteral("secondary"));
    made->setCursor(Qt::PointingHandCursor);
    // A height of 36 with the sheet's 18px border radius makes the button a pill.
    made->setFixedHeight(36);
    QFont font = made->font();
    font.setPixelSize(Text::sm);
    font.setWeight(QFont::Medium);
    made->setFont(font);
    return made;
}

QLabel *ToolPanelView::circle(const QString &name)
{
    auto *made = new QLabel;
    made->setObjectName(name);
    // 54 by 54 with the sheet's 27px border radius draws the mark as a filled circle.
    made->setFixedSize(54, 54);
    made->setAlignment(Qt::AlignCenter);
    return made;
}

QWidget *ToolPanelView::makeGoogle()
{
    auto *stage = new QWidget;
    stage->setObjectName(QStringLiteral("googleStage"));
    QVBoxLayout *column = card(stage);
    m_googleMark = new QLabel;
    m_googleMark->setFixedSize(40, 40);
    m_googleMark->setPixmap(
        BrandMarks::provider(QStringLiteral("google"), 40, devicePixelRatioF()));
    column->addWidget(m_googleMark, 0, Qt::AlignHCenter);
    auto *heading = wrapped(QStringLiteral("googleHeading"), Text::lg, QFont::DemiBold);
    heading->setText(QStringLiteral("Google signs in in its own window"));
    column->addWidget(heading);
    m_googleText = wrapped(QStringLiteral("googleText"), Text::sm);
    column->addWidget(m_googleText);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(Space::s2);
    buttons->addStretch();
    QPushButton *proceed = button(QStringLiteral("Continue"), true, QStringLiteral("continue"));
    QPushButton *cancel = button(QStringLiteral("Cancel"), false, QStringLiteral("cancel"));
    connect(proceed, &QPushButton::clicked, this, [this] { m_panel.useSystemWindow(); });
    connect(cancel, &QPushButton::clicked, this, [this] { m_panel.close(false); });
    // Added between two stretches, Cancel sits left of the primary Continue and the pair is
    // centred.
    buttons->addWidget(cancel);
    buttons->addWidget(proceed);
    buttons->addStretch();
    column->addSpacing(Space::s1);
    column->addLayout(buttons);
    column->addStretch();
    return stage;
}

QWidget *ToolPanelView::makeAway()
{
    auto *stage = new QWidget;
    stage->setObjectName(QStringLiteral("awayStage"));
    QVBoxLayout *column = card(stage);
    auto *busy = new QProgressBar;
    // A 0..0 range makes QProgressBar show a busy animation instead of a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(120, 4);
    column->addWidget(busy, 0, Qt::AlignHCenter);
    auto *note = wrapped(QStringLiteral("awayText"), Text::sm);
    note->setText(QStringLiteral("Finish signing in in the browser window that opened."));
    column->addWidget(note);
    QPushButton *cancel = button(QStringLiteral("Cancel"), false, QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] { m_panel.close(false); });
    column->addWidget(cancel, 0, Qt::AlignHCenter);
    column->addStretch();
    return stage;
}

QWidget *ToolPanelView::makeDone()
{
    auto *stage = new QWidget;
    stage->setObjectName(QStringLiteral("doneStage"));
    QVBoxLayout *column = card(stage);
    m_doneMark = circle(QStringLiteral("doneMark"));
    column->addWidget(m_doneMark, 0, Qt::AlignHCenter);
    m_connected = wrapped(QStringLiteral("connected"), Text::lg, QFont::DemiBold);
    column->addWidget(m_connected);
    m_doneCovers = wrapped(QStringLiteral("doneCovers"), Text::sm);
    column->addWidget(m_doneCovers);
    // follow resets the closing bar each time the view enters the Done page.
    m_closingBar = new ClosingBar;
    column->addSpacing(Space::s1);
    column->addWidget(m_closingBar, 0, Qt::AlignHCenter);
    auto *closing = wrapped(QStringLiteral("closing"), Text::sm);
    closing->setText(QStringLiteral("Closing…"));
    column->addWidget(closing);
    column->addStretch();
    return stage;
}

QWidget *ToolPanelView::makeFailed()
{
    auto *stage = new QWidget;
    stage->setObjectName(QStringLiteral("failedStage"));
    QVBoxLayout *column = card(stage);
    m_failedMark = circle(QStringLiteral("failedMark"));
    column->addWidget(m_failedMark, 0, Qt::AlignHCenter);
    auto *heading = wrapped(QStringLiteral("failedHeading"), Text::lg, QFont::DemiBold);
    heading->setText(QStringLiteral("The sign-in didn't finish"));
    column->addWidget(heading);
    m_reason = wrapped(QStringLiteral("reason"), Text::sm);
    // Plain text, so the failure reason from the stage is shown as it stands, never as markup.
    m_reason->setTextFormat(Qt::PlainText);
    // Selectable so the user can copy the reason.
    m_reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_reason);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(Space::s2);
    buttons->addStretch();
    QPushButton *browser =
        button(QStringLiteral("Use my browser instead"), true, QStringLiteral("useBrowser"));
    QPushButton *close = button(QStringLiteral("Close"), false, QStringLiteral("closeFailed"));
    connect(browser, &QPushButton::clicked, this, [this] { m_panel.useSystemWindow(); });
    connect(close, &QPushButton::clicked, this, [this] { m_panel.close(false); });
    buttons->addWidget(close);
    buttons->addWidget(browser);
    buttons->addStretch();
    column->addSpacing(Space::s1);
    column->addLayout(buttons);
    column->addStretch();
    return stage;
}

QWidget *ToolPanelView::makeFooter()
{
    m_footer = new QWidget;
    m_footer->setObjectName(QStringLiteral("footer"));
    auto *row = new QHBoxLayout(m_footer);
    row->setContentsMargins(Space::s4, Space::s3, Space::s4, Space::s3);
    row->setSpacing(6);
    m_shield = new QLabel;
    m_shield->setFixedSize(11, 11);
    // Top alignment keeps the shield beside the first line when the text wraps.
    row->addWidget(m_shield, 0, Qt::AlignTop);
    m_footerText = label(QStringLiteral("footerText"), Text::xs);
    m_footerText->setWordWrap(true);
    m_footerText->setTextFormat(Qt::PlainText);
    row->addWidget(m_footerText, 1);
    m_footerBrowser = new QPushButton(QStringLiteral("Use my browser instead"));
    m_footerBrowser->setObjectName(QStringLiteral("footerBrowser"));
    m_footerBrowser->setFlat(true);
    m_footerBrowser->setCursor(Qt::PointingHandCursor);
    QFont font = m_footerBrowser->font();
    font.setPixelSize(Text::xs);
    m_footerBrowser->setFont(font);
    // follow shows this button only on the Page stage.
    connect(m_footerBrowser, &QPushButton::clicked, this, [this] { m_panel.useSystemWindow(); });
    row->addWidget(m_footerBrowser, 0, Qt::AlignTop);
    return m_footer;
}

void ToolPanelView::follow()
{
    // The sheet is brought to the current scheme first, so it matches the colours the pixmaps
    // below are tinted with.
    restyle();
    const bool dark = schemeIsDark();
    const qreal ratio = devicePixelRatioF();
    const ToolPanel::Stage &stage = m_panel.stage();

    // Header icon precedence: the Google mark when the sign-in concerns Google, else the tool's
    // own icon, else a key symbol.
    QPixmap icon;
    if (ToolPanelTexts::aboutGoogle(m_panel))
        icon = BrandMarks::provider(QStringLiteral("google"), 18, ratio);
    else if (!m_panel.icon().isNull())
        icon = QPixmap::fromImage(m_panel.icon().scaled(QSize(18, 18) * ratio, Qt::KeepAspectRatio,
                                                        Qt::SmoothTransformation));
    else
        icon = BrandMarks::symbol(QStringLiteral("key"), 18, color(Color::dim, dark), ratio);
    // With the ratio set, a 36-pixel pixmap at ratio 2 draws in 18 logical pixels, sharp on
    // high-density screens.
    icon.setDevicePixelRatio(ratio);
    m_icon->setPixmap(icon);
    m_title->setText(ToolPanelTexts::title(m_panel));
    m_close->setIcon(
        BrandMarks::symbol(QStringLiteral("close"), 12, color(Color::dim, dark), ratio));

    switch (stage.kind) {
    case ToolPanel::Stage::Page:
        // The tools' web view is made only once a sign-in needs it.
        if (QWebEngineView *web = m_panel.isOpen() ? m_panel.web() : m_panel.webIfMade();
            web && web->parentWidget() != m_webFrame)
            m_webFrame->layout()->addWidget(web);
        m_body->setCurrentWidget(m_page);
        break;
    case ToolPanel::Stage::Google:
        m_body->setCurrentWidget(m_google);
        break;
    case ToolPanel::Stage::Away:
        m_body->setCurrentWidget(m_away);
        break;
    case ToolPanel::Stage::Done:
        // The bar is reset only on entering Done, so further changed signals while Done is showing
        // don't restart it.
        if (m_body->currentWidget() != m_done)
            m_closingBar->reset();
        m_body->setCurrentWidget(m_done);
        break;
    case ToolPanel::Stage::Own:
        // As with the web view, the pipeline view is reparented only when it isn't already in the
        // Own page.
        if (PipelineWebView *own = m_panel.own(); own && own->parentWidget() != m_own)
            m_own->layout()->addWidget(own);
        m_body->setCurrentWidget(m_own);
        break;
    case ToolPanel::Stage::Failed:
        m_body->setCurrentWidget(m_failed);
        break;
    }

    // The lock, the address and the labels below are refreshed on every call, whichever page is
    // showing.
    const bool secure = m_panel.secure();
    m_lock->setPixmap(
        BrandMarks::symbol(secure ? QStringLiteral("lock") : QStringLiteral("lock-open"), 12,
                           color(secure ? Color::ok : Color::warn, dark), ratio));
    m_lock->setToolTip(secure ? QStringLiteral("Secure page")
                              : QStringLiteral("Parts of this page are not secure"));
    m_address->setText(
        ToolPanelTexts::address(m_panel, color(Color::dim, dark), color(Color::faint, dark)));
    m_googleText->setText(ToolPanelTexts::googleText(m_panel));
    m_connected->setText(QStringLiteral("Connected to %1").arg(m_panel.vendor()));
    m_doneCovers->setText(QStringLiteral("Velko can act for you in %1.")
                              .arg(ToolPanelTexts::joined(m_panel.covers())));
    // Hidden when there are no covers, so "act for you in ." never appears.
    m_doneCovers->setVisible(!m_panel.covers().isEmpty());
    m_doneMark->setPixmap(
        BrandMarks::symbol(QStringLiteral("check"), 22, color(Color::ok, dark), ratio));
    m_failedMark->setPixmap(
        BrandMarks::symbol(QStringLiteral("exclamation"), 22, color(Color::err, dark), ratio));
    m_reason->setText(stage.reason);

    const QString footer = ToolPanelTexts::footer(m_panel);
    // An empty footer text hides the whole footer row, including the shield.
    m_footer->setVisible(!footer.isEmpty());
    m_footerText->setText(footer);
    m_shield->setVisible(!footer.isEmpty());
    m_shield->setPixmap(
        BrandMarks::symbol(QStringLiteral("shield"), 11, color(Color::dim, dark), ratio));
    // The footer's browser button appears only beside the tool's page.
    m_footerBrowser->setVisible(stage.kind == ToolPanel::Stage::Page);
}

void ToolPanelView::restyle()
{
    // A style sheet changes palettes itself: only a change of scheme is restyled.
    const bool dark = schemeIsDark();
    // An empty optional never equals a bool, so the first call always builds the sheet.
    if (m_styledDark == dark)
        return;
    m_styledDark = dark;
    const auto c = [dark](const Pair &pair) {
        return css(color(pair, dark));
    };
    // The pressed colours are the normal primary and raised colours at 80% opacity.
    const QColor pressed = color(Color::primary, dark);
    QColor primaryPressed = pressed;
    primaryPressed.setAlphaF(0.8f);
    QColor raisedPressed = color(Color::raised, dark);
    raisedPressed.setAlphaF(0.8f);
    // QString::arg with nine strings fills %1 to %9; the second arg call then fills the remaining
    // %10 to %13.
    setStyleSheet(
        QStringLiteral(
            "#toolPanel { background: %1; }"
            "#toolPanel QLabel { color: %2; background: transparent; }"
            "#toolPanel #divider { background: %3; border: none; }"
            "#toolPanel #footer { border-top: 1px solid %3; }"
            "#toolPanel #addressBar { background: %4; border: 1px solid %3; border-radius: 16px; }"
            "#toolPanel #webFrame { border: 1px solid %3; border-radius: 10px; background: %1; }"
            "#toolPanel #googleText, #toolPanel #awayText, #toolPanel #doneCovers,"
            " #toolPanel #reason, #toolPanel #footerText { color: %5; }"
            "#toolPanel #closing { color: %5; }"
            "#toolPanel QPushButton[role=\"primary\"] { background: %6; color: %7; border: none;"
            " border-radius: 18px; padding: 0 18px; }"
            "#toolPanel QPushButton[role=\"primary\"]:pressed { background: %8; }"
            "#toolPanel QPushButton[role=\"secondary\"] { background: %9; color: %2;"
            " border: 1px solid %10; border-radius: 18px; padding: 0 16px; }"
            "#toolPanel QPushButton[role=\"secondary\"]:pressed { background: %11; }"
            "#toolPanel #footerBrowser, #toolPanel #openInBrowser { color: %5; border: none;"
            " background: transparent; padding: 2px 4px; }"
            "#toolPanel #footerBrowser:hover, #toolPanel #openInBrowser:hover { color: %2; }"
            "#toolPanel #doneMark { background: %12; border-radius: 27px; }"
            "#toolPanel #failedMark { background: %13; border-radius: 27px; }")
            .arg(c(Color::bg), c(Color::ink), c(Color::line), c(Color::surface), c(Color::dim),
                 c(Color::primary), c(Color::onPrimary), css(primaryPressed), c(Color::raised))
            .arg(c(Color::lineStrong), css(raisedPressed), c(Color::okSoft), c(Color::errSoft)));
}

void ToolPanelView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A palette change on this widget re-renders everything, since the icons are tinted for the
    // scheme.
    if (event->type() == QEvent::PaletteChange) {
        follow();
    }
}

bool ToolPanelView::event(QEvent *event)
{
    // Its style sheet keeps the panel's own palette, so the desktop's change of scheme arrives
    // only as the application's.
    if (event->type() == QEvent::ApplicationPaletteChange)
        follow();
    return QWidget::event(event);
}

void ToolPanelView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // A QWidget subclass does not paint its style-sheet background by itself, so the background
    // colour is filled here, read afresh from the desktop's scheme.
    painter.fillRect(rect(), color(Color::bg, schemeIsDark()));
}
