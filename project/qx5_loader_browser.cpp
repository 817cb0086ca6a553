// The six browser screens (0 to 5): one storage layout, six geometries. Each shows the current
// path, the archive's names with the selection, the project version, and the buttons F1 Up,
// F2 Down, F3 Back and F4 Enter.
#include <algorithm>

#include <string>

#include "R8K2_EOL_support_functions.h"
#include "qx5_loader_screen_parts.h"

namespace qx5_loader {

namespace {

void browser_grid_event(uint8_t code, qx5_indicator_Grid *grid)
{
    if (code == QX5_DRAW_CREATE) Opengrid(grid->descriptor->row_count);
}

// The path line names the archive that was opened before the path inside it.
void path_event(uint8_t code, qx5_indicator_SimpleText *t)
{
    if (code != QX5_DRAW_LEAVE && prj::valid_zip_file == 1 && R8K2_EOL_GUI_GetCurrentPath(&prj::currpath.s) == 0) {
        char archive[QX5_PRJ_STRING_CAPACITY + 1];
        R8K2_EOL_GUI_GetArchiveLine(archive, sizeof archive);
        if (archive[0] != '\0') {
            const std::string line = std::string(archive) + ": " +
                                     std::string(prj::currpath.s.body, prj::currpath.s.current_length);
            qx5_prj_set_string(prj::currpath, line.c_str());
        }
    }
    t->text = &prj::currpath.s;
}
void version_event(uint8_t, qx5_indicator_SimpleText *t) { t->text = &prj::qx5_prj_version.s; }

// The browser's buttons: F1 Up, F2 Down, F3 Back, F4 Enter.
void (*const kBrowserButtonEvents[4])(uint8_t, qx5_indicator_Touch *) = {
    active_button_event<action_up>, active_button_event<action_down>, active_button_event<action_back>,
    active_button_event<action_enter>};

// Geometry of one browser layout: the path line on top, the grid below it, the version line at
// the bottom; the four buttons in a column on the right (landscape) or a row at the bottom
// (portrait).
struct BrowserGeometry {
    qx5_grid_column column;
    qx5_descriptor_Grid grid;
    qx5_descriptor_SimpleText path, version;
    qx5_descriptor_Touch key[4];
    int32_t key_x[4], key_y[4], version_y;
};

constexpr int32_t kMargin = 8;
constexpr int32_t kLineHeight = 30;
constexpr int32_t kMaxRowHeight = 40;

BrowserGeometry make_geometry(const qx5_browser_layout &l)
{
    BrowserGeometry g = {};
    const bool portrait = l.width < l.height;
    const bool small = l.height < 300;
    const qx5_font *font = small ? &qx5_font_descriptor_ArialRegular16 : &qx5_font_descriptor_ArialRegular20;
    int32_t key_w, key_h, grid_w, grid_bottom;
    if (portrait) {
        key_w = (l.width - 5 * kMargin) / 4;
        key_h = 80;
        grid_w = l.width - 2 * kMargin;
        grid_bottom = l.height - key_h - 2 * kMargin - kLineHeight;
        for (int i = 0; i < 4; ++i) g.key_x[i] = kMargin + i * (key_w + kMargin), g.key_y[i] = l.height - kMargin - key_h;
        g.version_y = grid_bottom + kMargin / 2;
    } else {
        key_w = small ? 110 : 130;
        key_h = std::min(90, (l.height - 5 * kMargin) / 4);
        grid_w = l.width - key_w - 3 * kMargin;
        grid_bottom = l.height - kMargin - kLineHeight;
        for (int i = 0; i < 4; ++i) g.key_x[i] = l.width - kMargin - key_w, g.key_y[i] = kMargin + i * (key_h + kMargin);
        g.version_y = grid_bottom + kMargin / 2;
    }
    const int32_t grid_y = kMargin + kLineHeight + kMargin / 2;
    const int32_t row_h = std::min(kMaxRowHeight, (grid_bottom - grid_y) / l.grid_rows);
    g.column = {kMargin, grid_w, 0};
    g.grid = {kMargin, grid_y, grid_w, row_h * l.grid_rows, kBlack, qx5_rgb(0xcc, 0xff, 0xff), font, grid_text,
              nullptr, grid_background, 1, &g.column, l.grid_rows, row_h, browser_grid_event};
    g.path = {grid_w, kLineHeight, 0, 1, font, path_event};
    g.version = {grid_w, kLineHeight - 4, 0, 1, &qx5_font_descriptor_ArialRegular16, version_event};
    for (int i = 0; i < 4; ++i) g.key[i] = touch_descriptor(key_w, key_h, kBrowserButtonEvents[i]);
    return g;
}

BrowserGeometry *geometries()
{
    static BrowserGeometry g[QX5_PRJ_BROWSER_COUNT];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < QX5_PRJ_BROWSER_COUNT; ++i) {
            g[i] = make_geometry(kLayouts[i]);
            g[i].grid.columns = &g[i].column;
        }
        made = true;
    }
    return g;
}

}  // namespace

void init_browser(int screen)
{
    const BrowserGeometry &g = geometries()[screen];
    BrowserScreen s = {};
    s.background = {&kBackground};
    s.fill = fill();
    s.grid = {&g.grid, g.grid.x, g.grid.y, nullptr};
    s.path = text_at(&g.path, kMargin, kMargin, kWhite, kScreenColor);
    s.version = text_at(&g.version, kMargin, g.version_y, qx5_rgb(0xc0, 0xc0, 0xc0), kScreenColor);
    for (int i = 0; i < 4; ++i) s.keys[i] = touch_at(&g.key[i], g.key_x[i], g.key_y[i], (uint16_t)(2 + i));
    storage.browser = s;
}

void draw_browser(uint8_t code)
{
    BrowserScreen &s = storage.browser;
    qx5_draw_indicator_Screen(code, &s.background);
    qx5_draw_indicator_SimpleText(code, &s.fill);
    qx5_draw_indicator_Grid(code, &s.grid);
    qx5_draw_indicator_SimpleText(code, &s.path);
    qx5_draw_indicator_SimpleText(code, &s.version);
    for (auto &key : s.keys) qx5_draw_indicator_Touch(code, &key);
}

}  // namespace qx5_loader
