#pragma once

#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <optional>

// Keeps Velko AI to one running instance per user. The first instance listens on a local socket
// in an owner-only folder; a later `velko ARGS…` hands its arguments to it and exits. That is
// how the browser's sign-in callback (the desktop runs `velko vuvuvuv://…`) and files opened with
// the application reach the running instance. Both ends make sure the other is run by the same
// user: a socket of another user gets no arguments, a connection of another user is dropped.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // The argument of the desktop's keyboard shortcut that starts or stops a recording.
    static constexpr QLatin1StringView toggleRecording {"--toggle-recording"};

    explicit SingleInstance(QString socketPath = defaultPath(), QObject *parent = nullptr);

    // $XDG_RUNTIME_DIR/velko-ai.instance; without a runtime directory,
    // <temporary directory>/velko-ai-<uid>/velko-ai.instance.
    static QString defaultPath();

    // Hands `args` to the running instance when there is one (false: none took them). Otherwise
    // this process becomes the running instance; a socket left by a dead instance or by another
    // user is replaced. When the socket's folder is not this user's own (see PrivateFolder) or
    // the socket cannot be made, the reason goes to the application log and the application
    // runs on alone.
    bool claim(const QStringList &args);
    bool isListening() const { return m_server.isListening(); }

    // Acts on arguments given to this instance or handed to it: callback URLs go to the
    // browser session that waits for them, paths are opened as files, options are ignored.
    void dispatch(const QStringList &args);

    // An argument as the running instance must see it: paths made absolute (the running
    // instance has its own working directory), URLs and options unchanged.
    static QString portable(const QString &arg);

Q_SIGNALS:
    // A later `velko` was started, with or without arguments.
    void activated();
    // A later `velko --toggle-recording` (the hot key the user binds in the desktop's keyboard
    // settings where applications cannot register one) asked to start or stop a recording.
    void toggleRecordingRequested();
    void filesOpened(const QList<QUrl> &files);

private:
    bool handOff(const QStringList &args) const;
    std::optional<QString> listen();
    std::optional<QString> makeOwnerOnly();
    void accept();

    QString m_path;
    QLocalServer m_server;
};
