// What the device service's trace keeps: masked PINs and session material,
// headers, lengths and status words, and only its newest entries.
#include <gtest/gtest.h>

#include "sim/service/control_commands.h"
#include "sim/service/trace.h"
#include "tests/host/pin/pin_fixture.h"
#include "tests/host/simservice/wire_helpers.h"

namespace {
using simtest::Bytes;

// Upper case without separators, the same form as the trace text, so the result can be searched
// for in it directly.
std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}
// Gives a PIN the form it would have in an unmasked trace: "123456" becomes 313233343536.
std::string Hex(const std::string& text) { return Hex(Bytes(text.begin(), text.end())); }

// Each masked byte shows as two stars, so the text still tells how long the hidden data was. The
// rows also cover a length byte that disagrees with the command: whatever follows the header is
// masked, whether Lc is too large or too small.
TEST(TraceMaskTest, SecretsAreMaskedAndTheFramingStays) {
  const struct {
    const char* what;
    Bytes command;
    Bytes response;
    const char* text;
  } cases[] = {
      {"VERIFY", {0x00, 0x20, 0x00, 0x02, 0x03, '1', '2', '3'}, {0x90, 0x00},
       "T > 0020000203******\nT < 9000\n"},
      {"CHANGE REFERENCE DATA", {0x00, 0x24, 0x00, 0x01, 0x03, '1', 0xFF, '2'}, {0x63, 0xC9},
       "T > 0024000103******\nT < 63C9\n"},
      {"RESET RETRY COUNTER", {0x00, 0x2C, 0x00, 0x01, 0x02, '1', '2'}, {0x90, 0x00},
       "T > 002C000102****\nT < 9000\n"},
      {"VERIFY asking for the tries", {0x00, 0x20, 0x00, 0x01}, {0x63, 0xCA},
       "T > 00200001\nT < 63CA\n"},
      {"session set-up keeps its key reference",
       {0x00, 0x22, 0xF1, 0x00, 0x07, 0x95, 0x01, 0x01, 0x94, 0x02, 0xAB, 0xCD}, {0x90, 0x00},
       "T > 0022F10007950101********\nT < 9000\n"},
      {"challenge", {0x00, 0x84, 0x00, 0x00, 0x02}, {0x12, 0x34, 0x90, 0x00},
       "T > 0084000002\nT < ****9000\n"},
      {"protected command and answer with Le", {0x0C, 0xB0, 0x00, 0x00, 0x02, 0x8E, 0x00, 0x01},
       {0x99, 0x02, 0x90, 0x00, 0x8E, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00},
       "T > 0CB0000002****01\nT < ****************************9000\n"},
      {"Lc beyond the command", {0x0C, 0xD6, 0x00, 0x00, 0x09, 0x8E, 0x01}, {0x69, 0x88},
       "T > 0CD6000009****\nT < 6988\n"},
      {"Lc short of the command", {0x00, 0x20, 0x00, 0x01, 0x01, '1', '2', '3'}, {0x90, 0x00},
       "T > 0020000101******\nT < 9000\n"},
      {"plain commands stay", {0x00, 0xA4, 0x08, 0x00, 0x02, 0x15, 0x01}, {0x90, 0x00},
       "T > 00A40800021501\nT < 9000\n"},
  };
  for (const auto& c : cases) {
    const sim::TraceEntry entry =
        sim::MaskedTraceEntry("T", c.command.data(), c.command.size(), c.response);
    EXPECT_EQ(sim::TraceEntryText(entry), c.text) << c.what;
    // Masked bytes are not kept either.
    for (std::size_t i = entry.commandMaskBegin; i < entry.commandMaskEnd; ++i) {
      // The range excludes its end and is empty when nothing is masked. In the VERIFY row the six
      // stars stand for command bytes 5 to 7, which must read zero in the entry itself.
      EXPECT_EQ(entry.command[i], 0) << c.what;
    }
  }
}

class TraceTest : public vel::test::PinTokenTest {
 protected:
  std::string TraceText() { return sim::RunControlCommand(Service(), "trace").text; }

  // The host randoms, challenges and MACs that crossed the channel.
  std::vector<Bytes> SessionMaterial() {
    // Gathered from the transport's record, which holds the real bytes; the trace would show only
    // stars.
    std::vector<Bytes> material;
    const auto macOf = [&](const Bytes& bytes) {
      // A match needs ten bytes: tag, length and eight of MAC. Every position is tried without
      // parsing the objects, so a chance 8E 08 inside other data is collected as well.
      for (std::size_t i = 0; i + 10 <= bytes.size(); ++i) {
        if (bytes[i] == 0x8E && bytes[i + 1] == 0x08) {
          material.emplace_back(bytes.begin() + i + 2, bytes.begin() + i + 10);
        }
      }
    };
    for (const vel::test::Exchange& exchange : Transport().Exchanges()) {
      // Fourteen bytes are the ten-byte head of an APDU request plus a four-byte command header,
      // which makes the reads of command[0] and command[1] valid. Other codes and failed exchanges
      // are passed over.
      if (exchange.request.size() < 14 || exchange.request[0] != 5 || !exchange.reply) continue;
      const Bytes command(exchange.request.begin() + 10, exchange.request.end());
      const Bytes response = simtest::ReplyData(*exchange.reply);
      if (command[1] == 0x22 && command.size() > 8) {
        material.emplace_back(command.begin() + 10, command.end());  // after 94 09 lead
      } else if (command[0] == 0x00 && command[1] == 0x84 && response.size() > 2) {
        // Drops the status word, which the trace keeps readable. A response of status alone is
        // excluded by the size check; it would yield an empty string, which find reports in any
        // text.
        material.emplace_back(response.begin(), response.end() - 2);
      } else if ((command[0] & 0x0C) == 0x0C) {
        // Protected commands have both 0x0C bits set in their class byte; MACs are taken from both
        // directions.
        macOf(command);
        macOf(response);
      }
    }
    return material;
  }
};

TEST_F(TraceTest, NoPinOrSessionMaterialAfterSoVerificationAndAUserPinChange) {
  // Both records are emptied together, so the material searched for comes from the same calls as
  // the trace.
  Service().ClearTrace();
  Transport().Clear();
  ASSERT_EQ(Vel_ToKenVerifySo(handle_, "12345678", 8), 0);
  ASSERT_EQ(Vel_ToKenVerifySoSm(handle_, "12345678", 8), 0);
  ASSERT_EQ(Vel_ToKenChangeUser(handle_, "123456", 6, "654321", 6), 0);
  // Succeeds only if the change before it took effect, and puts the new PIN through a verification
  // too.
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, "654321", 6), 0);

  const std::string trace = TraceText();
  for (const char* pin : {"12345678", "123456", "654321"}) {
    EXPECT_EQ(trace.find(Hex(std::string(pin))), std::string::npos) << pin << "\n" << trace;
  }
  const std::vector<Bytes> material = SessionMaterial();
  // Without a minimum, a run that collected nothing would pass the loop below unnoticed.
  EXPECT_GE(material.size(), 6u);  // two sessions: randoms, challenges, MACs
  for (const Bytes& secret : material) {
    EXPECT_EQ(trace.find(Hex(secret)), std::string::npos) << Hex(secret) << "\n" << trace;
  }
  // Headers, lengths and status words stay readable.
  EXPECT_NE(trace.find("> 0020000208" + std::string(16, '*') + "\n"), std::string::npos) << trace;
  // 0D is 13 data bytes: two six-digit PINs and one byte between them, hence 26 stars.
  EXPECT_NE(trace.find("> 002400010D" + std::string(26, '*') + "\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("< 9000\n"), std::string::npos);
  // Each entry prints one command line and one response line. A notice of dropped entries would
  // add a line and break the count.
  EXPECT_EQ(static_cast<std::size_t>(std::count(trace.begin(), trace.end(), '\n')),
            2 * Service().Trace().size());
}

TEST_F(TraceTest, OnlyTheNewestEntriesWithinTheBoundAreKept) {
  Service().ClearTrace();
  // Commands of an unknown class, each about 2 KB, numbered in their last byte.
  constexpr int kCount = 100;
  // A hundred commands of 2000 bytes come to about 200 KB, enough to push older entries out. The
  // call's result is ignored, as only the traced entries matter here.
  for (int i = 0; i < kCount; ++i) {
    Bytes command(2000, 0x40);
    command.back() = static_cast<std::uint8_t>(i);
    std::uint8_t response[288];
    int length = 0;
    Vel_APDUDev(handle_, command.data(), static_cast<int>(command.size()), response, &length);
  }
  const std::vector<sim::TraceEntry> trace = Service().Trace();
  std::size_t bytes = 0;
  for (const sim::TraceEntry& entry : trace) bytes += entry.command.size() + entry.response.size();
  EXPECT_LE(bytes, sim::TraceLog::kByteLimit);
  // Guards against a log that meets the byte limit by keeping next to nothing.
  EXPECT_GT(trace.size(), 10u);
  // Kept and dropped entries must add up to all the commands sent.
  ASSERT_EQ(Service().TraceDropped(), kCount - trace.size());
  // The last command carries 99 in its final byte, so finding it at the back shows that the oldest
  // entries were the ones to go.
  EXPECT_EQ(trace.back().command.back(), kCount - 1);
  const std::string text = TraceText();
  // Searching backwards from position 0 can match only at the start of the text. With 70 entries
  // kept, it would have to begin "30 earlier entries dropped".
  EXPECT_EQ(text.rfind(std::to_string(kCount - trace.size()) + " earlier entries dropped\n", 0), 0u);

  // Clearing resets the dropped count as well as the entries; otherwise the notice would still
  // head an empty trace.
  Service().ClearTrace();
  EXPECT_EQ(Service().TraceDropped(), 0u);
  EXPECT_EQ(TraceText(), "trace empty\n");
}
}  // namespace
