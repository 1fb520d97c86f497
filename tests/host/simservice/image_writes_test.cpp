// Token images are written outside the service's lock: a slow disk holds up
// only the client whose change is being saved, and changes made meanwhile
// are coalesced into the next write.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "sim/service/device_service.h"
#include "tests/host/simservice/wire_helpers.h"

namespace {
using namespace simtest;
using namespace std::chrono_literals;

constexpr auto kLiveness = 10s;  // far beyond any sound answer; only a hang reaches it
const Bytes kWrongUserPin = {0x00, 0x20, 0x00, 0x01, 0x03, '9', '9', '9'};

// A disk whose writes of one image can be held until released, or made to throw.
class GatedDisk {
 public:
  bool Write(const std::string& path, const Bytes& image) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++writes_[path];
    if (path == throwing_) {
      throwing_.clear();
      throw std::filesystem::filesystem_error(
          "no room", std::make_error_code(std::errc::no_space_on_device));
    }
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return path != held_; });
    --waiting_;
    lock.unlock();
    return sim::SimToken::WriteImageFile(path, image);
  }
  void Hold(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = path;
  }
  void ThrowOnNextWrite(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    throwing_ = path;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  bool AwaitHeldWrite() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLiveness, [&] { return waiting_ > 0; });
  }
  int Writes(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    return writes_[path];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_;
  std::string throwing_;
  int waiting_ = 0;
  std::map<std::string, int> writes_;
};

class ImageWritesTest : public ::testing::Test {
 protected:
  ImageWritesTest()
      : folder_(std::filesystem::temp_directory_path() /
                ("velsim-writes-" + std::to_string(std::random_device{}()))) {
    options_.stateDirectory = folder_.string();
    options_.tokenCount = 2;
    options_.writeImage = [this](const std::string& path, const Bytes& image) {
      return disk_.Write(path, image);
    };
    service_ = std::make_unique<sim::DeviceService>(options_);
  }
  ~ImageWritesTest() override {
    disk_.Release();
    service_.reset();
    std::filesystem::remove_all(folder_);
  }

  Bytes Ask(const Bytes& request) {
    return service_->HandleRequest(request.data(), request.size()).value_or(Bytes());
  }
  std::uint32_t Open(int index) { return U32At(Ask(OpenRequest(sim::TokenDeviceName(index))), 2); }
  std::future<Bytes> AskLater(const Bytes& request) {
    return std::async(std::launch::async, [this, request] { return Ask(request); });
  }
  int TriesLeft(int index) {
    int tries = -1;
    service_->WithToken(sim::TokenDeviceName(index),
                        [&](sim::SimToken& token) { tries = token.TriesLeft(1); });
    return tries;
  }
  std::string ImagePath(int index) {
    return (folder_ / ("token" + std::to_string(index) + ".img")).string();
  }

  std::filesystem::path folder_;
  sim::ServiceOptions options_;
  GatedDisk disk_;
  std::unique_ptr<sim::DeviceService> service_;
};

TEST_F(ImageWritesTest, AHeldWriteHoldsUpOnlyTheChangesItSaves) {
  const std::uint32_t first = Open(0), second = Open(1);
  const int writesBefore = disk_.Writes(ImagePath(0));
  disk_.Hold(ImagePath(0));
  std::future<Bytes> change = AskLater(ApduRequest(first, kWrongUserPin));
  ASSERT_TRUE(disk_.AwaitHeldWrite());

  // Other clients, on either token, are answered while the write is held.
  for (const Bytes& request : {ApduRequest(first, kGetChallenge8), ApduRequest(second, kGetChallenge8),
                               ApduRequest(second, kWrongUserPin), Code(3)}) {
    std::future<Bytes> other = AskLater(request);
    ASSERT_EQ(other.wait_for(kLiveness), std::future_status::ready);
    EXPECT_EQ(Result(other.get()), 0);
  }
  // Two more changes of the held token: answered only once saved.
  std::future<Bytes> more = AskLater(ApduRequest(first, kWrongUserPin));
  std::future<Bytes> most = AskLater(ApduRequest(first, kWrongUserPin));
  while (TriesLeft(0) != 7) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // both hand their images over
  EXPECT_EQ(change.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(more.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(most.wait_for(0s), std::future_status::timeout);

  disk_.Release();
  for (std::future<Bytes>* answer : {&change, &more, &most}) {
    ASSERT_EQ(answer->wait_for(kLiveness), std::future_status::ready);
    const Bytes reply = answer->get();
    ASSERT_EQ(Result(reply), 0);
    EXPECT_EQ(ReplyData(reply).at(0), 0x63);  // tries left
  }
  // The held write, then one for both later changes.
  EXPECT_EQ(disk_.Writes(ImagePath(0)) - writesBefore, 2);
  const std::optional<sim::SimToken> saved = sim::SimToken::LoadImage(ImagePath(0));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->TriesLeft(1), 7);
}
// A write that throws counts as failed: its change is still answered, the
// next change of that token is saved with it, and nothing waits on it.
TEST_F(ImageWritesTest, AWriteThatThrowsIsRetriedWithTheNextChange) {
  const std::uint32_t token = Open(0);
  disk_.ThrowOnNextWrite(ImagePath(0));
  for (int change = 1; change <= 2; ++change) {
    std::future<Bytes> answer = AskLater(ApduRequest(token, kWrongUserPin));
    ASSERT_EQ(answer.wait_for(kLiveness), std::future_status::ready) << "change " << change;
    const Bytes reply = answer.get();
    ASSERT_EQ(Result(reply), 0);
    EXPECT_EQ(ReplyData(reply).at(0), 0x63);  // tries left
  }
  const std::optional<sim::SimToken> saved = sim::SimToken::LoadImage(ImagePath(0));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->TriesLeft(1), 8);
}
}  // namespace
