// Wrapping of plain commands and unwrapping of protected responses, with the
// expected ciphertexts and MACs computed from OpenSSL, and the refusal of
// malformed input inside the given buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "card/sm.h"
#include "card/status.h"
#include "card_vectors.h"
#include "oracle.h"

namespace {
using oracle::Bytes;

// Parts may be braced byte lists or vectors; an empty part adds nothing.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 0x80 is added even to whole blocks, so 8 bytes become 16 and the padding can be removed
// without ambiguity.
Bytes Padded(Bytes data) {
  data.push_back(0x80);
  while (data.size() % 8 != 0) data.push_back(0);
  return data;
}

class SmTest : public testing::Test {
 protected:
  // Key and IV are filled before session_ is set up from them. A test that changes nothing runs
  // with command case 3, padding indicator 1 and no MAC prefix.
  SmTest() {
    std::copy(vectors::kKey1, vectors::kKey1 + 8, key_);
    std::copy(vectors::kKey2, vectors::kKey2 + 8, key_ + 8);
    std::copy(vectors::kIv, vectors::kIv + 8, iv_);
    session_ = {0, 1, 0x0C, 3, 1, iv_, key_, key_, 0};
  }

  // The input must already be a multiple of 8 bytes, since RetailMac reads whole blocks. MacPrefix
  // is read at call time, so a test has to set it before it builds an expected MAC or a protected
  // response.
  Bytes Mac(const Bytes& input) const {
    const Bytes prefixed = session_.MacPrefix == 1 ? Concat({Bytes(8, 0), input}) : input;
    return oracle::RetailMac(key_, key_ + 8, iv_, prefixed);
  }
  // CBC under both key halves with cipher padding switched off: the caller pads, and the
  // ciphertext is as long as the input.
  Bytes Encrypt(const Bytes& padded) const {
    return oracle::TripleDes(true, false, key_, key_ + 8, iv_, padded);
  }

  // Wraps a command laid into a 288-byte buffer (zeros after it) into a
  // separate 288-byte output; returns the sent bytes or the error in result_.
  Bytes Wrap(const Bytes& plain) {
    command_.assign(vel::kApduBufferSize, 0);
    std::copy(plain.begin(), plain.end(), command_.begin());
    // The 0xEE fill lets a refusal be checked for having written nothing; the return value alone
    // can't show that.
    output_.assign(vel::kApduBufferSize, 0xEE);
    result_ = CAPDUtoSM(&session_, command_.data(), static_cast<int>(plain.size()), output_.data());
    return result_ < 0 ? Bytes{} : Bytes(output_.begin(), output_.begin() + result_);
  }

  // A response of the given objects closed by 8E 08 and their MAC.
  Bytes Protect(const Bytes& objects) const {
    // The MAC covers the padded objects, but the padding itself is not part of the response.
    return Concat({objects, {0x8E, 0x08}, Mac(Padded(objects))});
  }

  // Unwraps from an exactly sized copy into an output of the given capacity.
  int Unwrap(const Bytes& response, int capacity = vel::kApduBufferSize) {
    Bytes exact = response;
    unwrapped_.assign(static_cast<std::size_t>(capacity), 0xEE);
    // Starts at -1 so that a length of 0 must have been written by the call.
    dataLength_ = -1;
    // 0x9000 stands for the outer status. A successful unwrap returns the status from the
    // protected 99 object instead, which the tests tell apart by using 6282 inside.
    return vel::UnwrapSmResponse(&session_, 0x9000, exact.data(), static_cast<int>(exact.size()),
                                 unwrapped_.data(), capacity, &dataLength_);
  }

  // Bytes 0 to 7 are the first key and 8 to 15 the second, used together for encryption and the
  // MAC.
  std::uint8_t key_[16];
  std::uint8_t iv_[16] = {};
  SmSession session_;
  Bytes command_, output_, unwrapped_;
  int result_ = 0;
  int dataLength_ = 0;
};

TEST_F(SmTest, SerialNumberReadUnderCaseTwo) {
  session_.CommandCase = 2;
  const Bytes macInput(vectors::kSerialMacInput, vectors::kSerialMacInput + 16);
  // The Le 0x11 moves into the object 97 01 11. The new Lc is 3 + 10 = 0x0D, where 10 is the MAC
  // object with its header, and a 00 closes the command as the outer Le: 5 + 13 + 1 = 19 bytes.
  const Bytes expected = Concat({{0x8C, 0x30, 0x00, 0x03, 0x0D, 0x97, 0x01, 0x11, 0x8E, 0x08}, Mac(macInput), {0x00}});
  // Ties the OpenSSL result to the recorded bytes before the wrapper is judged by it.
  EXPECT_EQ(expected, Bytes(vectors::kSerialWrapped, vectors::kSerialWrapped + 19));
  EXPECT_EQ(Wrap(Bytes(vectors::kSerialCommand, vectors::kSerialCommand + 5)), expected);

  // The same into the command buffer itself.
  Bytes buffer(vel::kApduBufferSize, 0);
  std::copy(vectors::kSerialCommand, vectors::kSerialCommand + 5, buffer.begin());
  // The output grows from 5 to 19 bytes over its own input, so the header and Le must be taken
  // before they are overwritten.
  ASSERT_EQ(CAPDUtoSM(&session_, buffer.data(), 5, buffer.data()), 19);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 19), expected);
}

TEST_F(SmTest, MacPrefixPutsAZeroBlockInFrontOfTheMacInput) {
  session_.CommandCase = 2;
  session_.MacPrefix = 1;
  const Bytes macInput(vectors::kSerialMacInput, vectors::kSerialMacInput + 16);
  const Bytes sent = Wrap(Bytes(vectors::kSerialCommand, vectors::kSerialCommand + 5));
  // The zero block enters only the MAC computation and is not sent: the length and the first 10
  // bytes stay the same, and only the 8 MAC bytes change.
  ASSERT_EQ(sent.size(), 19u);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 10), Bytes(vectors::kSerialWrapped, vectors::kSerialWrapped + 10));
  EXPECT_EQ(Bytes(sent.begin() + 10, sent.begin() + 18), Mac(macInput));
  EXPECT_NE(Bytes(sent.begin() + 10, sent.begin() + 18), Bytes(vectors::kSerialWrapped + 10, vectors::kSerialWrapped + 18));
}

// The token takes a 1-byte read's Le for an Lc: the card layer sends the zero
// byte that follows as its data, and only a command that holds it is wrapped.
TEST_F(SmTest, OneByteReadBinaryEncryptsTheZeroByteAfterLe) {
  // Six bytes are passed: Lc 01 and one zero data byte. That byte pads to one cipher block, so the
  // object is 2 + 1 + 8 = 11 bytes and the new Lc 11 + 10 = 0x15. Under case 3 no Le follows,
  // which gives 5 + 21 = 26.
  const Bytes sent = Wrap({0x00, 0xB0, 0x00, 0x10, 0x01, 0x00});
  const Bytes cipher = Encrypt({0x00, 0x80, 0, 0, 0, 0, 0, 0});
  const Bytes objects = Concat({{0x87, 0x09, 0x01}, cipher});
  const Bytes macInput = Padded(Concat({{0x0C, 0xB0, 0x00, 0x10, 0x80, 0, 0, 0}, objects}));
  EXPECT_EQ(sent, Concat({{0x0C, 0xB0, 0x00, 0x10, 0x15}, objects, {0x8E, 0x08}, Mac(macInput)}));
  EXPECT_EQ(sent.size(), 26u);
}

// An exactly sized command on the heap: the padding goes into a copy (the
// sanitizer catches any byte written or read past the command), and the
// command stays as it was.
TEST_F(SmTest, PadsInACopyAndNeverReadsPastTheGivenLength) {
  const Bytes plain = {0x00, 0xD6, 0x00, 0x00, 0x03, 0xA0, 0xA1, 0xA2};
  const std::size_t size = plain.size();
  std::unique_ptr<std::uint8_t[]> command(new std::uint8_t[size]);
  std::copy(plain.begin(), plain.end(), command.get());
  Bytes output(vel::kApduBufferSize, 0xEE);
  const int length = CAPDUtoSM(&session_, command.get(), static_cast<int>(size), output.data());
  const Bytes objects = Concat({{0x87, 0x09, 0x01}, Encrypt(Padded({0xA0, 0xA1, 0xA2}))});
  // Three data bytes pad to 8, giving an 11-byte object and 5 + 11 + 10 = 26 bytes in all, far
  // more than the 8-byte command could hold.
  ASSERT_EQ(length, static_cast<int>(5 + objects.size() + 10));
  EXPECT_EQ(Bytes(output.begin() + 5, output.begin() + 5 + static_cast<long>(objects.size())),
            objects);
  EXPECT_EQ(Bytes(command.get(), command.get() + size), plain);

  // One byte less than the Lc announces: refused, nothing written.
  std::fill(output.begin(), output.end(), 0xEE);
  // Lc 3 needs 5 + 3 = 8 bytes and only 7 are declared. The eighth exists in memory, so the
  // refusal has to come from the length argument.
  EXPECT_EQ(CAPDUtoSM(&session_, command.get(), static_cast<int>(size) - 1, output.data()),
            vel::kSmFailed);
  EXPECT_EQ(output, Bytes(vel::kApduBufferSize, 0xEE));
}

TEST_F(SmTest, DataObjectLengthsAndLimits) {
  struct Case {
    int lc;
    int indicator;
    // Holds the tag, the length and the indicator byte, which is the first byte of the value.
    Bytes objectHeader;  // empty: the command does not fit its Lc'
  };
  // The value is the padded data plus the indicator. 119 pads to 120, so 121 = 0x79 fits the short
  // form; 128 pads to 136, so 137 = 0x89 needs 81 in front. 239 gives 241, an object of 244 and
  // Lc' 254. 240 pads to 248, which makes an object of 252 and Lc' 262, more than one byte can
  // hold.
  const Case cases[] = {
      {128, 0x01, {0x87, 0x81, 0x89, 0x01}},  // a full padding block: long length form
      {119, 0x81, {0x87, 0x79, 0x81}},
      {239, 0x01, {0x87, 0x81, 0xF1, 0x01}},  // the largest that fits Lc'
      {240, 0x01, {}},
      {255, 0x01, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lc);
    // The indicator is sent as given, while the padding is the same for 0x01 and 0x81.
    session_.PaddingIndicator = c.indicator;
    Bytes data(static_cast<std::size_t>(c.lc));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes sent = Wrap(Concat({{0x00, 0xD6, 0x01, 0x02, static_cast<std::uint8_t>(c.lc)}, data}));
    // A command that is too long must be refused before any output, header included.
    if (c.objectHeader.empty()) {
      EXPECT_EQ(result_, vel::kSmFailed);
      EXPECT_EQ(output_, Bytes(vel::kApduBufferSize, 0xEE));
      continue;
    }
    const Bytes objects = Concat({c.objectHeader, Encrypt(Padded(data))});
    const Bytes macInput = Padded(Concat({{0x0C, 0xD6, 0x01, 0x02, 0x80, 0, 0, 0}, objects}));
    EXPECT_EQ(sent, Concat({{0x0C, 0xD6, 0x01, 0x02, static_cast<std::uint8_t>(objects.size() + 10)},
                            objects, {0x8E, 0x08}, Mac(macInput)}));
  }
}

TEST_F(SmTest, CaseOneMacsThePaddedHeaderOnly) {
  session_.CommandCase = 1;
  // The MAC covers the header with its class already changed from 80 to 8C, padded to one block.
  // The Lc 0A sent later is not covered.
  const Bytes mac = Mac({0x8C, 0x44, 0x00, 0x00, 0x80, 0, 0, 0});
  EXPECT_EQ(Wrap({0x80, 0x44, 0x00, 0x00}), Concat({{0x8C, 0x44, 0x00, 0x00, 0x0A, 0x8E, 0x08}, mac, {0x00}}));
}

TEST_F(SmTest, CaseFourAddsTheLeObjectAndLe) {
  session_.CommandCase = 4;
  const Bytes data = {0xA0, 0xA1, 0xA2};
  // The plain command has no Le of its own; the value in 97 01 03 equals its fifth byte, which
  // also counts the data. The objects take 11 + 3 = 14 bytes, so Lc' is 24.
  const Bytes objects = Concat({{0x87, 0x09, 0x01}, Encrypt(Padded(data)), {0x97, 0x01, 0x03}});
  const Bytes macInput = Padded(Concat({{0x0C, 0x2A, 0x9E, 0x9A, 0x80, 0, 0, 0}, objects}));
  EXPECT_EQ(Wrap(Concat({{0x00, 0x2A, 0x9E, 0x9A, 0x03}, data})),
            Concat({{0x0C, 0x2A, 0x9E, 0x9A, static_cast<std::uint8_t>(objects.size() + 10)}, objects, {0x8E, 0x08}, Mac(macInput), {0x00}}));
}

// Indicator 0 sends the data as a plain value object, as responses may carry it.
TEST_F(SmTest, PaddingIndicatorZeroSendsAPlainValueObject) {
  session_.PaddingIndicator = 0;
  // Tag 81 carries the data with neither padding nor an indicator byte, so Lc' is 4 + 10 = 0x0E.
  // The MAC input is still padded.
  const Bytes objects = {0x81, 0x02, 0xB1, 0xB2};
  const Bytes macInput = Padded(Concat({{0x0C, 0xE0, 0x00, 0x00, 0x80, 0, 0, 0}, objects}));
  EXPECT_EQ(Wrap({0x00, 0xE0, 0x00, 0x00, 0x02, 0xB1, 0xB2}),
            Concat({{0x0C, 0xE0, 0x00, 0x00, 0x0E}, objects, {0x8E, 0x08}, Mac(macInput)}));
}

TEST_F(SmTest, WrappingRefusalsSendNothing) {
  struct Case {
    int commandCase;
    int indicator;
    Bytes command;
    int result;
  };
  // A zero fifth byte gives kSmZeroLength in cases 2, 3 and 4, apart from the general failure. The
  // command 00 B0 00 10 01 fails although Wrap's buffer has a zero after it: only bytes within the
  // given length count as data.
  const Case cases[] = {
      {3, 1, {0x00, 0x20, 0x00, 0x01, 0x00}, vel::kSmZeroLength},  // VERIFY without data
      {2, 1, {0x80, 0x30, 0x00, 0x03, 0x00}, vel::kSmZeroLength},
      {4, 1, {0x00, 0x2A, 0x9E, 0x9A, 0x00}, vel::kSmZeroLength},
      {3, 2, {0x00, 0xD6, 0x00, 0x00, 0x01, 0x55}, vel::kSmBadPadding},
      {5, 1, {0x00, 0xD6, 0x00, 0x00, 0x01, 0x55}, vel::kSmFailed},
      {0, 1, {0x00, 0xD6, 0x00, 0x00, 0x01, 0x55}, vel::kSmFailed},
      // Shorter than the Lc or Le byte, or than the data the Lc announces.
      {3, 1, {0x00, 0xB0, 0x00, 0x10, 0x01}, vel::kSmFailed},
      {3, 1, {0x00, 0xD6, 0x00, 0x00, 0x04, 0x55, 0x55, 0x55}, vel::kSmFailed},
      {2, 1, {0x80, 0x30, 0x00, 0x03}, vel::kSmFailed},
      {1, 1, {0x80, 0x44, 0x00}, vel::kSmFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << c.commandCase << " indicator " << c.indicator);
    // Both fields are set for each row because the rows share one session.
    session_.CommandCase = c.commandCase;
    session_.PaddingIndicator = c.indicator;
    // The returned bytes are empty on an error, so the checks use result_ and output_.
    Wrap(c.command);
    EXPECT_EQ(result_, c.result);
    EXPECT_EQ(output_, Bytes(vel::kApduBufferSize, 0xEE));
  }
}

TEST_F(SmTest, NullSessionPassesBytesThrough) {
  Bytes command = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  Bytes output(vel::kApduBufferSize, 0xEE);
  // Without a session the return value is the unchanged length. The accepted range ends at
  // kApduBufferSize, and both a negative length and one byte more are refused.
  ASSERT_EQ(CAPDUtoSM(nullptr, command.data(), 7, output.data()), 7);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 7), command);
  EXPECT_EQ(CAPDUtoSM(nullptr, command.data(), -1, output.data()), vel::kSmFailed);
  EXPECT_EQ(CAPDUtoSM(nullptr, command.data(), vel::kApduBufferSize + 1, output.data()), vel::kSmFailed);

  const Bytes response = {0x11, 0x22, 0x33};
  Bytes out(3);
  int dataLength = -1;
  // The outer status is returned as given, even an error such as 6A82, and only the data is
  // copied. No status bytes are appended, so a capacity of 3 is enough for 3 bytes.
  EXPECT_EQ(vel::UnwrapSmResponse(nullptr, 0x6A82, response.data(), 3, out.data(), 3, &dataLength), 0x6A82);
  EXPECT_EQ(out, response);
  EXPECT_EQ(dataLength, 3);
  EXPECT_EQ(vel::UnwrapSmResponse(nullptr, 0x9000, response.data(), 3, out.data(), 2, &dataLength),
            vel::kSmFailed);
}

TEST_F(SmTest, StatusOnlyResponse) {
  const Bytes response = Protect({0x99, 0x02, 0x90, 0x00});
  EXPECT_EQ(Unwrap(response), vel::kSwSuccess);
  EXPECT_EQ(dataLength_, 0);
  // The status is written behind the data but is not counted in the data length.
  EXPECT_EQ(Bytes(unwrapped_.begin(), unwrapped_.begin() + 2), (Bytes{0x90, 0x00}));

  // Flips bits 0, 21, 42 and 63, which lie in MAC bytes 0, 2, 5 and 7. The MAC starts at offset 6,
  // after the 4-byte status object and 8E 08.
  for (std::size_t bit = 0; bit < 64; bit += 21) {
    Bytes tampered = response;
    tampered[6 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(Unwrap(tampered), vel::kSmMacMismatch) << bit;
    EXPECT_EQ(unwrapped_, Bytes(vel::kApduBufferSize, 0xEE));
  }
  // These MACs are correct, so the refusal comes from the status: the object is absent, or has 3
  // bytes instead of 2.
  EXPECT_EQ(Unwrap(Protect({0x81, 0x02, 0xAB, 0xCD})), vel::kSmNoStatus);
  EXPECT_EQ(Unwrap(Protect({0x99, 0x03, 0x90, 0x00, 0x00})), vel::kSmNoStatus);
}

TEST_F(SmTest, EncryptedDataObjectIsDecryptedAndUnpadded) {
  Bytes plain(17);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(0x30 + i);
  // The padded text ends in 00 80 and six zeros. Unpadding has to stop at the last 0x80, because
  // stripping zeros further would lose this byte.
  plain[16] = 0x00;  // a trailing zero of the data survives the unpadding
  // 17 bytes pad to 24, and the indicator makes the value 25 = 0x19.
  const Bytes response = Protect(Concat({{0x87, 0x19, 0x01}, Encrypt(Padded(plain)), {0x99, 0x02, 0x62, 0x82}}));
  EXPECT_EQ(Unwrap(response), 0x6282);
  ASSERT_EQ(dataLength_, 17);
  EXPECT_EQ(Bytes(unwrapped_.begin(), unwrapped_.begin() + 19), Concat({plain, {0x62, 0x82}}));

  // Into the response buffer itself.
  Bytes buffer = response;
  int dataLength = 0;
  // Input and output are the same 41 bytes, so the MAC must be checked before the plaintext
  // overwrites what it covers.
  ASSERT_EQ(vel::UnwrapSmResponse(&session_, 0x9000, buffer.data(), static_cast<int>(buffer.size()),
                                  buffer.data(), static_cast<int>(buffer.size()), &dataLength), 0x6282);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 19), Concat({plain, {0x62, 0x82}}));
}

TEST_F(SmTest, PlainDataObjectInLongFormAndMacPrefix) {
  session_.MacPrefix = 1;
  Bytes value(144);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
  // 144 = 0x90 is above 127, so the length takes the extra 81. Protect already uses the prefix set
  // above.
  const Bytes response = Protect(Concat({{0x81, 0x81, 0x90}, value, {0x99, 0x02, 0x90, 0x00}}));
  EXPECT_EQ(Unwrap(response), vel::kSwSuccess);
  ASSERT_EQ(dataLength_, 144);
  EXPECT_EQ(Bytes(unwrapped_.begin(), unwrapped_.begin() + 146), Concat({value, {0x90, 0x00}}));

  // The same bytes fail once the prefix is off, so both sides must agree on this setting.
  session_.MacPrefix = 0;
  EXPECT_EQ(Unwrap(response), vel::kSmMacMismatch);
}

TEST_F(SmTest, MalformedResponsesAreRefusedWithinTheirBuffers) {
  const Bytes status = {0x99, 0x02, 0x90, 0x00};
  const Bytes mac = Mac(Padded(status));
  struct Case {
    const char* what;
    Bytes response;
    int result;
  };
  // Rows built with Protect carry a valid MAC and so reach the checks behind it; the others fail
  // while the MAC object is located or measured. A MAC object announcing 8 bytes with 5 present is
  // a general failure, while one announcing 7 has its own code.
  const Case cases[] = {
      {"no MAC object", status, vel::kSmZeroLength},
      {"empty", {}, vel::kSmZeroLength},
      {"ends at the MAC tag", Concat({status, {0x8E}}), vel::kSmFailed},
      {"MAC cut short", Concat({status, {0x8E, 0x08}, Bytes(mac.begin(), mac.begin() + 5)}), vel::kSmFailed},
      {"MAC object of 7", Concat({status, {0x8E, 0x07}, Bytes(mac.begin(), mac.begin() + 7)}), vel::kSmBadMacLength},
      {"object runs past the end", Concat({{0x87, 0x7F, 0x01}, Bytes(8, 0), status, {0x8E, 0x08}, mac}), vel::kSmZeroLength},
      {"long length byte missing", {0x87, 0x81}, vel::kSmZeroLength},
      {"ciphertext not whole blocks", Protect(Concat({{0x87, 0x0A, 0x01}, Bytes(9, 0x11), status})), vel::kSmFailed},
      {"data object without indicator", Protect(Concat({{0x87, 0x00}, status})), vel::kSmFailed},
      {"status object of 1", Protect({0x99, 0x01, 0x90}), vel::kSmNoStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Unwrap(c.response), c.result);
    EXPECT_EQ(unwrapped_, Bytes(vel::kApduBufferSize, 0xEE));
  }
  // A control: if the fixture were broken, the refusals above would prove nothing.
  EXPECT_EQ(Unwrap(Protect(status)), vel::kSwSuccess) << "the fixture itself is well-formed";
}

TEST_F(SmTest, OutputCapacityBoundsTheUnwrappedData) {
  const Bytes plain(17, 0x42);
  const Bytes response = Protect(Concat({{0x87, 0x19, 0x01}, Encrypt(Padded(plain)), {0x99, 0x02, 0x90, 0x00}}));
  // The output needs 17 data bytes plus 2 for the status, so 18 is one too few even though the
  // data alone would fit.
  EXPECT_EQ(Unwrap(response, 18), vel::kSmFailed);
  EXPECT_EQ(unwrapped_, Bytes(18, 0xEE));
  EXPECT_EQ(Unwrap(response, 19), vel::kSwSuccess);
  EXPECT_EQ(dataLength_, 17);

  // One byte above the buffer size is refused whatever the output capacity is.
  Bytes oversize(vel::kApduBufferSize + 1, 0);
  EXPECT_EQ(Unwrap(oversize), vel::kSmFailed);
}

TEST(FindSmObject, StepsOverObjectsAndNeverPastTheEnd) {
  struct Case {
    Bytes bytes;
    int tag;
    int position;
  };
  // Positions are offsets of the tag byte, and -1 means not found. In the third row 81 81 01 is a
  // long-form header for one byte, so the next object starts at 3 + 1 = 4. A header or value that
  // is cut short ends the search.
  const Case cases[] = {
      {{0x99, 0x02, 0x90, 0x00}, 0x99, 0},
      {{0x81, 0x02, 0x99, 0x99, 0x99, 0x02, 0x90, 0x00}, 0x99, 4},  // the tag inside a value is skipped
      {{0x81, 0x81, 0x01, 0x99, 0x8E, 0x08}, 0x8E, 4},
      {{0x81, 0x05, 0x01}, 0x8E, -1},
      {{0x81}, 0x8E, -1},
      {{0x81, 0x85}, 0x8E, -1},
      {{}, 0x8E, -1},
  };
  for (const auto& c : cases) {
    const Bytes exact = c.bytes;
    EXPECT_EQ(vel::FindSmObject(exact.data(), 0, c.tag, static_cast<int>(exact.size())), c.position);
  }
}
}  // namespace
