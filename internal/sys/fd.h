#pragma once
// FD: an owned file descriptor. It closes itself when its owner goes, so a
// failure half-way through a function cannot leak one; moving it hands the
// descriptor on. Close() is for the places where close's own result matters
// (a written file, whose last write error may only show there).
#include <string_view>

#include "internal/sys/result.h"

namespace fenlo::sys {

class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  FD(FD&& other) noexcept : fd_(other.Release()) {}
  FD& operator=(FD&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() { Reset(); }

  // The descriptor, or -1 when there is none.
  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  [[nodiscard]] int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; an error reads "close NAME: strerror". Closing nothing is fine.
  Status Close(std::string_view name);
  // Closes now and ignores the result.
  void Reset();

 private:
  int fd_ = -1;
};

}  // namespace fenlo::sys
