#include "ui/PipelinePage.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineView>

PipelinePage::PipelinePage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
    , m_chooser([](QWidget *window, bool multiple) {
        if (multiple)
            return QFileDialog::getOpenFileNames(window);
        const QString file = QFileDialog::getOpenFileName(window);
        // A cancelled single-file dialog gives an empty string. It is mapped to an empty list, not
        // to a list holding one empty name.
        return file.isEmpty() ? QStringList() : QStringList {file};
    })
    , m_opener([](const QUrl &url) { QDesktopServices::openUrl(url); })
{
    // A link with a target or window.open() asks for a new window: the address goes to the
    // browser and no window is made here.
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest &request) {
                // Invalid requested addresses are dropped without opening anything.
                if (request.requestedUrl().isValid())
                    m_opener(request.requestedUrl());
            });
}

bool PipelinePage::staysInView(const QUrl &url)
{
    if (!url.isValid() || url.isEmpty())
        return false;
    if (url.host() == QLatin1String("127.0.0.1"))
        return true;
    const QString scheme = url.scheme();
    return scheme == QLatin1String("about") || scheme == QLatin1String("blob") ||
        scheme == QLatin1String("data");
}

bool PipelinePage::acceptNavigationRequest(const QUrl &url, NavigationType, bool)
{
    if (staysInView(url))
        return true;
    // A refused address that is empty or invalid is neither loaded nor opened.
    if (url.isValid() && !url.isEmpty())
        m_opener(url);
    return false;
}

QWebEnginePage *PipelinePage::createWindow(WebWindowType)
{
    // No page is ever created for a new window.
    return nullptr;
}

QStringList PipelinePage::chooseFiles(FileSelectionMode mode, const QStringList &,
                                      const QStringList &)
{
    return m_chooser(QWebEngineView::forPage(this), mode == FileSelectOpenMultiple);
}
