// Bytes in and out: files or the standard streams, and the text forms the
// tool reads and writes (hexadecimal, base64, PEM).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tokentool {
using Bytes = std::vector<std::uint8_t>;

// The whole file, or standard input for "-". False when it cannot be read or
// holds more than limit bytes.
bool ReadInput(const std::string& path, std::size_t limit, Bytes* bytes);
// Into the file (replaced), or to standard output, unchanged, when path is empty.
bool WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes);

std::string Hex(std::span<const std::uint8_t> bytes);  // upper case
std::string Base64(std::span<const std::uint8_t> bytes);
// Whitespace between the digits is skipped; false on anything else.
bool DecodeHex(const std::string& text, Bytes* bytes);
bool DecodeBase64(const std::string& text, Bytes* bytes);

// "-----BEGIN label-----", base64 lines of 64 characters, "-----END label-----".
std::string Pem(const char* label, std::span<const std::uint8_t> der);
// The DER of the first PEM block with the label; false when there is none.
bool FromPem(std::span<const std::uint8_t> text, const char* label, Bytes* der);

// bin, hex or base64 (with a line end after the text forms).
Bytes Encode(const std::string& format, std::span<const std::uint8_t> bytes);
bool Decode(const std::string& format, std::span<const std::uint8_t> text, Bytes* bytes);
}  // namespace tokentool
