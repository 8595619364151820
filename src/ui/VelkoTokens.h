#pragma once

#include <QColor>
#include <QPalette>

// The design tokens the native views share with the pipeline's page: colours in a light and a
// dark variant, text sizes, spacings and corner radii (in device-independent pixels). Colours
// are looked up when painting, so a view that repaints on a palette change follows the desktop's
// light or dark scheme live.
namespace VelkoTokens {

struct RGBA
{
    int r = 0;
    int g = 0;
    int b = 0;
    double a = 1;

    QColor color() const { return QColor::fromRgbF(r / 255.0f, g / 255.0f, b / 255.0f, float(a)); }
    bool operator==(const RGBA &) const = default;
};

struct Pair
{
    RGBA light;
    RGBA dark;

    bool operator==(const Pair &) const = default;
};

namespace Color {
inline constexpr Pair bg {{255, 255, 255, 1}, {33, 33, 33, 1}};
inline constexpr Pair side {{248, 248, 247, 1}, {24, 24, 24, 1}};
inline constexpr Pair surface {{242, 242, 240, 1}, {44, 44, 44, 1}};
inline constexpr Pair raised {{255, 255, 255, 1}, {38, 38, 38, 1}};
inline constexpr Pair line {{230, 229, 225, 1}, {52, 52, 52, 1}};
inline constexpr Pair lineStrong {{213, 211, 205, 1}, {69, 69, 69, 1}};
inline constexpr Pair ink {{27, 27, 26, 1}, {236, 236, 236, 1}};
inline constexpr Pair dim {{93, 92, 88, 1}, {180, 180, 180, 1}};
inline constexpr Pair faint {{142, 140, 134, 1}, {138, 138, 138, 1}};
inline constexpr Pair primary = ink;
inline constexpr Pair onPrimary {{255, 255, 255, 1}, {23, 23, 23, 1}};
inline constexpr Pair ok {{29, 138, 87, 1}, {92, 203, 143, 1}};
inline constexpr Pair okSoft {{229, 243, 235, 1}, {92, 203, 143, 0.13}};
inline constexpr Pair warn {{164, 103, 15, 1}, {227, 178, 92, 1}};
inline constexpr Pair warnSoft {{251, 240, 221, 1}, {227, 178, 92, 0.13}};
inline constexpr Pair err {{196, 61, 54, 1}, {240, 122, 112, 1}};
inline constexpr Pair errSoft {{252, 235, 233, 1}, {240, 122, 112, 0.13}};
inline constexpr Pair rec {{229, 72, 77, 1}, {255, 92, 92, 1}};
inline constexpr Pair moon {{70, 99, 140, 1}, {143, 169, 207, 1}};
inline constexpr Pair moonDeep {{53, 80, 122, 1}, {169, 191, 221, 1}};
inline constexpr Pair moonSoft {{228, 234, 243, 1}, {143, 169, 207, 0.13}};
} // namespace Color

namespace Text {
inline constexpr int xs = 12;
inline constexpr int sm = 13;
inline constexpr int md = 14;
inline constexpr int lg = 15;
inline constexpr int xl = 17;
} // namespace Text

namespace Space {
inline constexpr int s1 = 4;
inline constexpr int s2 = 8;
inline constexpr int s3 = 12;
inline constexpr int s4 = 16;
inline constexpr int s5 = 24;
inline constexpr int s6 = 32;
} // namespace Space

namespace Radius {
inline constexpr int ctl = 6;
inline constexpr int card = 10;
inline constexpr int win = 12;
inline constexpr int panel = 14;
inline constexpr int pill = 999;
} // namespace Radius

namespace Mark {
inline constexpr double fillOpacity = 0.16;
inline constexpr double stroke = 1.7;
} // namespace Mark

// Whether a palette is a dark one: its window colour is darker than its text. Qt 6.4 has no
// colour-scheme query; the desktop's scheme reaches the application as its palette.
bool isDark(const QPalette &palette);
// The variant of `pair` for the application's palette now.
QColor color(const Pair &pair);
QColor color(const Pair &pair, bool dark);

} // namespace VelkoTokens
