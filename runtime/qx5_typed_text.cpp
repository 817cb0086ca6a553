#include "qx5_typed_text.h"

#include <mutex>

#include <Qt>

namespace {

std::mutex typed_mutex;
bool taking = false;
std::string typed;
// A scanner types a line in one burst; a line longer than this is not a serial number and is kept
// no further (the screen says so once it is fetched).
constexpr size_t kMaxPending = 4096;

}  // namespace

void qx5_typed_text_take(bool on)
{
    std::lock_guard<std::mutex> lock(typed_mutex);
    taking = on;
    typed.clear();
}

bool qx5_typed_text_taking(void)
{
    std::lock_guard<std::mutex> lock(typed_mutex);
    return taking;
}

void qx5_typed_text_key(int qt_key, const std::string &text)
{
    std::lock_guard<std::mutex> lock(typed_mutex);
    if (!taking || typed.size() >= kMaxPending) return;
    switch (qt_key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: typed += QX5_TYPED_ENTER; return;
    case Qt::Key_Backspace: typed += QX5_TYPED_BACKSPACE; return;
    case Qt::Key_Escape: typed += QX5_TYPED_ESCAPE; return;
    default: break;
    }
    for (char c : text)
        if ((unsigned char)c >= 0x20 && c != 0x7F) typed += c;
}

std::string qx5_typed_text_fetch(void)
{
    std::lock_guard<std::mutex> lock(typed_mutex);
    std::string out;
    out.swap(typed);
    return out;
}
