#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Velko AI's command line, read before any application object exists: asking for help, the
// version or the paths then works without a display, and a mistyped option is refused before a
// window opens. One table of options makes the parser, the help text and the manual page.
//
// Qt's own options (-platform NAME, -style NAME, -session ID, ...) are accepted and left to Qt;
// everything after --webEngineArgs belongs to the web engine and is not read here.
class CommandLine
{
public:
    enum class Action {
        Run, // start, or hand the arguments to the running instance
        Help,
        Version,
        Paths,
        ManualPage,
    };

    // The exit status of a command line that was refused.
    static constexpr int usageError = 2;

    // `arguments` as the process received them, the program first.
    static CommandLine parse(const QStringList &arguments);

    // Why the command line was refused: an unknown option, a missing or unexpected value. The
    // rest of the result is then empty.
    const std::optional<QString> &error() const { return m_error; }
    Action action() const { return m_action; }
    bool smoke() const { return m_smoke; }
    bool toggleRecording() const { return m_toggleRecording; }
    bool launchedAtLogin() const { return m_launchedAtLogin; }
    // The files and links, as given.
    const QStringList &positional() const { return m_positional; }

    // What the running instance is told: the options it acts on, then the files and links. A
    // file whose name begins with "-" (given after "--") is passed by its absolute path, so that
    // it is not taken for an option.
    QStringList handOff() const;

    // "Velko AI <version>", with the build's commit when it is known.
    static QString versionText();
    // The usage line, the options and how Qt's own options are treated.
    static QString helpText();
    // The manual page velko(1) in roff.
    static QString manualPage();

private:
    std::optional<QString> m_error;
    Action m_action = Action::Run;
    bool m_smoke = false;
    bool m_toggleRecording = false;
    bool m_launchedAtLogin = false;
    QStringList m_positional;
};
