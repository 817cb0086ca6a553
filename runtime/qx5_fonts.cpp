/*
 * Turns the project's font records into Qt fonts. qx5_LoadFont registers a record's file once with
 * Qt's application font database, then stores a heap QFont in the record. qx5_load_all_fonts and
 * qx5_unload_all_fonts walk the same table of eight records. qx5_qfont hands out copies, falling
 * back to a font of the record's family and size when nothing is loaded.
 */
#include "qx5_fonts.h"

#include <assert.h>
#include <stdio.h>
#include <unistd.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QHash>
#include <string>

#define QX5_SANS_FILE "LiberationSans-Regular.ttf"
#define QX5_MONO_FILE "LiberationMono-Regular.ttf"
#define QX5_SANS "Liberation Sans"
#define QX5_MONO "Liberation Mono"

// Fields in order: pixel size, file, line height, family, bold, style, loaded font; e.g. the
// 16-pixel record keeps 18-pixel lines.
qx5_font qx5_font_descriptor_ArialRegular16 = {16, QX5_SANS_FILE, 18, QX5_SANS, 0, QFont::StyleNormal, nullptr};
qx5_font qx5_font_descriptor_ArialRegular18 = {18, QX5_SANS_FILE, 21, QX5_SANS, 0, QFont::StyleNormal, nullptr};
qx5_font qx5_font_descriptor_ArialRegular19 = {19, QX5_SANS_FILE, 22, QX5_SANS, 0, QFont::StyleNormal, nullptr};
qx5_font qx5_font_descriptor_ArialRegular20 = {20, QX5_SANS_FILE, 23, QX5_SANS, 0, QFont::StyleNormal, nullptr};
qx5_font qx5_font_descriptor_ArialRegular23 = {23, QX5_SANS_FILE, 26, QX5_SANS, 0, QFont::StyleNormal, nullptr};
qx5_font qx5_font_descriptor_ArialRegular26 = {26, QX5_SANS_FILE, 30, QX5_SANS, 0, QFont::StyleNormal, nullptr};
qx5_font qx5_font_descriptor_CourierNewRegular20 = {20, QX5_MONO_FILE, 23, QX5_MONO, 0, QFont::StyleNormal, nullptr};
qx5_font qx5_font_descriptor_CourierNewRegular23 = {23, QX5_MONO_FILE, 26, QX5_MONO, 0, QFont::StyleNormal, nullptr};

// Only records listed here are loaded at start-up and freed by qx5_unload_all_fonts.
static qx5_font *const all_fonts[] = {
    &qx5_font_descriptor_ArialRegular16,     &qx5_font_descriptor_ArialRegular18,
    &qx5_font_descriptor_ArialRegular19,     &qx5_font_descriptor_ArialRegular20,
    &qx5_font_descriptor_ArialRegular23,     &qx5_font_descriptor_ArialRegular26,
    &qx5_font_descriptor_CourierNewRegular20, &qx5_font_descriptor_CourierNewRegular23,
};

// A file is registered once per process, whichever record asks first.
static QHash<QString, int> registered_files;

// Keyed by the bare file name, so the cached id also answers for a file found in the system
// directory. A failed load is cached as its negative id, so the message prints once and the file
// is not retried.
static int register_font_file(const char *file_name)
{
    const QString key = QString::fromUtf8(file_name);
    auto it = registered_files.constFind(key);
    if (it != registered_files.constEnd()) return it.value();
    std::string path = file_name;
    // An unreadable working-directory file falls back to the system directory copy unchecked; Qt
    // reports any failure through a negative id.
    if (access(path.c_str(), R_OK) != 0) path = std::string(QX5_SYSTEM_FONT_DIR "/") + file_name;
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(path));
    if (id < 0) printf("Could not load %s font\n", path.c_str());
    registered_files.insert(key, id);
    return id;
}

void qx5_LoadFont(qx5_font *record)
{
    assert(record != nullptr);
    if (record->font != nullptr) return;
    const int id = register_font_file(record->file_name);
    QFont *font = new QFont(QString::fromUtf8(record->family));
    // A file that loaded but holds another family means the record is wrong; a missing file is
    // the machine's problem and Qt's substitute is used.
    if (id >= 0) assert(QFontDatabase::applicationFontFamilies(id).contains(font->family()));
    font->setPixelSize((int)record->pixel_size);
    font->setWeight(record->bold ? QFont::Bold : QFont::Normal);  // Qt 4's 75 and 50
    font->setStyle((QFont::Style)record->style);
    font->setKerning(false);
    record->font = font;
}

void qx5_load_all_fonts(void)
{
    for (qx5_font *record : all_fonts) qx5_LoadFont(record);
}

// An unloaded record gets only its family, pixel size and no kerning, not its bold or style
// settings.
QFont qx5_qfont(const qx5_font *record)
{
    if (record == nullptr) return QFont();
    if (record->font != nullptr) return *record->font;
    QFont font(QString::fromUtf8(record->family));
    font.setPixelSize((int)record->pixel_size);
    font.setKerning(false);
    return font;
}

// Clearing the pointer lets qx5_LoadFont build the font again; the file stays in the registration
// cache.
void qx5_unload_all_fonts(void)
{
    for (qx5_font *record : all_fonts) {
        delete record->font;
        record->font = nullptr;
    }
}
