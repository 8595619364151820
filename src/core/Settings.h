#pragma once

#include <QString>

#include <QLatin1StringView>

// The user's settings (QSettings of "Velko AI"): every key declared once, and the readers whose
// rules more than one place needs.
namespace Settings {

inline constexpr QLatin1StringView onboarded {"onboarded"};
inline constexpr QLatin1StringView serverURL {"serverURL"};
inline constexpr QLatin1StringView serverMode {"serverMode"};
inline constexpr QLatin1StringView captureBackend {"captureBackend"};
inline constexpr QLatin1StringView retentionDays {"retentionDays"};
inline constexpr QLatin1StringView loginItemChosen {"loginItemChosen"};
inline constexpr QLatin1StringView useSystemPicker {"useSystemPicker"};
inline constexpr QLatin1StringView deviceKeyId {"deviceKeyId"};
inline constexpr QLatin1StringView signInPanelWidth {"signInPanelWidth"};
// The record key the user chose, in Qt's portable notation ("Ctrl+Alt+Meta+R").
inline constexpr QLatin1StringView recordKey {"recordKey"};

// "screenpipe" when the setting says exactly that, else "native".
QString recorder();
// How many days recordings are kept: 30 unless the setting is a whole number; zero or fewer
// keep every recording.
int retention();

} // namespace Settings
