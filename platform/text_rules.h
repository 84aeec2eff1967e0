// Upper-casing and comparisons on UTF-16 code units: one rule, one place.
//
// Upper-casing maps each code unit on its own, to one unit, so strings never
// change length. The lower case letters that change, and nothing else:
//   U+0061-U+007A (a-z)                        -> minus 0x20
//   U+00E0-U+00FE except U+00F7 (division)     -> minus 0x20
//   U+00FF (y diaeresis)                       -> U+0178
//   U+0101-U+0137 odd but U+0131,
//   U+014B-U+0177 odd                          -> minus 1 (Latin Extended-A pairs)
//   U+013A-U+0148 even, U+017A-U+017E even     -> minus 1
//   U+0131 (dotless i)                         -> U+0049 'I'
//   U+017F (long s)                            -> U+0053 'S'
//   U+03AC -> U+0386; U+03AD-U+03AF -> minus 0x25; U+03CC -> U+038C;
//   U+03CD-U+03CE -> minus 0x3F                (Greek with tonos)
//   U+03B1-U+03CB except U+03C2                -> minus 0x20 (Greek)
//   U+03C2 (final sigma)                       -> U+03A3
//   U+0430-U+044F -> minus 0x20; U+0450-U+045F -> minus 0x50 (Cyrillic)
// Every other unit is kept, among them U+00DF (sharp s), U+00B5 (micro sign),
// U+0138 (kra), U+0149, U+0390, U+03B0 and all surrogates.
#pragma once

#include <string>
#include <string_view>

char16_t UpperChar(char16_t c);
std::u16string UpperCase(std::u16string_view s);

// Case-blind comparison: both sides upper-cased unit by unit, then compared by
// unit value, a proper prefix sorting first. Returns -1, 0 or 1.
// "Equal ignoring case" everywhere in the server.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

// The locale comparison without flags (the object table's key comparison):
// case-sensitive, equal exactly when the code units are equal, ordered by unit
// value with a proper prefix first. Returns -1, 0 or 1.
int CompareLocale(std::u16string_view a, std::u16string_view b);
