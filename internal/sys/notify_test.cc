#include "internal/sys/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"

namespace fenlo::sys {
namespace {

// A datagram socket standing in for the service manager's.
class listener {
 public:
  explicit listener(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, address.data(), address.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + address.size();
    if (address[0] == '@') {
      sun.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sun), len), 0) << std::strerror(errno);
  }
  ~listener() { ::close(fd_); }
  // The next datagram, or "" when none is waiting.
  std::string next() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

class NotifyTest : public testing::TempDirTest {};

TEST_F(NotifyTest, EachStateIsOneDatagramToThePathOrAbstractName) {
  const std::string abstractName = "@fenlo-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {path("notify"), abstractName}) {
    SCOPED_TRACE(address);
    listener manager(address);
    Notifier notifier = Notifier::FromEnvironment(Environment{{"NOTIFY_SOCKET", address}});
    notifier.Ready();
    notifier.Status("last cycle: rotation ok\nsecond line");
    notifier.Stopping();
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(manager.next(), "STATUS=last cycle: rotation ok second line");
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(manager.next(), "");
  }
}

TEST_F(NotifyTest, UnusableAddressesAreErrors) {
  const struct {
    std::string address;
    std::string want;
  } cases[] = {
      {"", "notify: unusable socket address "},
      {"relative/sock", "notify: unusable socket address relative/sock"},
      {"/" + std::string(200, 'x'), "notify: unusable socket address /" + std::string(200, 'x')},
      {path("absent"), "notify: send to " + path("absent") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Status st = SendNotify(c.address, "READY=1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
}

// A manager that never reads: once its queue is full each message is
// dropped at once with EAGAIN instead of the send waiting for room. The
// sends run on a thread so that a blocking send fails the test instead of
// hanging it.
TEST_F(NotifyTest, FullQueueDropsMessagesWithoutWaiting) {
  listener manager(path("notify"));
  auto sends = std::make_shared<std::promise<std::vector<std::string>>>();
  std::future<std::vector<std::string>> done = sends->get_future();
  std::thread([address = path("notify"), sends] {
    std::vector<std::string> errors;
    for (int i = 0; i < 2000; ++i) {
      if (Status st = SendNotify(address, "STATUS=cycle " + std::to_string(i)); !st) errors.push_back(st.error().text());
    }
    sends->set_value(std::move(errors));
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a send blocked on the full queue";
  const std::vector<std::string> errors = done.get();
  ASSERT_FALSE(errors.empty()) << "the queue never filled";
  EXPECT_EQ(errors.front(), "notify: send to " + path("notify") + ": Resource temporarily unavailable");
  EXPECT_EQ(manager.next(), "STATUS=cycle 0");  // what fitted was delivered, in order
}

}  // namespace
}  // namespace fenlo::sys
