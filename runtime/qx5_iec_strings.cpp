/*
 * Implements the IEC string functions for byte strings (STRING1) and 16-bit strings (WSTRING1)
 * with shared templates that StringTraits selects between. Each result is one of three things: one
 * of the inputs returned as is, a null pointer standing for the empty string, or a temporary. A
 * temporary comes from an installable allocator and is pushed onto the calling thread's list,
 * which qx5_free_temporary_strings releases. Inputs are read through TextOf, which turns a missing
 * or corrupt string into empty text, and results are built by slicing and joining these texts.
 */
#include "qx5_iec_strings.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "qx5_iec_errors.h"

namespace {

// Every temporary string sits behind a link word that chains it into its thread's list. The list
// is per thread because task threads and the GUI thread each free at the end of their own cycle:
// one global list would let one cycle free strings another cycle still uses.
struct TempLink {
    TempLink *next;
};
// The string follows the link at this offset, rounded up to the strictest fundamental alignment;
// for example, an 8-byte link with 16-byte alignment gives an offset of 16.
const size_t kLinkSize = sizeof(TempLink) < alignof(max_align_t) ? alignof(max_align_t) : sizeof(TempLink);
// A thread's list; a thread that ends without freeing its last cycle's strings frees them then.
struct TempList {
    TempLink *head = nullptr;
    size_t count = 0;
    void FreeAll()
    {
        while (head != nullptr) {
            TempLink *next = head->next;
            free(head);
            head = next;
        }
        count = 0;
    }
    ~TempList() { FreeAll(); }
};
thread_local TempList t_temporaries;
// FreeAll releases the blocks with free, so an installed allocator must return memory that free
// accepts.
std::atomic<qx5_string_allocator_t> g_allocator{malloc};

template <class S>
struct StringTraits;
template <>
struct StringTraits<STRING1> {
    typedef char Char;
    // Unsigned, so that bytes above 0x7F sort after ASCII in Compare.
    typedef unsigned char Unit;  // bytes compare unsigned
};
template <>
struct StringTraits<WSTRING1> {
    typedef uint16_t Char;
    typedef uint16_t Unit;
};

template <class S>
using CharOf = typename StringTraits<S>::Char;

// The characters of a string; a corrupt string raises -5 and reads as empty so that nothing
// beyond its storage is touched.
template <class S>
struct Text {
    const CharOf<S> *chars;
    size_t n;
};

template <class S>
Text<S> TextOf(const S *s)
{
    if (s == nullptr) return {nullptr, 0};
    // A current length above the maximum means current_length may count past the storage.
    if (s->current_length > s->maximum_length) {
        runtime_error(1, QX5_IEC_ERR_STRING_CORRUPT);
        return {nullptr, 0};
    }
    return {s->body, s->current_length};
}

template <class S>
S *AllocTemporary(int32_t n)
{
    // Length 0 is the empty string, represented by null rather than by an allocation.
    if (n == 0) return nullptr;
    if (n < 0 || n > (int32_t)QX5_IEC_STRING_LIMIT) {
        runtime_error(1, QX5_IEC_ERR_STRING_SIZE);
        return nullptr;
    }
    // The block holds the link, the string header, and n characters plus a terminator. The zero
    // fill below leaves the body and terminator zeroed, so a caller that writes fewer than n
    // characters must lower current_length itself, as WSTRING_TO_STRING does.
    size_t bytes = kLinkSize + offsetof(S, body) + ((size_t)n + 1) * sizeof(CharOf<S>);
    void *block = g_allocator.load()(bytes);
    if (block == nullptr) {
        runtime_error(1, QX5_IEC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    memset(block, 0, bytes);
    TempLink *link = static_cast<TempLink *>(block);
    // Pushed at the head, so FreeAll walks newest first; count follows the list for
    // qx5_temporary_string_count.
    link->next = t_temporaries.head;
    t_temporaries.head = link;
    ++t_temporaries.count;
    S *s = reinterpret_cast<S *>(static_cast<char *>(block) + kLinkSize);
    s->maximum_length = (uint16_t)n;
    s->current_length = (uint16_t)n;
    return s;
}

// One temporary string holding the pieces in order; -6 and missing above the limit.
template <class S>
S *Join(const Text<S> *pieces, size_t count)
{
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].n;
    // Checked on the sum of all pieces before allocating; a total of 0 makes AllocTemporary return
    // null, the empty result.
    if (total > QX5_IEC_STRING_LIMIT) {
        runtime_error(1, QX5_IEC_ERR_STRING_OVERFLOW);
        return nullptr;
    }
    S *s = AllocTemporary<S>((int32_t)total);
    if (s == nullptr) return nullptr;
    CharOf<S> *out = s->body;
    for (size_t i = 0; i < count; ++i) {
        // Empty pieces may carry null chars from a missing or corrupt string, so they are skipped
        // rather than copied.
        if (pieces[i].n == 0) continue;
        memcpy(out, pieces[i].chars, pieces[i].n * sizeof(CharOf<S>));
        out += pieces[i].n;
    }
    return s;
}

template <class S>
S *Assemble(Text<S> a, Text<S> b = {nullptr, 0}, Text<S> c = {nullptr, 0})
{
    // Unused pieces default to empty text, so one to three slices are joined in order.
    const Text<S> pieces[] = {a, b, c};
    return Join(pieces, 3);
}

template <class S>
Text<S> Slice(Text<S> t, size_t from, size_t n)
{
    // No bounds check: callers keep from + n within t.n.
    return {t.chars + from, n};
}

template <class S>
S *Mutable(const S *s)
{
    // Used where a function returns one of its inputs unchanged. The caller then gets that
    // string's own storage, which is not on the temporary list and is not freed with it.
    return const_cast<S *>(s);
}

template <class S>
int Compare(const S *a, const S *b)
{
    typedef typename StringTraits<S>::Unit Unit;
    Text<S> ta = TextOf(a), tb = TextOf(b);
    size_t common = ta.n < tb.n ? ta.n : tb.n;
    // Example: "ab" against "abc" matches for two units, then the shorter sorts first and gives
    // -1. A missing or corrupt string compares as empty.
    for (size_t i = 0; i < common; ++i) {
        Unit x = (Unit)ta.chars[i], y = (Unit)tb.chars[i];
        if (x != y) return x < y ? -1 : 1;
    }
    if (ta.n == tb.n) return 0;
    return ta.n < tb.n ? -1 : 1;
}

template <class S>
UINT Len(const S *in)
{
    if (in == nullptr) return 0;
    // A corrupt string still tells its length.
    runtime_error(in->current_length > in->maximum_length, QX5_IEC_ERR_STRING_CORRUPT);
    return in->current_length;
}

template <class S>
S *Left(const S *in, UINT l)
{
    Text<S> t = TextOf(in);
    // Example: LEFT("hello", 2) gives "he"; asking for the whole length or more returns the input
    // itself.
    if (t.n == 0 || l == 0) return nullptr;
    if (l >= t.n) return Mutable(in);
    return Assemble<S>(Slice(t, 0, l));
}

template <class S>
S *Right(const S *in, UINT l)
{
    Text<S> t = TextOf(in);
    if (t.n == 0 || l == 0) return nullptr;
    if (l >= t.n) return Mutable(in);
    // Example: RIGHT("hello", 2) slices from 5 - 2 = 3 and gives "lo".
    return Assemble<S>(Slice(t, t.n - l, l));
}

template <class S>
S *Mid(const S *in, UINT l, UINT p)
{
    Text<S> t = TextOf(in);
    if (l == 0 || p == 0 || p > t.n) return nullptr;
    // p counts from 1 and the length is cut at the end: MID("hello", 3, 2) gives "ell" and
    // MID("hello", 10, 2) gives "ello". A p beyond the length gives empty without an error.
    size_t rest = t.n - (p - 1);
    return Assemble<S>(Slice(t, p - 1, l < rest ? l : rest));
}

template <class S>
S *Concat(int count, va_list *ap)
{
    std::vector<Text<S>> pieces;
    // Each variadic argument must be a pointer to the same string type; null and corrupt ones
    // contribute nothing.
    for (int i = 0; i < count; ++i) pieces.push_back(TextOf(va_arg(*ap, const S *)));
    return Join(pieces.data(), pieces.size());
}

template <class S>
S *Insert(const S *in1, const S *in2, UINT p)
{
    Text<S> a = TextOf(in1), b = TextOf(in2);
    // Inserting into an empty string at position 1 gives in2 itself.
    if (a.n == 0 && p == 1) return Mutable(in2);
    if (b.n == 0 || p == 0 || p > a.n) return Mutable(in1);
    // in2 goes after the p-th character: INSERT("abc", "XY", 1) gives "aXYbc". A p of 0 or beyond
    // the length returns in1 without an error.
    return Assemble<S>(Slice(a, 0, p), b, Slice(a, p, a.n - p));
}

// Positions count from 1: P = 0 is an invalid parameter (-10).
bool ZeroPosition(UINT p)
{
    runtime_error(p == 0, QX5_IEC_ERR_PARAMETER);
    return p == 0;
}

// The text without the l characters from index from (cut at its end), with middle in their place.
template <class S>
S *Splice(Text<S> t, size_t from, UINT l, Text<S> middle)
{
    // The cut stops at the end of the text, and from must not exceed t.n. Example: "hello", from
    // 1, l 2, middle "XY" gives "h" + "XY" + "lo".
    size_t cut = l < t.n - from ? l : t.n - from;
    return Assemble<S>(Slice(t, 0, from), middle, Slice(t, from + cut, t.n - from - cut));
}

// DELETE on characters already read (t are in's characters).
template <class S>
S *DeleteText(const S *in, Text<S> t, UINT l, UINT p)
{
    // P = 0 is checked first, so it raises even for an empty string.
    if (ZeroPosition(p)) return Mutable(in);
    // Deleting everything from the first character gives the empty result, null.
    if (p == 1 && l >= t.n) return nullptr;
    if (l == 0 || p > t.n) return Mutable(in);
    // Example: DELETE("hello", 2, 2) removes "el" and gives "hlo".
    return Splice(t, p - 1, l, Text<S>{nullptr, 0});
}

template <class S>
S *Delete(const S *in, UINT l, UINT p)
{
    return DeleteText(in, TextOf(in), l, p);
}

template <class S>
S *Replace(const S *in1, const S *in2, UINT l, UINT p)
{
    Text<S> a = TextOf(in1), b = TextOf(in2);
    if (b.n == 0) return DeleteText(in1, a, l, p);  // also reports P = 0
    if (ZeroPosition(p)) return Mutable(in1);
    if (l == 0 || p > a.n) return Mutable(in1);
    // Example: REPLACE("hello", "XY", 2, 2) gives "hXYlo"; an l reaching past the end replaces up
    // to the end.
    return Splice(a, p - 1, l, b);
}

template <class S>
UINT Find(const S *in1, const S *in2)
{
    Text<S> a = TextOf(in1), b = TextOf(in2);
    if (b.n == 0 || b.n > a.n) return 0;
    // A plain scan from the left; the result counts from 1, so FIND("hello", "ll") is 3, and 0
    // means not found.
    for (size_t i = 0; i + b.n <= a.n; ++i) {
        if (memcmp(a.chars + i, b.chars, b.n * sizeof(CharOf<S>)) == 0) return (UINT)(i + 1);
    }
    return 0;
}

template <class S>
void Move(S *target, const S *source)
{
    if (target == nullptr) {
        runtime_error(1, QX5_IEC_ERR_PARAMETER);
        return;
    }
    // Either corrupt header leaves the target untouched.
    bool corrupt = target->current_length > target->maximum_length ||
                   (source != nullptr && source->current_length > source->maximum_length);
    if (corrupt) {
        runtime_error(1, QX5_IEC_ERR_STRING_CORRUPT);
        return;
    }
    size_t n = source == nullptr ? 0 : source->current_length;
    // A source too long for the target is cut to the target's capacity after raising -6.
    if (n > target->maximum_length) {
        runtime_error(1, QX5_IEC_ERR_STRING_OVERFLOW);
        n = target->maximum_length;
    }
    // memmove, because target and source may be the same string or may overlap.
    if (n > 0) memmove(target->body, source->body, n * sizeof(CharOf<S>));
    // body must hold maximum_length + 1 units to take this terminator.
    target->body[n] = 0;
    target->current_length = (uint16_t)n;
}

template <class S>
void FixSize(S *s, uint16_t maximum)
{
    // Precondition: the variable's body has maximum + 1 units. The current text is cut to the new
    // maximum and then terminated.
    s->maximum_length = maximum;
    if (s->current_length > maximum) s->current_length = maximum;
    s->body[s->current_length] = 0;
}

// A high surrogate at i followed by a low one: one character beyond the 16-bit plane.
bool SurrogatePairAt(Text<WSTRING1> t, size_t i)
{
    // i + 1 < t.n is tested before the next unit is read; a surrogate without its partner is
    // encoded on its own as a 3-byte value.
    return t.chars[i] >= 0xD800 && t.chars[i] < 0xDC00 && i + 1 < t.n &&
           t.chars[i + 1] >= 0xDC00 && t.chars[i + 1] < 0xE000;
}

}  // namespace

STRING1 *qx5_alloc_string(int32_t n)
{
    return AllocTemporary<STRING1>(n);
}

WSTRING1 *qx5_alloc_wstring(int32_t n)
{
    return AllocTemporary<WSTRING1>(n);
}

void qx5_free_temporary_strings(void)
{
    // Frees only the calling thread's temporaries. Every temporary returned earlier on this thread
    // becomes invalid, so this belongs at the end of the thread's cycle.
    t_temporaries.FreeAll();
}

size_t qx5_temporary_string_count(void)
{
    return t_temporaries.count;
}

qx5_string_allocator_t qx5_iec_set_string_allocator(qx5_string_allocator_t allocator)
{
    return g_allocator.exchange(allocator != nullptr ? allocator : malloc);
}

void qx5_fix_string_sizes(const qx5_string_variable_t *table, size_t count)
{
    if (table == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        const qx5_string_variable_t &row = table[i];
        // Rows without a variable are skipped; wide selects the 16-bit layout.
        if (row.variable == nullptr) continue;
        if (row.wide) {
            FixSize(static_cast<WSTRING1 *>(row.variable), row.maximum_length);
        } else {
            FixSize(static_cast<STRING1 *>(row.variable), row.maximum_length);
        }
    }
}

size_t qx5_iec_string_chars(const STRING1 *s, const char **chars)
{
    // For a missing or corrupt string, *chars is set to null and 0 is returned; chars itself must
    // not be null.
    Text<STRING1> t = TextOf(s);
    *chars = t.chars;
    return t.n;
}

size_t qx5_iec_wstring_chars(const WSTRING1 *s, const uint16_t **chars)
{
    Text<WSTRING1> t = TextOf(s);
    *chars = t.chars;
    return t.n;
}

STRING1 *qx5_iec_new_string(const char *chars, size_t n)
{
    // Copies n characters into a temporary; n = 0 gives null, and n above the limit raises -6.
    return Assemble<STRING1>({chars, n});
}

WSTRING1 *qx5_iec_new_wstring(const uint16_t *chars, size_t n)
{
    return Assemble<WSTRING1>({chars, n});
}

int qx5_iec_compare_string(const STRING1 *a, const STRING1 *b)
{
    return Compare(a, b);
}

int qx5_iec_compare_wstring(const WSTRING1 *a, const WSTRING1 *b)
{
    return Compare(a, b);
}

#define QX5_IEC_DEFINE_STRING_FUNCTIONS(T)                                                          \
    UINT LEN_##T(qx5_iec_in_##T in) { return Len(in); }                                             \
    qx5_iec_out_##T LEFT_##T(qx5_iec_in_##T in, UINT l) { return Left(in, l); }                     \
    qx5_iec_out_##T RIGHT_##T(qx5_iec_in_##T in, UINT l) { return Right(in, l); }                   \
    qx5_iec_out_##T MID_##T(qx5_iec_in_##T in, UINT l, UINT p) { return Mid(in, l, p); }            \
    qx5_iec_out_##T CONCAT_##T(int count, ...)                                                      \
    {                                                                                               \
        va_list ap;                                                                                 \
        va_start(ap, count);                                                                        \
        qx5_iec_out_##T s = Concat<T##1>(count, &ap);                                                \
        va_end(ap);                                                                                 \
        return s;                                                                                   \
    }                                                                                               \
    qx5_iec_out_##T INSERT_##T(qx5_iec_in_##T in1, qx5_iec_in_##T in2, UINT p)                      \
    {                                                                                               \
        return Insert(in1, in2, p);                                                                 \
    }                                                                                               \
    qx5_iec_out_##T DELETE_##T(qx5_iec_in_##T in, UINT l, UINT p) { return Delete(in, l, p); }      \
    qx5_iec_out_##T REPLACE_##T(qx5_iec_in_##T in1, qx5_iec_in_##T in2, UINT l, UINT p)             \
    {                                                                                               \
        return Replace(in1, in2, l, p);                                                             \
    }                                                                                               \
    UINT FIND_##T(qx5_iec_in_##T in1, qx5_iec_in_##T in2) { return Find(in1, in2); }                \
    void MOVE_##T(qx5_iec_out_##T target, qx5_iec_in_##T source) { Move(target, source); }
QX5_IEC_STRING_TYPES(QX5_IEC_DEFINE_STRING_FUNCTIONS)
#undef QX5_IEC_DEFINE_STRING_FUNCTIONS

WSTRING1 *STRING_TO_WSTRING(const STRING1 *in)
{
    Text<STRING1> t = TextOf(in);
    WSTRING1 *w = AllocTemporary<WSTRING1>((int32_t)t.n);
    if (w == nullptr) return nullptr;
    // Each byte, read unsigned, becomes the unit of the same value, so 0xE9 becomes 0x00E9. An
    // empty input gives null from AllocTemporary.
    for (size_t i = 0; i < t.n; ++i) w->body[i] = (unsigned char)t.chars[i];
    return w;
}

STRING1 *WSTRING_TO_STRING(const WSTRING1 *in)
{
    Text<WSTRING1> t = TextOf(in);
    if (t.n == 0) return nullptr;
    size_t bytes = 0;
    for (size_t i = 0; i < t.n; ++i) {
        uint16_t c = t.chars[i];
        bool pair = SurrogatePairAt(t, i);
        // First pass computes the UTF-8 length: 1 byte below 0x80, 2 below 0x800, 3 otherwise, and
        // 4 for a surrogate pair, which also consumes the low surrogate.
        bytes += pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (pair) ++i;
    }
    if (bytes > QX5_IEC_STRING_LIMIT) {
        runtime_error(1, QX5_IEC_ERR_STRING_OVERFLOW);
        return nullptr;
    }
    // Each unit takes at most 3 bytes (a pair takes 4 for 2 units), so 3 * t.n bounds bytes, and
    // the check above keeps bytes within the limit.
    size_t maximum = 3 * t.n < QX5_IEC_STRING_LIMIT ? 3 * t.n : QX5_IEC_STRING_LIMIT;
    STRING1 *s = AllocTemporary<STRING1>((int32_t)maximum);
    if (s == nullptr) return nullptr;
    unsigned char *out = reinterpret_cast<unsigned char *>(s->body);
    for (size_t i = 0; i < t.n; ++i) {
        uint32_t c = t.chars[i];
        if (SurrogatePairAt(t, i)) {
            // Example: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
            // written as four bytes.
            c = 0x10000u + ((c - 0xD800u) << 10) + (t.chars[++i] - 0xDC00u);
            *out++ = (unsigned char)(0xF0 | (c >> 18));
            *out++ = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            *out++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            *out++ = (unsigned char)(0x80 | (c & 0x3F));
        } else if (c < 0x80) {
            *out++ = (unsigned char)c;
        } else if (c < 0x800) {
            *out++ = (unsigned char)(0xC0 | (c >> 6));
            *out++ = (unsigned char)(0x80 | (c & 0x3F));
        } else {
            *out++ = (unsigned char)(0xE0 | (c >> 12));
            *out++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            *out++ = (unsigned char)(0x80 | (c & 0x3F));
        }
    }
    // The block was sized for maximum bytes, so the real length replaces current_length here; the
    // body is already zeroed beyond bytes.
    s->current_length = (uint16_t)bytes;
    s->body[bytes] = '\0';
    return s;
}
