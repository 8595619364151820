#pragma once

#include <QStringList>
#include <QWebEnginePage>

#include <functional>

// The page object of a pipeline page: links to other sites leave for the user's browser, new
// windows are never opened here, and a file input asks with the desktop's file chooser.
class PipelinePage : public QWebEnginePage
{
    Q_OBJECT

public:
    // Asks the user for files; an empty list when cancelled.
    using FileChooser = std::function<QStringList(QWidget *parent, bool multiple)>;
    // Hands an address to the user's browser.
    using Opener = std::function<void(const QUrl &url)>;

    explicit PipelinePage(QWebEngineProfile *profile, QObject *parent = nullptr);

    // Whether a navigation to `url` stays in the view; otherwise it goes to the browser.
    static bool staysInView(const QUrl &url);

    void setFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }
    void setOpener(Opener opener) { m_opener = std::move(opener); }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                            const QStringList &acceptedMimeTypes) override;

private:
    FileChooser m_chooser;
    Opener m_opener;
};
