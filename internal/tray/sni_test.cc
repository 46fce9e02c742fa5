#include "internal/tray/sni.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/env.h"

namespace fenlo::tray {
namespace {

// With no session bus the service keeps trying, says so once, and still
// ends on the first Quit with one call of the exit handler.
TEST(BusServiceTest, WithoutABusItWaitsQuietlyAndQuitsOnce) {
  testing::ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/fenlo-test-bus"}});
  std::mutex mu;
  std::vector<std::string> logged;
  std::unique_ptr<Service> svc = NewBusService({.log = [&](std::string_view line) {
                                                  std::lock_guard<std::mutex> lock(mu);
                                                  logged.emplace_back(line);
                                                },
                                                .reconnectDelay = std::chrono::milliseconds(5)});
  const Item item = svc->AddItem("Quit", "Stop");
  std::atomic<int> exits = 0;
  std::thread run([&] {
    svc->Run(
        [&] {
          // Let several connection attempts fail first.
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          svc->Quit();
          svc->Quit();
        },
        [&] { ++exits; });
  });
  EXPECT_FALSE(svc->Clicks(item).Next()) << "the click stream ends with the tray";
  run.join();
  EXPECT_EQ(exits, 1);
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].rfind("fenlo-tray: no session bus (", 0), 0U) << logged[0];
  EXPECT_NE(logged[0].find("waiting for one"), std::string::npos) << logged[0];
}

TEST(BusServiceTest, IconMustBeAPng) {
  std::unique_ptr<Service> svc = NewBusService({.log = [](std::string_view) {}});
  EXPECT_FALSE(svc->SetIcon("GIF89a"));
}

}  // namespace
}  // namespace fenlo::tray
