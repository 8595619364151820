#pragma once

#include "core/AccountSignIn.h"
#include "core/Keychain.h"
#include "support/DevAccountService.h"
#include "support/FakeBrowser.h"

#include <QDesktopServices>
#include <QSettings>

#include <memory>

// The development account service and a browser that opens the sign-in pages it is sent to, for
// the tests of the account flows: started for a test case, made fresh before each test.
class AccountServiceFixture
{
public:
    FakeBrowser browser;
    std::unique_ptr<DevAccountService> service;

    bool start()
    {
        service = std::make_unique<DevAccountService>();
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "openUrl");
        return service->isRunning();
    }

    void stop()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        service.reset();
    }

    // No account, no stored key, a browser that follows again.
    void reset()
    {
        service->reset();
        browser.follow = true;
        browser.opened.clear();
        Keychain::remove(AccountSignIn::keyAccount.toString());
    }

    // reset(), and settings that hold only the service's address.
    void resetWithSettings()
    {
        reset();
        QSettings settings;
        settings.clear();
        settings.setValue(QStringLiteral("serverURL"), service->url());
    }
};
