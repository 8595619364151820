// Sign-in the way the user does it: the start page opens in the default browser (here a script
// named by BROWSER that loads the page and follows its redirect), the desktop runs the handler of
// vuvuvuv: links, a second instance hands the link to the running one, and the running one
// finishes the sign-in.
#include "app/DesktopEntry.h"
#include "app/SingleInstance.h"
#include "core/AccountSignIn.h"
#include "core/Keychain.h"
#include "support/DevAccountService.h"
#include "support/TestPaths.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

// Shares one dev account service and one claimed first instance across both tests; initTestCase
// must run before them, as both rely on the handler entries it registers and on the listening
// socket.
class TestBrowserSignIn : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevAccountService> service;
    // The running instance that later launches hand their arguments to; it holds the socket from
    // initTestCase until cleanupTestCase resets it.
    std::unique_ptr<SingleInstance> first;

    // What the desktop runs for a vuvuvuv: link or a file opened with Velko AI.
    static QString laterInstance() { return QCoreApplication::applicationDirPath() + "/velko"; }

    // Turns a thrown Failure into its description so the test compares one string: an empty result
    // means signIn finished without throwing.
    static QCoro::Task<QString> signIn(AccountSignIn &signer, QString server)
    {
        try {
            co_await signer.signIn(server, QStringLiteral("dev"));
        } catch (const AccountSignIn::Failure &failure) {
            co_return failure.description();
        }
        co_return QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Velko AI"));
        QCoreApplication::setApplicationName(QStringLiteral("Velko AI"));
        service = std::make_unique<DevAccountService>();
        QVERIFY(service->isRunning());
        const QString fakeBrowser =
            TestPaths::source(QStringLiteral("tests/account/fixtures/fake-browser"));
        // Set before any browser is launched: the script named here loads the start page and
        // follows its redirect to the callback link.
        qputenv("BROWSER", QFile::encodeName(fakeBrowser));

        QFile source(TestPaths::source(QStringLiteral("resources/velko-ai.desktop")));
        QVERIFY(source.open(QIODevice::ReadOnly));
        // The shipped entry with its Exec pointed at the built executable, so the desktop starts
        // this build's later instance for callback links.
        const QString entry =
            DesktopEntry::withExecutable(QString::fromUtf8(source.readAll()), laterInstance());
        QVERIFY(QDir().mkpath(QFileInfo(DesktopEntry::userEntryPath()).path()));
        QFile target(DesktopEntry::userEntryPath());
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write(entry.toUtf8());
        target.close();
        // Makes the written entry the scheme's default handler; a nonzero exit stops setup before
        // any test runs.
        QCOMPARE(QProcess::execute(QStringLiteral("xdg-mime"),
                                   {"default", "velko-ai.desktop", "x-scheme-handler/vuvuvuv"}),
                 0);

        // The desktop prefers an installed browser's entry to BROWSER: the stand-in gets one too.
        QFile browser(QFileInfo(DesktopEntry::userEntryPath()).path() +
                      "/velko-test-browser.desktop");
        QVERIFY(browser.open(QIODevice::WriteOnly));
        browser.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                      QFile::encodeName(fakeBrowser) +
                      " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        browser.close();
        QCOMPARE(QProcess::execute(QStringLiteral("xdg-mime"),
                                   {"default", "velko-test-browser.desktop",
                                    "x-scheme-handler/http", "x-scheme-handler/https"}),
                 0);

        // Claimed after both handlers are registered, so that a callback link run through the
        // later instance reaches this listening instance.
        first = std::make_unique<SingleInstance>();
        QVERIFY(first->claim({}));
        QVERIFY(first->isListening());
    }
    void cleanupTestCase()
    {
        // Releases the socket and stops the service after the last test.
        first.reset();
        service.reset();
    }

    void signInThroughTheBrowser()
    {
        // Starts with no stored key, so the key checked afterwards can only come from this
        // sign-in.
        Keychain::remove(AccountSignIn::keyAccount.toString());
        AccountSignIn signer;
        // A broken chain fails here instead of waiting the full ten minutes.
        signer.session()->setTimeLimit(std::chrono::seconds(30));
        // waitFor drives the event loop through the whole chain: browser, redirect, desktop
        // handler, hand-off to first, callback. The 30-second limit set above bounds it.
        const QString failure = QCoro::waitFor(signIn(signer, service->url()));
        QCOMPARE(failure, QString());

        const std::optional<QString> key = Keychain::get(AccountSignIn::keyAccount.toString());
        QVERIFY(key && key->startsWith(QLatin1StringView("vlk_")));
        // The key's id is kept in settings next to the keychain secret so that signOut can name it
        // in the revoke request.
        QCOMPARE(QSettings().value(AccountSignIn::keyIdSetting).toString(), QString("key_1"));
        const auto account = QCoro::waitFor(AccountSignIn::account(service->url()));
        QVERIFY(account);
        QCOMPARE(account->value("email").toString(), QString("dev@velko.test"));

        // Sign-out is checked through the service's last recorded request: it must revoke with the
        // stored key as bearer and its id in the body, then erase both the keychain entry and the
        // setting.
        QCoro::waitFor(AccountSignIn::signOut(service->url()));
        const QJsonObject revoke = service->requests().last().toObject();
        QCOMPARE(revoke["path"].toString(), QString("/v1/me/keys/revoke"));
        QCOMPARE(revoke["body"].toString(), QString(R"({"id":"key_1"})"));
        QCOMPARE(revoke["headers"]["authorization"].toString(), "Bearer " + *key);
        QVERIFY(!Keychain::get(AccountSignIn::keyAccount.toString()));
        QVERIFY(!QSettings().contains(AccountSignIn::keyIdSetting));
    }

    void laterInstanceHandsAFileOver()
    {
        QTemporaryDir dir;
        QFile flow(dir.filePath(QStringLiteral("flow.json")));
        QVERIFY(flow.open(QIODevice::WriteOnly));
        flow.write("{}");
        flow.close();
        // The spy is made before the process starts so that the emitted signal cannot be missed.
        QSignalSpy opened(first.get(), &SingleInstance::filesOpened);
        QProcess later;
        // The argument is relative to this folder, so the received URL shows that it was resolved
        // against the later instance's working directory, not the test's.
        later.setWorkingDirectory(dir.path());
        later.start(laterInstance(), {QStringLiteral("flow.json")});
        QVERIFY(later.waitForStarted(5000));
        // The later instance exits on its own after handing off, within 15 seconds, with exit code
        // 0.
        QTRY_COMPARE_WITH_TIMEOUT(later.state(), QProcess::NotRunning, 15000);
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.exitCode(), 0);
        // QTRY because the signal can come after the process has exited, once this event loop
        // reads the socket.
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened[0][0].value<QList<QUrl>>(), {QUrl::fromLocalFile(flow.fileName())});
    }
};

QTEST_MAIN(TestBrowserSignIn)
#include "tst_browsersignin.moc"
