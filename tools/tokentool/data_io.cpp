// Files, standard streams and text encodings of binary data.
#include "tools/tokentool/data_io.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tokentool {
namespace {
// Moves byte buffers between files or the standard streams and their hexadecimal, base64 and PEM
// forms. Encode and Decode pick a form by name and hand the work to the Hex and Base64 routines,
// while Pem and FromPem put marker lines around the base64 ones. A standard stream used here stays
// in binary mode afterwards. DecodeHex and DecodeBase64 clear their output first but can leave a
// partial result in it when they return false, so callers must test the result before using the
// bytes.
constexpr char kBase64Digits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kPemLine = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  // strchr also matches the terminating zero, which would yield the value 64, so a zero character
  // is ruled out first.
  const char* at = c == 0 ? nullptr : std::strchr(kBase64Digits, c);
  return at ? static_cast<int>(at - kBase64Digits) : -1;
}

bool ReadStream(std::FILE* stream, std::size_t limit, Bytes* bytes) {
  // In text mode the Windows runtime would turn CR LF into LF and end the input at Ctrl-Z, which
  // corrupts binary data.
  _setmode(_fileno(stream), _O_BINARY);
  std::uint8_t buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
    bytes->insert(bytes->end(), buffer, buffer + got);
    // Checked after each chunk, so an endless stream is given up at most 4096 bytes past the
    // limit.
    if (bytes->size() > limit) return false;
  }
  return !std::ferror(stream);
}
}  // namespace

bool ReadInput(const std::string& path, std::size_t limit, Bytes* bytes) {
  bytes->clear();
  if (path == "-") return ReadStream(stdin, limit, bytes);
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad() && bytes->size() <= limit;
}

bool WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (path.empty()) {
    // Text already buffered has to leave before the mode changes, or its line ends would go out
    // untranslated.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    return std::fflush(stdout) == 0 && written;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // Closing flushes; a failed open, write or flush leaves the stream in a failed state, so the
  // single test below covers all three.
  file.close();
  return static_cast<bool>(file);
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::string Base64(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The single byte 0x41 gives the group 0x410000 and the digit values 16 and 16, hence "QQ==";
    // two bytes give three digits and one "=".
    const unsigned group = (bytes[i] << 16) | (left > 1 ? bytes[i + 1] << 8 : 0) |
                           (left > 2 ? bytes[i + 2] : 0);
    text.push_back(kBase64Digits[(group >> 18) & 63]);
    text.push_back(kBase64Digits[(group >> 12) & 63]);
    text.push_back(left > 1 ? kBase64Digits[(group >> 6) & 63] : '=');
    text.push_back(left > 2 ? kBase64Digits[group & 63] : '=');
  }
  return text;
}

bool DecodeHex(const std::string& text, Bytes* bytes) {
  bytes->clear();
  // The first digit of a pair waits here; -1 means that none is waiting. Whitespace may therefore
  // even split a pair.
  int high = -1;
  for (char c : text) {
    if (IsSpace(c)) continue;
    const int value = HexValue(c);
    if (value < 0) return false;
    if (high < 0) {
      high = value;
    } else {
      bytes->push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  // An odd number of digits leaves one waiting and is refused.
  return high < 0;
}

bool DecodeBase64(const std::string& text, Bytes* bytes) {
  bytes->clear();
  unsigned group = 0;
  int bits = 0;
  int padding = 0;
  for (char c : text) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = Base64Value(c);
    // Once a "=" was seen, only more of them or whitespace may follow.
    if (value < 0 || padding > 0) return false;
    group = (group << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the low eight bits, so digits already used may stay in the group. For
      // "QQ==" the group is 1040 with 12 bits, and 1040 >> 4 is 65, or 0x41.
      bytes->push_back(static_cast<std::uint8_t>(group >> bits));
    }
  }
  // Six bits left over mean a lone final digit, too little for a byte. Two or four are the normal
  // remainder, and missing padding is accepted.
  return padding <= 2 && bits < 6;
}

std::string Pem(const char* label, std::span<const std::uint8_t> der) {
  const std::string body = Base64(der);
  std::string text = std::string("-----BEGIN ") + label + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += kPemLine) text += body.substr(i, kPemLine) + "\n";
  return text + "-----END " + label + "-----\n";
}

bool FromPem(std::span<const std::uint8_t> text, const char* label, Bytes* der) {
  const std::string all(text.begin(), text.end());
  const std::string begin = std::string("-----BEGIN ") + label + "-----";
  const std::string end = std::string("-----END ") + label + "-----";
  const std::size_t from = all.find(begin);
  if (from == std::string::npos) return false;
  const std::size_t to = all.find(end, from);
  if (to == std::string::npos) return false;
  const std::size_t body = from + begin.size();
  // A block with an empty body is refused, as is one with header lines, because a colon is no
  // base64 digit.
  return DecodeBase64(all.substr(body, to - body), der) && !der->empty();
}

Bytes Encode(const std::string& format, std::span<const std::uint8_t> bytes) {
  if (format == "bin") return Bytes(bytes.begin(), bytes.end());
  // Any name other than bin and hex means base64, here and in Decode. The added line end does no
  // harm on the way back, since the decoders skip it.
  const std::string text = (format == "hex" ? Hex(bytes) : Base64(bytes)) + "\n";
  return Bytes(text.begin(), text.end());
}

bool Decode(const std::string& format, std::span<const std::uint8_t> text, Bytes* bytes) {
  if (format == "bin") {
    bytes->assign(text.begin(), text.end());
    return true;
  }
  const std::string all(text.begin(), text.end());
  return format == "hex" ? DecodeHex(all, bytes) : DecodeBase64(all, bytes);
}
}  // namespace tokentool
