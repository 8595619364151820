#pragma once

#include <QKeyCombination>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class HotKey;

// The system-wide key that starts or stops a recording: the one the user chose (on X11, in the
// settings) or Ctrl+Alt+Super+R, and what the desktop really bound of it. Main thread only.
class RecordKey : public QObject
{
    Q_OBJECT

public:
    static constexpr QKeyCombination defaultKeys {Qt::ControlModifier | Qt::AltModifier |
                                                  Qt::MetaModifier | Qt::Key_R};

    explicit RecordKey(std::function<void()> action, QObject *parent = nullptr);
    ~RecordKey() override;

    // Binds the chosen keys; until then nothing is bound.
    void bind();

    // The bound keys as the desktop describes them; empty when none are.
    QString bound() const;
    // The keys asked for: the user's choice or the default.
    static QKeyCombination chosen();
    // Whether the keys are chosen here: on X11. A Wayland desktop's portal lets its user choose
    // them in the desktop's own settings.
    static bool choosable();
    // Why the chosen keys are not bound, for the user; none when they are, or before bind().
    std::optional<QString> problem() const;

    // Binds `keys` instead, keeping them for later runs; the message says why not, and the keys
    // bound before stay bound.
    std::optional<QString> choose(QKeyCombination keys);

Q_SIGNALS:
    void boundChanged();

private:
    std::unique_ptr<HotKey> grab(QKeyCombination keys);

    std::function<void()> m_action;
    std::unique_ptr<HotKey> m_hotKey;
};
