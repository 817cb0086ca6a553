// The project's font records. The terminal's project names Arial and Courier New; those faces
// are not free, so the records load the metric-compatible Liberation Sans and Liberation Mono
// under the same record names, sizes and line heights (texts keep the width they were laid out
// for).
#ifndef QX5_FONTS_H
#define QX5_FONTS_H

#include <stdint.h>

#include <QFont>

typedef struct qx5_font {
    uint32_t pixel_size;
    const char *file_name;  // looked for in the working directory, then the system's font directory
    uint32_t line_height;   // pixels, as the screens were laid out
    const char *family;
    uint8_t bold;
    uint8_t style;          // QFont::Style
    QFont *font;            // null until loaded
} qx5_font;

// Where the font files are looked for when the working directory does not hold them.
#define QX5_SYSTEM_FONT_DIR "/usr/share/fonts/truetype/liberation"

extern qx5_font qx5_font_descriptor_ArialRegular16;
extern qx5_font qx5_font_descriptor_ArialRegular18;
extern qx5_font qx5_font_descriptor_ArialRegular19;
extern qx5_font qx5_font_descriptor_ArialRegular20;
extern qx5_font qx5_font_descriptor_ArialRegular23;
extern qx5_font qx5_font_descriptor_ArialRegular26;
extern qx5_font qx5_font_descriptor_CourierNewRegular20;
extern qx5_font qx5_font_descriptor_CourierNewRegular23;

// Registers the record's file with the application font database ("Could not load %s font\n"
// and on when it cannot), then makes the record's Qt font: its family (a registered file of
// another family is a programming error), pixel size, weight 75 when bold else 50, style, no
// kerning. Needs the Qt application. Loading a record twice keeps the first font.
void qx5_LoadFont(qx5_font *record);
// The project's eight fonts (start-up).
void qx5_load_all_fonts(void);
// The record's Qt font; a record not loaded (or null) gives a font of its family and size.
QFont qx5_qfont(const qx5_font *record);
// Frees the loaded Qt fonts (tests; the fonts otherwise live as long as the process).
void qx5_unload_all_fonts(void);

#endif
