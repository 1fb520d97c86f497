// Writes the seed inputs of the targets that do not run the module's token
// operations (those are recorded by running token_responses with
// VELFUZZ_RECORD set, see fuzz/README.md): images of a fresh and of a used
// token, command sequences of the module's own commands, the device
// service's replies to the module's requests, and control commands.
//   record_seeds FOLDER
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/common/fresh_service.h"
#include "fuzz/common/scratch.h"
#include "platform/host/host_transport.h"
#include "platform/host/host_ui.h"
#include "sim/service/device_service.h"
#include "sim/service/wire_format.h"
#include "sim/token/secure_channel.h"
#include "sim/token/sim_token.h"
#include "token/select_device.h"

namespace {
namespace wire = sim::wire;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Set by main before the first seed is written; Write places its target folders under it.
fs::path root;

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An image with the checksum left to the harness (first byte 0).
void ImageSeed(const std::string& name, sim::SimToken& token) {
  // The same scratch file serves every image, so it has to be read back before the next call
  // overwrites it.
  const fs::path path = fs::path(velfuzz::ScratchDirectory()) / "seed.img";
  token.SaveImage(path.string());
  Bytes image = ReadAll(path);
  // Four checksum bytes go and one leading byte comes in, so a seed is three bytes shorter than
  // its image. An image under four bytes would make the unsigned size wrap.
  image.resize(image.size() - 4);
  image.insert(image.begin(), 0);
  Write("sim_image", name, image);
}

void ImageSeeds() {
  sim::SimToken fresh = sim::SimToken::Personalise({});
  ImageSeed("fresh", fresh);
  sim::Personalisation other;
  other.serialHex = "0123456789ABCDEF";
  other.retryLimitCode = 1;
  sim::SimToken used = sim::SimToken::Personalise(other);
  // This is a copy, so the edit reaches the token only through SetFileContent. sizeof name counts
  // the terminator: "container" takes 10 bytes, at offsets 64 to 73, and the file must hold at
  // least 74.
  Bytes directory = *used.FileContent(0x1101);
  const char name[] = "container";
  std::copy(name, name + sizeof name, directory.begin() + 64);
  used.SetFileContent(0x1101, directory);
  used.SetFileContent(0x1F01, Bytes(16, 1));
  used.SetTriesLeft(1, 3);
  ImageSeed("used", used);
}

// The length is a single byte, so a command may have at most 255 bytes; a longer one would be
// recorded with a truncated length. The command 00 84 00 00 10 under control byte 0 becomes 00 05
// 00 84 00 00 10.
Bytes Record(std::uint8_t ctl, const Bytes& command) {
  Bytes record = {ctl, static_cast<std::uint8_t>(command.size())};
  record.insert(record.end(), command.begin(), command.end());
  return record;
}

Bytes Join(const std::vector<Bytes>& records) {
  Bytes joined;
  for (const Bytes& record : records) joined.insert(joined.end(), record.begin(), record.end());
  return joined;
}

// The module's plain commands, and its protected ones in their plain form
// (control byte 1 + 4 * (kr - 1) + 16 * (case - 1)).
void CommandSeeds() {
  const Bytes selectApp = {0x00, 0xA4, 0x08, 0x00, 0x02, 0x15, 0x01};
  const Bytes selectDir = {0x00, 0xA4, 0x08, 0x00, 0x04, 0x15, 0x01, 0x11, 0x01};
  Write("sim_commands", "plain",
        Join({Record(0, {0x00, 0xA4, 0x00, 0x00, 0x00}), Record(0, selectDir),
              Record(0, {0x00, 0xB0, 0x00, 0x00, 0x80}), Record(0, {0x00, 0x84, 0x00, 0x00, 0x10}),
              Record(0, {0x00, 0x20, 0x00, 0x01, 0x00}),
              Record(0, {0x00, 0x20, 0x00, 0x02, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'}),
              Record(0, {0x80, 0x84, 0x00, 0x00, 0x00}), Record(2, {})}));
  // By the formula above, user is key reference 1 in case 1 (1), fixed is key reference 3 in case
  // 1 (9), and serial is key reference 3 in case 2 (25).
  const std::uint8_t user = 1, fixed = 1 + 4 * 2, serial = 1 + 4 * 2 + 16;
  Write("sim_commands", "serial", Join({Record(serial, {0x80, 0x30, 0x00, 0x03, 0x11})}));
  Write("sim_commands", "container",
        Join({Record(0, selectDir), Record(0, {0x00, 0x22, 0xF1, 0x05, 0x03, 0x95, 0x01, 0x03}),
              Record(fixed, [] {
                // Lc 0x44 announces 68 data bytes; the resize to 5 + 68 = 73 keeps the header and
                // fills the rest with 0x41.
                Bytes update = {0x00, 0xD6, 0x00, 0x00, 0x44};
                update.resize(5 + 0x44, 0x41);
                return update;
              }())}));
  // Creates file 0203 with a size of 0x0100, writes its start, reads ten bytes back and deletes
  // it, so the order matters. The four bytes written are a DER sequence header: 4 bytes plus a
  // content length of 0x00FC (252) make exactly the 256 bytes of the file.
  Write("sim_commands", "files",
        Join({Record(0, selectApp),
              Record(user, {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x81, 0x02, 0x01, 0x00, 0x82,
                            0x01, 0x01, 0x83, 0x02, 0x02, 0x03, 0x86, 0x06, 0, 0, 0, 0, 0, 0, 0x88,
                            0x01, 0xFF}),
              Record(0, {0x00, 0xD6, 0x00, 0x00, 0x04, 0x30, 0x82, 0x00, 0xFC}),
              Record(0, {0x00, 0xB0, 0x00, 0x00, 0x0A}),
              Record(user, {0x00, 0xE4, 0x02, 0x0C, 0x02, 0x02, 0x03})}));
  // The last command's data is the old PIN, a 0xFF separator and the new PIN: 6 + 1 + 6 = 13
  // bytes, its Lc of 0x0D.
  Write("sim_commands", "pin-proof",
        Join({Record(0, {0x00, 0xA4, 0x08, 0x00, 0x04, 0x15, 0x01, 0x11, 0x02}),
              Record(0, {0x00, 0x22, 0xF1, 0x04, 0x03, 0x95, 0x01, 0x01}),
              Record(user, {0x00, 0xB0, 0x00, 0x00, 0x01}),
              Record(0, {0x00, 0x24, 0x00, 0x01, 0x0D, '1', '2', '3', '4', '5', '6', 0xFF, '6', '5',
                         '4', '3', '2', '1'})}));
}

// Unlike Record, the length takes two bytes, low byte first, and there is no control byte. The
// reply {0, 0} becomes 02 00 00 00. A length of 0xFFFF must not occur, as device_replies takes it
// for a failed exchange.
Bytes Reply(const Bytes& bytes) {
  Bytes record = {static_cast<std::uint8_t>(bytes.size()), static_cast<std::uint8_t>(bytes.size() >> 8)};
  record.insert(record.end(), bytes.begin(), bytes.end());
  return record;
}

// The service's replies to Vel_SelectDev on two tokens, as it asks for them.
Bytes SelectionReplies() {
  const fs::path folder = fs::path(velfuzz::ScratchDirectory()) / "selection";
  // Clears whatever state an earlier call left in this process's folder, so the service starts
  // from new tokens.
  fs::remove_all(folder);
  sim::ServiceOptions options;
  options.stateDirectory = folder.string();
  options.tokenCount = 2;
  sim::DeviceService service(options);
  Bytes replies;
  vel::host::SetTransport([&](const std::uint8_t* request, int length, std::uint8_t* reply,
                              unsigned* replyLength) {
    const auto answer = service.HandleRequest(request, static_cast<std::size_t>(length));
    // A request without an answer fails the exchange and leaves no record, so the seed holds
    // answered requests only.
    if (!answer) return false;
    std::copy(answer->begin(), answer->end(), reply);
    *replyLength = static_cast<unsigned>(answer->size());
    // The same record form as Reply, appended in the order in which the module asks.
    replies.push_back(static_cast<std::uint8_t>(answer->size()));
    replies.push_back(static_cast<std::uint8_t>(answer->size() >> 8));
    replies.insert(replies.end(), answer->begin(), answer->end());
    return true;
  });
  // Must be queued before the call below, which consumes it. Choice 1 is the second token, the
  // choice device_replies also makes, so the recorded replies fit the requests of its replay.
  vel::host::Ui().deviceChoices.push_back(1);
  char name[vel::kDeviceNameSize] = {};
  int length = 0;
  Vel_SelectDev(name, &length);
  // The transport lambda holds references to the local service and replies, so it has to be
  // removed before they go out of scope.
  vel::host::SetTransport(nullptr);
  return replies;
}

// The service's replies to the requests of device_replies' script 0: list
// twice, two opens, an APDU, two closes, a reset, the information,
// initialise and finalise, then the selection's.
void DeviceReplySeeds() {
  const auto service = velfuzz::FreshService();
  // Dereferences the answer unchecked, so it is only for requests that the service answers.
  auto ask = [&](Bytes request) { return *service->HandleRequest(request.data(), request.size()); };
  const Bytes list = ask({3, 0});
  const std::string name = sim::TokenDeviceName(0);
  Bytes open = {4, 0, static_cast<std::uint8_t>(name.size()), 0, 0, 0};
  open.insert(open.end(), name.begin(), name.end());
  const Bytes opened = ask(open);
  // The reply to an open is a two-byte result followed by the four-byte handle. Handles are
  // random, so the later requests must use this one.
  Bytes handle(opened.begin() + 2, opened.begin() + 6);
  auto withHandle = [&](std::uint8_t code, Bytes tail) {
    Bytes request = {code, 0};
    request.insert(request.end(), handle.begin(), handle.end());
    request.insert(request.end(), tail.begin(), tail.end());
    return ask(request);
  };
  const Bytes apdu = withHandle(5, {5, 0, 0, 0, 0x00, 0x84, 0x00, 0x00, 0x10});
  const Bytes reset = withHandle(7, {});
  const Bytes info = withHandle(8, {});
  // Asked last so that the APDU, reset and information requests meet an open handle, although the
  // seed below puts the closes before the reset.
  const Bytes closed = withHandle(6, {});
  Bytes seed = {0};
  // The leading 0 is the script byte, which makes device_replies run its cases in order from 0 to
  // 7. It hands out replies strictly in sequence, so one too many or too few would shift every
  // later reply to the wrong request. The two {0, 0} replies stand for initialise and finalise and
  // are not asked of the service.
  for (const Bytes& reply : {list, list, opened, opened, apdu, closed, closed, reset, info})
    seed = Join({seed, Reply(reply)});
  seed = Join({seed, Reply({0, 0}), Reply({0, 0}), SelectionReplies()});
  Write("device_replies", "service", seed);
}

// sm_codec: mode, IV, key, the record's fields, then what the mode takes.
void CodecSeeds() {
  const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes key = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                     0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  auto head = [&](std::uint8_t mode, std::uint8_t fields) {
    // Every codec seed starts with 1 + 8 + 16 + 1 = 26 bytes: mode, IV, key and fields.
    return Join({{mode}, iv, key, {fields}});
  };
  constexpr std::uint8_t kCase2 = 2 << 2, kCase3 = 3 << 2;  // padding indicator 1
  // Session and challenge take the same key and IV that head writes into the seed; otherwise the
  // unwrap seed would not match its own reply.
  sim::SmSessionState session;
  session.keyReference = 1;
  std::copy(key.begin(), key.end(), session.key.begin());
  sim::ChallengeIv challenge;
  std::copy(iv.begin(), iv.end(), challenge.begin());
  Bytes reply = *sim::WrapReply(session, challenge, sim::Reply{Bytes(17, 0x5A), 0x9000});
  // Cuts the status word off the end of the wrapped reply; the seed carries it ahead of the reply
  // instead, as 00 90, which is 0x9000 low byte first.
  reply.resize(reply.size() - 2);
  Write("sm_codec", "unwrap", Join({head(0, kCase3), {0x00, 0x90, 0xFF}, reply}));
  Write("sm_codec", "wrap-data",
        Join({head(1, kCase3), {0x00, 0xD6, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04}}));
  Write("sm_codec", "wrap-le", Join({head(1, kCase2), {0x80, 0x30, 0x00, 0x03, 0x11}}));
  Write("sm_codec", "round-trip", Join({head(2, kCase3), {0x00, 0x90}, Bytes(20, 0x42)}));
}

void ControlSeeds() {
  // service_control runs one line after another on a single service that starts with one token, so
  // add comes before the commands that name token 1, and quit comes last.
  Write("service_control", "session", [] {
    const std::string text =
        "list\nadd\nremove 1\ninsert VEL USB Token 1\nset-pin 0 1 654321\nset-tries 0 2 3\n"
        "fault short\nfault delay 10\ntrace-on\ntrace\ntrace-clear\ntrace-off\nhelp\nquit";
    return Bytes(text.begin(), text.end());
  }());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_seeds FOLDER\n");
    return 2;
  }
  // Has to precede the seed functions, which all write below root. Existing seeds of the same name
  // are overwritten.
  root = argv[1];
  ImageSeeds();
  CommandSeeds();
  DeviceReplySeeds();
  CodecSeeds();
  ControlSeeds();
  return 0;
}
