// notifylisten PATH: a stand-in for the service manager's notification
// socket. Binds a datagram socket at PATH and prints each message it gets
// as one line (line breaks inside a message become "|"), flushed at once,
// until it receives STOPPING=1 or SIGTERM.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "usage: notifylisten PATH\n");
    return 2;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, argv[1]);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    std::perror("notifylisten: bind");
    return 1;
  }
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
