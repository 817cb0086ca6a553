// The font records: Liberation faces standing in for Arial and Courier New at the generated
// sizes, texts fitting the generated line heights, and a missing font file.
#include "qx5_fonts.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetrics>

#include "qx5_gui_app.h"

using namespace qx5test;

namespace {

// One expected font record: the record the loader fills, the family the font database must report
// for it, its pixel size and the line height stored in it.
struct FontCase {
    qx5_font *record;
    const char *family;
    int pixel_size;
    int line_height;
};

TEST(FontsTest, RecordsLoadTheirFaceAtTheirSizeAndFitTheirLineHeight)
{
    // The first call creates the process's only QApplication and runs qx5_load_all_fonts; the
    // checks below expect each record's font pointer to be filled only after that.
    gui_app();
    const FontCase cases[] = {
        {&qx5_font_descriptor_ArialRegular16, "Liberation Sans", 16, 18},
        {&qx5_font_descriptor_ArialRegular18, "Liberation Sans", 18, 21},
        {&qx5_font_descriptor_ArialRegular19, "Liberation Sans", 19, 22},
        {&qx5_font_descriptor_ArialRegular20, "Liberation Sans", 20, 23},
        {&qx5_font_descriptor_ArialRegular23, "Liberation Sans", 23, 26},
        {&qx5_font_descriptor_ArialRegular26, "Liberation Sans", 26, 30},
        {&qx5_font_descriptor_CourierNewRegular20, "Liberation Mono", 20, 23},
        {&qx5_font_descriptor_CourierNewRegular23, "Liberation Mono", 23, 26},
    };
    for (const FontCase &c : cases) {
        // ASSERT rather than EXPECT, because the next line dereferences the pointer; the message
        // names the failing case.
        ASSERT_NE(nullptr, c.record->font) << c.family << " " << c.pixel_size;
        const QFont &font = *c.record->font;
        // QFontInfo reports the face actually matched, so a fallback family fails here even when
        // the requested family was right.
        EXPECT_EQ(c.family, QFontInfo(font).family().toStdString()) << "the face itself, not a substitute";
        EXPECT_EQ(c.pixel_size, QFontInfo(font).pixelSize());
        EXPECT_FALSE(font.kerning());
        EXPECT_EQ(QFont::Normal, font.weight());
        EXPECT_EQ(c.line_height, (int)c.record->line_height);
        // The face's own height may exceed the generated line height by at most one pixel, e.g. up
        // to 19 for a line height of 18.
        EXPECT_LE(QFontMetrics(font).height(), c.line_height + 1) << c.family << " " << c.pixel_size;
    }
}

TEST(FontsTest, MissingFileIsReportedAndAFontStillResults)
{
    gui_app();
    // The file name points to nothing in the system font directory; the checks below still expect
    // a bold, italic font to be built.
    qx5_font record = {20, "no_such_face.ttf", 23, "Liberation Sans", 1, QFont::StyleItalic, nullptr};
    // The loader reports the failure on stdout, so stdout is captured around the call.
    testing::internal::CaptureStdout();
    qx5_LoadFont(&record);
    const std::string out = testing::internal::GetCapturedStdout();
    // The expected path is built by literal concatenation, so QX5_SYSTEM_FONT_DIR must expand to a
    // string literal.
    EXPECT_NE(std::string::npos, out.find("Could not load " QX5_SYSTEM_FONT_DIR "/no_such_face.ttf font\n")) << out;
    ASSERT_NE(nullptr, record.font);
    EXPECT_EQ(QFont::Bold, record.font->weight());
    EXPECT_EQ(QFont::StyleItalic, record.font->style());
    // The test frees the QFont the loader stored in the record.
    delete record.font;
}

}  // namespace
