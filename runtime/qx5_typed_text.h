// Text typed on a keyboard for a screen that takes it: a USB keyboard, or a barcode scanner, which
// the terminal sees as a keyboard that types a line followed by Enter. While a screen takes text
// (qx5_typed_text_take), the key filter of the display shell hands every key press here instead
// of to the physical keys (whose codes are letters and digits a serial number holds too); the
// screen fetches what was typed on each display cycle. All on the GUI thread; the calls take a
// lock all the same.
#ifndef QX5_TYPED_TEXT_H
#define QX5_TYPED_TEXT_H

#include <string>

// What a fetched text holds besides the characters typed.
#define QX5_TYPED_ENTER '\n'
#define QX5_TYPED_BACKSPACE '\b'
#define QX5_TYPED_ESCAPE '\x1b'

// Starts (true) or ends (false) taking text; either forgets what was typed and not fetched.
void qx5_typed_text_take(bool on);
bool qx5_typed_text_taking(void);
// One key press: Enter and Return, Backspace and Escape by key code, else the characters of text
// (UTF-8) from blank on; control characters are dropped. Ignored while no screen takes text.
void qx5_typed_text_key(int qt_key, const std::string &text);
// The characters typed since the last fetch, in order, and forgets them.
std::string qx5_typed_text_fetch(void);

#endif
