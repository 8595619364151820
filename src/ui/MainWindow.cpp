/*
 * Builds the main window as a stack of views: a busy view while the pipeline starts, a failure
 * view with its reason and two buttons, the pipeline page beside the tool panel, and onboarding,
 * with an import message bar under the stack. Callers switch views through the show methods, and
 * the page and onboarding views join the stack only when first shown. User input leaves the window
 * only as signals: the failure view's buttons, dropped local files and clicks on the import bar.
 * Closing either minimises the window or goes to the default handling, as setCloseMinimises last
 * chose.
 */
#include "ui/MainWindow.h"

#include "ui/PipelineWebView.h"
#include "ui/ToolPanel.h"
#include "ui/ToolPanelSplit.h"
#include "ui/VelkoTokens.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_stack(new QStackedWidget)
    , m_importBar(new QLabel)
{
    // Made here rather than in the initialiser list, as makeCrashed calls style(), connects to
    // this and sets m_reason.
    m_starting = makeStarting();
    m_crashed = makeCrashed();
    setWindowTitle(QStringLiteral("Velko AI"));
    setObjectName(QStringLiteral("main"));
    resize(defaultSize);
    setAcceptDrops(true);

    m_stack->addWidget(m_starting);
    m_stack->addWidget(m_crashed);

    m_importBar->setObjectName(QStringLiteral("importMessage"));
    m_importBar->setWordWrap(true);
    m_importBar->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_importBar->setContentsMargins(16, 10, 16, 10);
    m_importBar->setAutoFillBackground(true);
    m_importBar->setBackgroundRole(QPalette::AlternateBase);
    m_importBar->setToolTip(QStringLiteral("Click to dismiss"));
    // Clicks on the bar reach eventFilter, which reports them as importMessageDismissed; the bar
    // itself stays up until setImportMessage is given no message.
    m_importBar->installEventFilter(this);
    m_importBar->hide();

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_stack, 1);
    layout->addWidget(m_importBar);
    setCentralWidget(central);
    // The starting view, index 0 of the stack, shows until a caller picks another.
    showStarting();
}

QWidget *MainWindow::makeStarting()
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("starting"));
    view->setMinimumSize(900, 600);
    auto *column = new QVBoxLayout(view);
    column->setSpacing(12);
    column->addStretch();
    auto *busy = new QProgressBar;
    // A range of 0 to 0 turns the bar into a busy indicator with no progress value.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedWidth(180);
    column->addWidget(busy, 0, Qt::AlignHCenter);
    auto *label = new QLabel(QStringLiteral("Starting the pipeline…"));
    label->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(label, 0, Qt::AlignHCenter);
    column->addStretch();
    return view;
}

QWidget *MainWindow::makeCrashed()
{
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("crashed"));
    view->setMinimumSize(900, 600);
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(12);

    auto *title = new QHBoxLayout;
    auto *icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(24, 24));
    title->addWidget(icon);
    auto *heading = new QLabel(QStringLiteral("The pipeline is not running"));
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    heading->setFont(font);
    // paintHeading finds the label by this name to colour it.
    heading->setObjectName(QStringLiteral("heading"));
    title->addWidget(heading);
    title->addStretch();
    column->addLayout(title);

    m_reason = new QLabel;
    m_reason->setObjectName(QStringLiteral("reason"));
    m_reason->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_reason->setWordWrap(true);
    column->addWidget(m_reason);

    auto *buttons = new QHBoxLayout;
    auto *retry = new QPushButton(QStringLiteral("Try again"));
    retry->setObjectName(QStringLiteral("tryAgain"));
    auto *log = new QPushButton(QStringLiteral("Show log"));
    log->setObjectName(QStringLiteral("showLog"));
    connect(retry, &QPushButton::clicked, this, &MainWindow::tryAgainClicked);
    connect(log, &QPushButton::clicked, this, &MainWindow::showLogClicked);
    buttons->addWidget(retry);
    buttons->addWidget(log);
    buttons->addStretch();
    column->addLayout(buttons);
    column->addStretch();
    return view;
}

void MainWindow::showStarting()
{
    m_stack->setCurrentWidget(m_starting);
}

void MainWindow::showCrashed(const QString &reason)
{
    m_reason->setText(reason);
    // Recoloured on every showing, so the heading follows the light or dark palette then in use.
    paintHeading();
    m_stack->setCurrentWidget(m_crashed);
}

void MainWindow::showPage(int port, const QString &token)
{
    // The view and its split are made on the first call only; later calls reuse them and just
    // point the view at the new port and token.
    if (!m_web) {
        m_web = new PipelineWebView;
        // The tool panel opens beside the page.
        m_split = new ToolPanelSplit(m_web, ToolPanel::shared());
        m_stack->addWidget(m_split);
        Q_EMIT webViewCreated(m_web);
    }
    m_web->showPipeline(port, token);
    m_stack->setCurrentWidget(m_split);
}

void MainWindow::showOnboarding(QWidget *view)
{
    // A different view replaces the earlier one, which is deleted and so leaves the stack; the
    // same view passed again is only brought to the front.
    if (m_onboarding != view) {
        delete m_onboarding;
        m_onboarding = view;
        m_stack->addWidget(view);
    }
    m_stack->setCurrentWidget(view);
}

void MainWindow::setImportMessage(const std::optional<QString> &message)
{
    m_importBar->setText(message.value_or(QString()));
    // Only an absent message hides the bar; an empty string still shows it, empty.
    m_importBar->setVisible(message.has_value());
}

void MainWindow::paintHeading()
{
    auto *heading = m_crashed->findChild<QLabel *>(QStringLiteral("heading"));
    QPalette palette = heading->palette();
    palette.setColor(
        QPalette::WindowText,
        VelkoTokens::color(VelkoTokens::Color::err, VelkoTokens::isDark(this->palette())));
    heading->setPalette(palette);
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Keeps the error colour matched to a palette that changes while the window is open.
    if (event->type() == QEvent::PaletteChange)
        paintHeading();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // The close is refused and the window minimised, so it stays reachable without a tray.
    if (m_closeMinimises) {
        event->ignore();
        showMinimized();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    QList<QUrl> files;
    // Only local files pass: dropping a web link and a file sends just the file, and a drop of
    // links alone is accepted but sends nothing.
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile())
            files << url;
    event->acceptProposedAction();
    if (!files.isEmpty())
        Q_EMIT filesDropped(files);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_importBar && event->type() == QEvent::MouseButtonRelease) {
        Q_EMIT importMessageDismissed();
        // Consumed, so the label itself never handles the release.
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}
