// The display's colour type: four bytes from the least significant: alpha (or kind), red, green,
// blue. Ordinary colours carry 0xFF in the first byte; two special values mean "draw nothing"
// (null) and "see-through" (transparent).
#ifndef QX5_COLOR_H
#define QX5_COLOR_H

#include <stdint.h>

#include <QColor>

typedef uint32_t qx5Color;

#define QX5_COLOR_NULL ((qx5Color)0xEFFFFF00u)
#define QX5_COLOR_TRANSPARENT ((qx5Color)0xF7FFFF80u)

// An ordinary colour from its three components.
constexpr qx5Color qx5_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    return 0xFFu | ((qx5Color)red << 8) | ((qx5Color)green << 16) | ((qx5Color)blue << 24);
}

// Neither the null nor the transparent colour.
bool qx5_color_is_valid(qx5Color color);
// Fully transparent for the two special values, else (red, green, blue, 255).
QColor qx5_color_to_qcolor(qx5Color color);
// A plain 0xRRGGBB number of the project (e.g. a grid colour callback's result) as a colour.
qx5Color qx5_convert_dword2color(uint32_t rgb);

#endif
