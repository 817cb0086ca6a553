// The colour type's conversions: the special values, Qt colours and plain 0xRRGGBB numbers.
#include "qx5_color.h"

#include <gtest/gtest.h>

namespace {

// One table row: the colour under test, whether qx5_color_is_valid must accept it, and the QColor
// it must convert to; name labels a failing row.
struct ColorCase {
    const char *name;
    qx5Color color;
    bool valid;
    QColor qt;
};

TEST(ColorTest, ValidityAndQtColour)
{
    const ColorCase cases[] = {
        {"null", QX5_COLOR_NULL, false, QColor(0, 0, 0, 0)},
        {"transparent", QX5_COLOR_TRANSPARENT, false, QColor(0, 0, 0, 0)},
        {"red", qx5_rgb(0xff, 0, 0), true, QColor(0xff, 0, 0, 0xff)},
        {"mixed", qx5_rgb(0x12, 0x34, 0x56), true, QColor(0x12, 0x34, 0x56, 0xff)},
        {"black", qx5_rgb(0, 0, 0), true, QColor(0, 0, 0, 0xff)},
    };
    // Both special values come out as fully transparent black, while every qx5_rgb colour, black
    // included, gets alpha 0xff.
    for (const ColorCase &c : cases) {
        EXPECT_EQ(c.valid, qx5_color_is_valid(c.color)) << c.name;
        EXPECT_EQ(c.qt, qx5_color_to_qcolor(c.color)) << c.name;
    }
}

TEST(ColorTest, ByteOrderFromTheLeastSignificant)
{
    // Red 0x12 sits in bits 8..15, green 0x34 in bits 16..23, blue 0x56 in the top byte, and alpha
    // 0xFF fills the low byte.
    EXPECT_EQ(0x563412FFu, qx5_rgb(0x12, 0x34, 0x56)) << "alpha, red, green, blue";
    EXPECT_EQ(0xEFFFFF00u, QX5_COLOR_NULL);
    EXPECT_EQ(0xF7FFFF80u, QX5_COLOR_TRANSPARENT);
}

TEST(ColorTest, PlainNumbersOfTheProject)
{
    // The argument reads as 0xRRGGBB: 0xffff55 gives red 0xff, green 0xff, blue 0x55.
    EXPECT_EQ(qx5_rgb(0xff, 0xff, 0x55), qx5_convert_dword2color(0xffff55));
    EXPECT_EQ(qx5_rgb(0xcc, 0xff, 0xff), qx5_convert_dword2color(0xccffff));
    EXPECT_EQ(qx5_rgb(0x12, 0x34, 0x56), qx5_convert_dword2color(0xAB123456)) << "the top byte is not a colour";
}

}  // namespace
