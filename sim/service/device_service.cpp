// The device service's core: tokens, handles, the eight requests, faults and
// the APDU trace under one lock; token images written after it is released.
#include "sim/service/device_service.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include "sim/service/faults.h"
#include "sim/service/image_file.h"
#include "sim/service/trace.h"
#include "sim/service/wire_format.h"
#include "sim/token/owner_only.h"

namespace sim {
namespace {
using Bytes = std::vector<std::uint8_t>;

// ImageFileName builds names from these two parts and ImageIndex takes them apart again; a change
// makes existing images invisible to the next start.
constexpr char kImagePrefix[] = "token";
constexpr char kImageSuffix[] = ".img";

std::string ImageFileName(int index) {
  return kImagePrefix + std::to_string(index) + kImageSuffix;
}

// The index of an image file name "token<N>.img", or -1.
int ImageIndex(const std::string& fileName) {
  const std::string prefix = kImagePrefix, suffix = kImageSuffix;
  // The length must exceed prefix and suffix together, so at least one character is left for the
  // number: "token.img" has 9 and is refused, "token7.img" has 10 and goes on.
  if (fileName.size() <= prefix.size() + suffix.size() || fileName.rfind(prefix, 0) != 0 ||
      fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return -1;
  }
  const std::string digits =
      fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
  // Six digits at most keep the number, up to 999999, well within an int, so the stoi below cannot
  // throw.
  if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(),
                                        [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoi(digits);
}

// Sixteen digits and the closing zero fill the 17 bytes. Small serials are padded: 255 gives
// 00000000000000FF.
std::string SerialText(std::uint64_t serial) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(serial));
  return text;
}

// The result code takes the first two bytes, so size must be at least 2; the rest stays zero.
Bytes ResultOnly(std::uint16_t result, std::size_t size) {
  Bytes reply(size, 0);
  wire::PutU16(reply, 0, result);
  return reply;
}

// Every field of the module's longest head reads as zero, so a failure
// reaches the caller as this result, never as a short reply.
Bytes ErrorReply(std::uint16_t result) { return ResultOnly(result, wire::kReplyHead); }

// Result 0, four unread bytes, the data length, the data.
Bytes DataReply(const Bytes& data) {
  // Data that does not fit is answered with an error instead of being cut, so the caller never
  // takes a part for the whole.
  if (data.size() > wire::kMaxReplyData) return ErrorReply(kResultTooLong);
  Bytes reply = ResultOnly(kResultOk, wire::kReplyHead);
  wire::PutU32(reply, wire::kDataLengthOffset, static_cast<std::uint32_t>(data.size()));
  reply.insert(reply.end(), data.begin(), data.end());
  return reply;
}

struct Slot {
  // The number in the device name and the image file name, not the position in the list: with
  // token3.img as the only image, this is 3 at position 0.
  int index;
  std::string name;
  std::shared_ptr<ImageFile> image;  // shared with writes still running outside the lock
  SimToken token;
  // A removed token keeps its slot and its contents, ready to be inserted again.
  bool inserted = true;
  std::optional<std::uint64_t> queuedGeneration;  // the last image handed to the file
};

// An image taken under the lock, to be written after it is released.
struct QueuedImage {
  std::shared_ptr<ImageFile> file;
  std::uint64_t generation;
  Bytes bytes;
};
}  // namespace

std::string TokenDeviceName(int index) { return "VEL USB Token " + std::to_string(index); }

// The methods here take no lock themselves; whoever calls them holds the mutex, except in the
// constructor, where no other thread knows the service yet.
struct DeviceService::State {
  ServiceOptions options;
  mutable std::mutex mutex;
  std::vector<Slot> slots;  // in list order; never shrinks, so indexes stay valid
  std::map<std::uint32_t, std::size_t> handles;  // open handle -> slot
  std::uint32_t nextHandle = 1;
  std::deque<Fault> faults;
  int apdusBeforeRemoval = 0;  // 0: no removal pending
  bool traceEnabled = false;
  TraceLog trace;
  bool folderPrivate = false;
  std::vector<QueuedImage> queuedImages;  // taken under the lock, written after it

  // Finds removed tokens too, so callers check inserted where it matters. The pointer is good only
  // until a slot is added, which may move the list.
  Slot* FindSlot(const std::string& name) {
    for (Slot& slot : slots) {
      if (slot.name == name) return &slot;
    }
    return nullptr;
  }

  // A handle found here belongs to an inserted token: Open issues handles for no others, and
  // Unplug erases them.
  Slot* FindHandle(std::uint32_t handle) {
    const auto found = handles.find(handle);
    return found == handles.end() ? nullptr : &slots[found->second];
  }

  // Queues the image when the token changed since the last one queued; an
  // image whose write failed is taken again after the next command.
  void SaveIfChanged(Slot& slot) {
    const std::uint64_t generation = slot.token.Generation();
    if (slot.queuedGeneration == generation && !slot.image->NeedsRetry()) return;
    // Noted when the image is queued, not when it is written, so a command that arrives during the
    // write does not queue the same generation again.
    slot.queuedGeneration = generation;
    queuedImages.push_back({slot.image, generation, slot.token.Image()});
  }

  // A token loaded from its image is saved already; a new one is queued.
  void AddSlot(int index, SimToken token, bool loaded) {
    const std::string path =
        (std::filesystem::path(options.stateDirectory) / ImageFileName(index)).string();
    Slot slot{index, TokenDeviceName(index),
              std::make_shared<ImageFile>(path, options.writeImage ? options.writeImage
                                                                   : &SimToken::WriteImageFile),
              std::move(token), true, std::nullopt};
    if (loaded) {
      // Both marks are needed for the SaveIfChanged below to find nothing to do; otherwise each
      // start would write all loaded images again.
      slot.queuedGeneration = slot.token.Generation();
      slot.image->MarkSaved(*slot.queuedGeneration);
    }
    SaveIfChanged(slot);
    slots.push_back(std::move(slot));
  }

  // One above the highest index, not the number of slots: with tokens 0 and 5 the next is 6. Gaps
  // are not filled, so a new token cannot take the name or image file of one in the list.
  int NextIndex() const {
    int index = 0;
    for (const Slot& slot : slots) index = std::max(index, slot.index + 1);
    return index;
  }

  // The token leaves the list and every handle on it stops answering.
  void Unplug(Slot& slot) {
    slot.inserted = false;
    // Worked out from the slot's address, so the argument must be an element of slots, not a copy.
    const std::size_t index = static_cast<std::size_t>(&slot - slots.data());
    std::erase_if(handles, [index](const auto& entry) { return entry.second == index; });
  }

  std::uint32_t IssueHandle(std::size_t slotIndex) {
    // After the highest 32-bit value the counter wraps to 0, which is skipped so that no token is
    // ever opened under handle 0.
    if (nextHandle == 0) nextHandle = 1;
    const std::uint32_t handle = nextHandle++;
    handles[handle] = slotIndex;
    return handle;
  }

  // The reply holds the result, the length of the names, the names with a zero byte after each,
  // and last the count. A single "VEL USB Token 0" takes 15 bytes and its zero, so the length is
  // 16 and the count 1.
  Bytes List() const {
    Bytes names;
    std::uint32_t count = 0;
    for (const Slot& slot : slots) {
      if (!slot.inserted) continue;
      names.insert(names.end(), slot.name.begin(), slot.name.end());
      names.push_back(0);
      ++count;
    }
    // The 4 is for the count behind the names, which the length field does not include.
    if (names.size() + 4 > wire::kMaxReplyData) return ErrorReply(kResultTooLong);
    Bytes reply = ResultOnly(kResultOk, wire::kListLengthOffset + 4);
    wire::PutU32(reply, wire::kListLengthOffset, static_cast<std::uint32_t>(names.size()));
    reply.insert(reply.end(), names.begin(), names.end());
    reply.resize(reply.size() + 4);
    wire::PutU32(reply, reply.size() - 4, count);
    return reply;
  }

  // The name must match byte for byte over the given length, so a closing zero sent along with it
  // finds nothing. A token can be opened more than once; each opening gets a handle of its own.
  Bytes Open(const std::uint8_t* name, std::size_t length) {
    const std::string wanted(reinterpret_cast<const char*>(name), length);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].inserted && slots[i].name == wanted) {
        Bytes reply = ResultOnly(kResultOk, wire::kHandleRequestSize);
        wire::PutU32(reply, wire::kHandleOffset, IssueHandle(i));
        return reply;
      }
    }
    return ErrorReply(kResultUnknownDevice);
  }

  Bytes Apdu(std::uint32_t handle, const std::uint8_t* command, std::size_t length) {
    Slot* slot = FindHandle(handle);
    if (slot == nullptr) return ErrorReply(kResultUnknownDevice);
    Bytes response = slot->token.Transmit(command, length);
    // Queued before the reply is returned, and written when HandleRequest leaves its locked block.
    // The attempt to store a changed token thus comes before the caller sees the answer.
    SaveIfChanged(*slot);
    if (traceEnabled) trace.Record(MaskedTraceEntry(slot->name, command, length, response));
    // Counts commands to all tokens together, and the token that answers the last one goes. With 2
    // pending, the first command leaves 1 and the second unplugs its token. The response is
    // already taken, so it still reaches the caller; commands on unknown handles do not count.
    if (apdusBeforeRemoval > 0 && --apdusBeforeRemoval == 0) Unplug(*slot);
    return DataReply(response);
  }

  Bytes HandleCommand(std::uint16_t code, std::uint32_t handle) {
    Slot* slot = FindHandle(handle);
    if (slot == nullptr) return ErrorReply(kResultUnknownDevice);
    switch (code) {
      case wire::kCloseDev:
        // Ends this handle alone: others on the same token go on working, and the token is not
        // reset.
        handles.erase(handle);
        return ResultOnly(kResultOk, wire::kHandleRequestSize);
      case wire::kResetDev: {
        Bytes answer = slot->token.Reset();
        SaveIfChanged(*slot);
        return DataReply(answer);
      }
      // Answer passes on just three codes. A new one routed here needs its own case, or it would
      // be answered with the device information.
      default: {  // wire::kGetDevInfo
        const std::string info = slot->name + ", serial " + slot->token.SerialHex();
        return DataReply(Bytes(info.begin(), info.end()));
      }
    }
  }

  // Each length is checked before the fields it covers are read, and must match exactly; surplus
  // bytes are refused like missing ones.
  Bytes Answer(const std::uint8_t* request, std::size_t length) {
    if (length < wire::kCodeSize || length > wire::kMessageLimit) {
      return ErrorReply(kResultBadRequest);
    }
    switch (wire::ReadU16(request)) {
      case wire::kInitialize:
      case wire::kFinalize:
        return length == wire::kCodeSize ? ResultOnly(kResultOk, wire::kCodeSize)
                                         : ErrorReply(kResultBadRequest);
      case wire::kListAllDev:
        return length == wire::kCodeSize ? List() : ErrorReply(kResultBadRequest);
      case wire::kOpenDev:
        // The head size is tested first, since the subtraction would wrap round on a shorter
        // request and the length field would lie outside it.
        if (length < wire::kOpenHead || wire::ReadU32(request + wire::kNameLengthOffset) != length - wire::kOpenHead) {
          return ErrorReply(kResultBadRequest);
        }
        return Open(request + wire::kOpenHead, length - wire::kOpenHead);
      case wire::kApduDev:
        if (length < wire::kApduHead ||
            wire::ReadU32(request + wire::kCommandLengthOffset) != length - wire::kApduHead) {
          return ErrorReply(kResultBadRequest);
        }
        return Apdu(wire::ReadU32(request + wire::kRequestHandleOffset), request + wire::kApduHead,
                    length - wire::kApduHead);
      case wire::kCloseDev:
      case wire::kResetDev:
      case wire::kGetDevInfo:
        if (length != wire::kHandleRequestSize) return ErrorReply(kResultBadRequest);
        return HandleCommand(wire::ReadU16(request),
                             wire::ReadU32(request + wire::kRequestHandleOffset));
      default:
        return ErrorReply(kResultBadRequest);
    }
  }

  // The fault for this reply, when the first one waiting fits it.
  std::optional<Fault> TakeFault(std::uint16_t code, const Bytes& reply) {
    // Only the first fault is looked at. One that does not fit this reply stays and holds back
    // those behind it, so faults strike in the order they were injected.
    if (faults.empty() || !FaultFits(faults.front(), code, reply)) return std::nullopt;
    const Fault fault = faults.front();
    faults.pop_front();
    return fault;
  }

  // Holds the service's lock; on leaving, releases it and then writes the
  // images queued under it, so that no one waits on the disk for another's change.
  class Locked {
   public:
    explicit Locked(State& state) : state_(state), lock_(state.mutex) {}
    ~Locked() {
      std::vector<QueuedImage> images;
      // Swapped out while the lock is still held, so each image goes to exactly one thread for
      // writing.
      images.swap(state_.queuedImages);
      lock_.unlock();
      WriteImages(images);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    static void WriteImages(std::vector<QueuedImage>& images) {
      // A failed write keeps the image for the next attempt; the reply goes out.
      for (QueuedImage& image : images) {
        // An exception that left this function would leave a destructor and end the process.
        try {
          image.file->Save(image.generation, std::move(image.bytes));
        } catch (const std::exception&) {
        }
      }
    }

    State& state_;
    // A unique_lock because the destructor releases it early by hand; its own destructor then has
    // nothing left to release.
    std::unique_lock<std::mutex> lock_;
  };
};

DeviceService::DeviceService(const ServiceOptions& options) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.options = options;
  // A folder without access control (FAT) still serves; the holder warns.
  state.folderPrivate = MakeOwnerOnlyFolder(options.stateDirectory);
  if (!std::filesystem::is_directory(options.stateDirectory)) {
    throw std::runtime_error("no such folder");
  }
  // Sorted by index, so the tokens are listed as 2, then 10, whatever order the folder is read in.
  std::map<int, std::string> images;
  for (const auto& entry : std::filesystem::directory_iterator(options.stateDirectory)) {
    const int index = ImageIndex(entry.path().filename().string());
    if (index >= 0 && entry.is_regular_file()) images[index] = entry.path().string();
  }
  for (const auto& [index, path] : images) {
    std::optional<SimToken> token = SimToken::LoadImage(path);
    // A damaged image stays untouched for whoever looks into it.
    if (!token) throw std::runtime_error("damaged token image " + path);
    state.AddSlot(index, std::move(*token), true);
  }
  // The token count applies only to a folder without images; one that holds any is served as it
  // is.
  if (images.empty()) {
    // AddToken takes the lock itself, so the constructor must not hold it here.
    for (int i = 0; i < options.tokenCount; ++i) AddToken();
  }
  // Handles of an earlier service never name a token of this one.
  std::random_device entropy;
  // The start lies between 1 and 0x40000000, which leaves about three billion handles before the
  // counter wraps.
  state.nextHandle = 1 + entropy() % 0x40000000u;
}

// Defined here because State is complete only in this file, and the unique_ptr needs that to
// delete it.
DeviceService::~DeviceService() = default;

bool DeviceService::StateFolderPrivate() const { return state_->folderPrivate; }

std::optional<std::vector<std::uint8_t>> DeviceService::HandleRequest(const std::uint8_t* request,
                                                                      std::size_t length) {
  // A request too short for a code counts as code 0 for the faults; Answer refuses it in any case.
  const std::uint16_t code = length >= wire::kCodeSize ? wire::ReadU16(request) : 0;
  Bytes reply;
  std::optional<Fault> fault;
  {
    State::Locked hold(*state_);
    reply = state_->Answer(request, length);
    // Taken under the same lock as the answer, so two connections cannot both get one fault.
    fault = state_->TakeFault(code, reply);
  }
  // Outside the lock: a delayed reply holds up only its own connection.
  if (fault) return ApplyFault(*fault, code, std::move(reply));
  // Without a fault there is always a reply, if only an error; a missing one can come only from
  // ApplyFault.
  return reply;
}

std::vector<std::string> DeviceService::DeviceNames() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  std::vector<std::string> names;
  for (const Slot& slot : state_->slots) {
    if (slot.inserted) names.push_back(slot.name);
  }
  return names;
}

std::vector<TokenStatus> DeviceService::Tokens() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  std::vector<TokenStatus> tokens;
  for (const Slot& slot : state_->slots) {
    tokens.push_back({slot.name, slot.inserted, slot.token.SerialHex()});
  }
  return tokens;
}

bool DeviceService::RemoveToken(const std::string& name) {
  // A plain lock is enough, as unplugging changes nothing in the token's image.
  std::lock_guard<std::mutex> hold(state_->mutex);
  Slot* slot = state_->FindSlot(name);
  if (slot == nullptr || !slot->inserted) return false;
  state_->Unplug(*slot);
  return true;
}

bool DeviceService::InsertToken(const std::string& name) {
  State::Locked hold(*state_);
  Slot* slot = state_->FindSlot(name);
  if (slot == nullptr || slot->inserted) return false;
  // Power comes back: no security state survives a removal.
  slot->token.Reset();
  state_->SaveIfChanged(*slot);
  // The handles from before the removal are gone for good, so a program has to open the token
  // again.
  slot->inserted = true;
  return true;
}

std::string DeviceService::AddToken(const Personalisation& personalisation) {
  State::Locked hold(*state_);
  state_->AddSlot(state_->NextIndex(), SimToken::Personalise(personalisation), false);
  return state_->slots.back().name;
}

std::string DeviceService::AddToken() {
  State::Locked hold(*state_);
  const int index = state_->NextIndex();
  Personalisation personalisation;
  // Base plus index: with a base ending in 10 hex, token 2 gets the serial ending in 12. By index
  // and not by count, a gap in the numbers does not hand out one serial twice.
  personalisation.serialHex =
      SerialText(state_->options.serialBase + static_cast<std::uint64_t>(index));
  state_->AddSlot(index, SimToken::Personalise(personalisation), false);
  return state_->slots.back().name;
}

bool DeviceService::WithToken(const std::string& name, const std::function<void(SimToken&)>& fn) {
  State::Locked hold(*state_);
  Slot* slot = state_->FindSlot(name);
  if (slot == nullptr) return false;
  // Runs under the lock, which is not recursive: a call back into the service from fn would
  // deadlock. When the name is unknown, fn is not called at all.
  fn(slot->token);
  state_->SaveIfChanged(*slot);
  return true;
}

void DeviceService::InjectFault(const Fault& fault) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->faults.push_back(fault);
}

void DeviceService::RemoveAfterApdus(int count) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  // Replaces a count still running; zero or less cancels the removal.
  state_->apdusBeforeRemoval = count > 0 ? count : 0;
}

std::vector<Fault> DeviceService::PendingFaults() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return {state_->faults.begin(), state_->faults.end()};
}

void DeviceService::ClearFaults() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  // A removal set by RemoveAfterApdus is kept apart from this queue and stays pending.
  state_->faults.clear();
}

void DeviceService::SetTraceEnabled(bool enabled) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  // Switching off keeps the entries recorded so far, so they can still be read afterwards.
  state_->traceEnabled = enabled;
}

std::vector<TraceEntry> DeviceService::Trace() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->trace.Entries();
}

std::size_t DeviceService::TraceDropped() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->trace.Dropped();
}

void DeviceService::ClearTrace() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->trace.Clear();
}
}  // namespace sim
