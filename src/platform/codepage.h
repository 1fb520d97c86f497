// Seam: narrow text to UTF-16 in a given code page. On Windows (the product and
// the in-process seams of the win build) the system converts; natively iconv
// does, with the ANSI code page taken as GBK.
#pragma once
#include <cstddef>
#include <string>

namespace vel {
constexpr unsigned kCodePageAnsi = 0;  // the system's ANSI code page (CP_ACP)
constexpr unsigned kCodePageGbk = 936;

// Strict: bytes that are no text of the code page fail the conversion.
// Replace: they become the code page's default character.
enum class WidenMode { Strict, Replace };

// Converts length bytes of text; false (and out empty) when the conversion
// fails.
bool WidenText(unsigned codePage, const char* text, std::size_t length, std::u16string* out,
               WidenMode mode = WidenMode::Strict);
}  // namespace vel
