#include "platform/injection/x_keysyms.h"

#include "platform/injection/input_injector.h"
#include "protocol/key_names.h"

// Constants only: X.h's macros (None, Bool, …) would clash with Qt names.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace tw::xkeys {

namespace {

struct KeysymEntry {
    int keyCode;
    unsigned long keysym;
};

constexpr KeysymEntry keyCodeKeysyms[] = {
    {0, XK_a}, {11, XK_b}, {8, XK_c}, {2, XK_d}, {14, XK_e}, {3, XK_f}, {5, XK_g}, {4, XK_h},
    {34, XK_i}, {38, XK_j}, {40, XK_k}, {37, XK_l}, {46, XK_m}, {45, XK_n}, {31, XK_o},
    {35, XK_p}, {12, XK_q}, {15, XK_r}, {1, XK_s}, {17, XK_t}, {32, XK_u}, {9, XK_v},
    {13, XK_w}, {7, XK_x}, {16, XK_y}, {6, XK_z},
    {29, XK_0}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {23, XK_5}, {22, XK_6},
    {26, XK_7}, {28, XK_8}, {25, XK_9},
    {24, XK_equal}, {27, XK_minus}, {30, XK_bracketright}, {33, XK_bracketleft},
    {39, XK_apostrophe}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},
    {44, XK_slash}, {47, XK_period}, {50, XK_grave},
    {36, XK_Return}, {48, XK_Tab}, {49, XK_space}, {51, XK_BackSpace}, {53, XK_Escape},
    {117, XK_Delete}, {115, XK_Home}, {119, XK_End}, {116, XK_Prior}, {121, XK_Next},
    {123, XK_Left}, {124, XK_Right}, {125, XK_Down}, {126, XK_Up},
    {55, XK_Super_L}, {56, XK_Shift_L}, {57, XK_Caps_Lock}, {58, XK_Alt_L}, {59, XK_Control_L},
    {60, XK_Shift_R}, {61, XK_Alt_R}, {62, XK_Control_R},
    {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4}, {96, XK_F5}, {97, XK_F6},
    {98, XK_F7}, {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12},
    {105, XK_F13}, {107, XK_F14}, {113, XK_F15}, {106, XK_F16}, {64, XK_F17}, {79, XK_F18},
    {80, XK_F19}, {90, XK_F20},
    {72, XF86XK_AudioRaiseVolume}, {73, XF86XK_AudioLowerVolume}, {74, XF86XK_AudioMute},
};

// Outermost first.
constexpr struct {
    quint64 flag;
    unsigned long keysym;
} modifierKeysyms[] = {
    {keyflag::control, XK_Control_L},
    {keyflag::alternate, XK_Alt_L},
    {keyflag::shift, XK_Shift_L},
    {keyflag::command, XK_Super_L},
};

} // namespace

unsigned long forKeyCode(int keyCode)
{
    for (const auto &entry : keyCodeKeysyms)
        if (entry.keyCode == keyCode)
            return entry.keysym;
    return noSymbol;
}

unsigned long forCharacter(char32_t c)
{
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff)
        return noSymbol;
    // Latin-1 keysyms are the code points; everything else has the Unicode form.
    return c <= 0xff ? c : (0x01000000 | c);
}

unsigned long forText(const QString &text)
{
    const QList<uint> codePoints = text.toUcs4();
    return codePoints.size() == 1 ? forCharacter(char32_t(codePoints.first())) : noSymbol;
}

unsigned long forName(const QString &name)
{
    if (name == keys::mediaPlay)
        return XF86XK_AudioPlay;
    if (name == keys::mediaNext)
        return XF86XK_AudioNext;
    if (name == keys::mediaPrev)
        return XF86XK_AudioPrev;
    return noSymbol;
}

QList<unsigned long> modifiersFor(quint64 flags)
{
    QList<unsigned long> keysyms;
    for (const auto &m : modifierKeysyms)
        if (flags & m.flag)
            keysyms << m.keysym;
    return keysyms;
}

} // namespace tw::xkeys
