// dnsblackhole: a name server that never answers, for black-box tests of
// lookups that hang. Binds UDP and TCP on ADDRESS:53, reads what comes and
// replies to nothing, until killed.
//
//   dnsblackhole ADDRESS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dnsblackhole ADDRESS\n");
    return 2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
    std::fprintf(stderr, "dnsblackhole: bad address %s\n", argv[1]);
    return 2;
  }
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(tcp, 16) != 0) {
    std::perror("dnsblackhole: bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<int> held;  // accepted connections, kept open and unanswered
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN && recv(udp, buf, sizeof buf, 0) >= 0) {
      std::printf("query\n");  // so a test can tell that it was asked
      std::fflush(stdout);
    }
    if (fds[1].revents & POLLIN) {
      const int conn = accept(tcp, nullptr, nullptr);
      if (conn >= 0) held.push_back(conn);
    }
  }
}
