// Helpers shared by the IEC library suites: an error recorder and string builders.
#ifndef QX5_IEC_TEST_SUPPORT_H
#define QX5_IEC_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "qx5_iec_errors.h"
#include "qx5_iec_strings.h"

namespace iectest {

// Collects every code handed to the error handler while it lives.
class ErrorRecorder {
public:
    ErrorRecorder() : previous_(on_error(Handler)) { Codes().clear(); }
    ~ErrorRecorder() { on_error(previous_); }
    ErrorRecorder(const ErrorRecorder &) = delete;
    ErrorRecorder &operator=(const ErrorRecorder &) = delete;
    // The codes raised since the last call.
    std::vector<int> Take()
    {
        std::vector<int> codes = Codes();
        Codes().clear();
        return codes;
    }

private:
    static std::vector<int> &Codes()
    {
        static std::vector<int> codes;
        return codes;
    }
    static int16_t Handler(int16_t code)
    {
        Codes().push_back(code);
        return code;
    }
    qx5_error_handler_t previous_;
};

inline std::vector<int> None()
{
    return {};
}
inline std::vector<int> Raised(int code)
{
    return {code};
}

// Owns the storage of the strings a test builds; frees the cycle's temporaries at the end.
class Strings {
public:
    ~Strings() { qx5_free_temporary_strings(); }
    // A STRING1 holding text with the given maximum (the text's length when -1).
    STRING1 *S(const std::string &text, int maximum = -1)
    {
        size_t max = maximum < 0 ? text.size() : (size_t)maximum;
        std::vector<unsigned char> &bytes = NewBlock(4 + (max > text.size() ? max : text.size()) + 1);
        STRING1 *s = reinterpret_cast<STRING1 *>(bytes.data());
        s->maximum_length = (uint16_t)max;
        s->current_length = (uint16_t)text.size();
        memcpy(s->body, text.data(), text.size());
        return s;
    }
    // A string whose current length claims more than its maximum.
    STRING1 *Corrupt()
    {
        STRING1 *s = S("abcdef", 8);
        s->maximum_length = 3;
        return s;
    }
    WSTRING1 *W(const std::u16string &text, int maximum = -1)
    {
        size_t max = maximum < 0 ? text.size() : (size_t)maximum;
        std::vector<unsigned char> &bytes =
            NewBlock(4 + 2 * ((max > text.size() ? max : text.size()) + 1));
        WSTRING1 *s = reinterpret_cast<WSTRING1 *>(bytes.data());
        s->maximum_length = (uint16_t)max;
        s->current_length = (uint16_t)text.size();
        memcpy(s->body, text.data(), 2 * text.size());
        return s;
    }
    WSTRING1 *CorruptW()
    {
        WSTRING1 *s = W(u"abcdef", 8);
        s->maximum_length = 3;
        return s;
    }

private:
    std::vector<unsigned char> &NewBlock(size_t n)
    {
        // Words, so that WSTRING1 storage is aligned.
        blocks_.emplace_back(n + 2, 0);
        return blocks_.back();
    }
    std::deque<std::vector<unsigned char>> blocks_;
};

inline std::string Text(const STRING1 *s)
{
    return s == nullptr ? std::string("<missing>") : std::string(s->body, s->current_length);
}

inline std::u16string Text(const WSTRING1 *s)
{
    return s == nullptr ? std::u16string(u"<missing>")
                        : std::u16string(reinterpret_cast<const char16_t *>(s->body), s->current_length);
}

}  // namespace iectest

#endif
