// Upper-casing and comparisons on UTF-16 code units: one rule, one place.
//
// Upper-casing maps each code unit on its own: ASCII a-z, Latin-1 letters
// U+00E0-U+00FE except U+00F7, U+00FF -> U+0178, the Latin Extended-A pairs,
// and Greek and Cyrillic lower case letters to their capitals. Every other unit
// is kept. Strings never change length.
#pragma once

#include <string>
#include <string_view>

char16_t UpperChar(char16_t c);
std::u16string UpperCase(std::u16string_view s);

// Case-blind comparison (both sides upper-cased unit by unit, then ordinal): <0, 0, >0.
// "Equal ignoring case" everywhere in the server.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

// The locale comparison without flags (the object table's key comparison):
// case-sensitive, equal exactly when the code units are equal, ordered by unit.
int CompareLocale(std::u16string_view a, std::u16string_view b);
