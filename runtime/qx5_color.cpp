/*
 * Packs and unpacks the display's colours: red, green and blue sit in the upper three bytes.
 */
#include "qx5_color.h"

bool qx5_color_is_valid(qx5Color color)
{
    return color != QX5_COLOR_NULL && color != QX5_COLOR_TRANSPARENT;
}

QColor qx5_color_to_qcolor(qx5Color color)
{
    if (!qx5_color_is_valid(color)) return QColor(0, 0, 0, 0);
    return QColor((color >> 8) & 0xFF, (color >> 16) & 0xFF, (color >> 24) & 0xFF, 255);
}

qx5Color qx5_convert_dword2color(uint32_t rgb)
{
    // 0x123456 becomes 0x563412FF.
    return qx5_rgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}
