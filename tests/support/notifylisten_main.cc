// notifylisten PATH: a stand-in for the service manager's notification
// socket. Binds a datagram socket at PATH and prints each message it gets
// as one line (line breaks inside a message become "|"), flushed at once,
// until it receives STOPPING=1 or SIGTERM.
//
// notifylisten --full PATH: a manager that has stopped reading. Binds the
// socket, fills its queue with datagrams of its own until the kernel takes
// no more, prints "full" and then never reads, until SIGTERM.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fillAndWait(const sockaddr_un& sun) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int queued = 0;
  for (;;) {
    const char message[] = "STATUS=queued by notifylisten";
    if (::sendto(fd, message, sizeof message - 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) <
        0) {
      if (errno == EAGAIN && queued > 0) break;
      std::perror("notifylisten: fill");
      return 1;
    }
    ++queued;
  }
  std::printf("full\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = argc == 3 && std::strcmp(argv[1], "--full") == 0;
  const char* path = argv[argc - 1];
  if ((argc != 2 && !full) || std::strlen(path) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "usage: notifylisten [--full] PATH\n");
    return 2;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    std::perror("notifylisten: bind");
    return 1;
  }
  if (full) return fillAndWait(sun);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return 1;
    std::string message(buf, static_cast<size_t>(n));
    for (char& c : message) {
      if (c == '\n') c = '|';
    }
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
    if (message == "STOPPING=1") return 0;
  }
}
