#pragma once

#include <QByteArray>
#include <QtGlobal>

// An environment variable a test changes, given back as it was when the test ends.
class ScopedVariable
{
public:
    explicit ScopedVariable(const char *name)
        : m_name(name)
        , m_was(qEnvironmentVariableIsSet(name))
        , m_value(qgetenv(name))
    { }
    ~ScopedVariable()
    {
        if (m_was)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

    void set(const QByteArray &value) const { qputenv(m_name, value); }
    void unset() const { qunsetenv(m_name); }

private:
    const char *m_name;
    bool m_was;
    QByteArray m_value;
};
