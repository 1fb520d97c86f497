// A model of the token's firmware: ISO 7816-4 files, PINs with retry counters,
// secure messaging from the card's side, RSA keys, the proprietary commands,
// and a token image on disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
// What a fresh token is issued with. The defaults: serial 0000001234ABCDEF,
// user PIN "123456", SO PIN "12345678", 10 tries for each PIN, the default-PIN
// flag 0 (the user PIN not yet changed). PINs are 1 to 32 characters.
struct Personalisation {
  std::string serialHex = "0000001234ABCDEF";  // 16 hex characters: the 8 serial bytes
  std::string userPin = "123456";
  std::string soPin = "12345678";
  std::uint8_t retryLimitCode = 0;  // flags byte 4: 1 = 6 tries, else 10
  std::uint8_t defaultPinFlag = 0;  // flags byte 0
};

class SimToken {
 public:
  // A freshly personalised token: file tree, 8 empty container slots, PINs.
  // Throws std::invalid_argument for a serial or PIN of the wrong form.
  static SimToken Personalise(const Personalisation& personalisation);
  // The token of an image file, or nothing when the file is missing or damaged.
  static std::optional<SimToken> LoadImage(const std::string& path);
  // Writes the image so that a crash leaves the old or the new file, never a torn one.
  bool SaveImage(const std::string& path) const;
  // The bytes SaveImage writes; WriteImageFile writes them the same way.
  std::vector<std::uint8_t> Image() const;
  static bool WriteImageFile(const std::string& path, const std::vector<std::uint8_t>& image);

  SimToken(SimToken&&) noexcept;
  SimToken& operator=(SimToken&&) noexcept;
  ~SimToken();

  // One command APDU; the full response (data, then SW1 SW2).
  std::vector<std::uint8_t> Transmit(const std::uint8_t* apdu, std::size_t length);
  // Power cycle: security state and current file cleared; the answer-to-reset.
  std::vector<std::uint8_t> Reset();

  // Control for tests and integrators. keyReference 1 user PIN, 2 SO PIN;
  // any other reference, a PIN of the wrong form, or tries outside 0 to the
  // retry limit, throws std::invalid_argument. A new PIN gets the full number of tries.
  void SetPin(int keyReference, const std::string& pin);
  void SetTriesLeft(int keyReference, int tries);
  int TriesLeft(int keyReference) const;
  // Tries a PIN starts with: 6 or 10, as the flags file says.
  int RetryLimit() const;
  std::string SerialHex() const;
  // Counts every change of the persistent state, so a holder knows when to save.
  std::uint64_t Generation() const;

  // Direct file access for tests (by file identifier inside 1501, or 1101 etc.).
  // SetFileContent replaces an elementary file's content and size; false when
  // there is no such file or no room.
  std::optional<std::vector<std::uint8_t>> FileContent(std::uint16_t fileId) const;
  bool SetFileContent(std::uint16_t fileId, const std::vector<std::uint8_t>& content);

 private:
  struct State;
  explicit SimToken(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
}  // namespace sim
