// Hostile clients of a loopback HTTP server, on plain sockets: a flood of header lines,
// connections that send nothing, heads that trickle in, and a keyed request timed to its
// last byte. Each one is bounded in bytes or in time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bridge_test {

// A connected socket to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `total` bytes of short header lines (a foreign Host, no key) over as many
// connections as the server makes it take; returns the bytes the server accepted.
inline size_t FloodHeaderLines(int port, size_t total) {
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "X-Fill: aaaaaaaaaa\r\n";
  size_t sent = 0;
  for (int connections = 0; sent < total && connections < 10000; ++connections) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) break;
    const std::string start = "GET / HTTP/1.1\r\nHost: attacker.example\r\n";
    if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) <= 0) {
      ::close(fd);
      continue;
    }
    while (sent < total) {
      const ssize_t n = ::send(fd, lines.data(), std::min(lines.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return sent;
}

// Connections that stay open: `idle` send nothing, `slow` send a request head one byte
// every `pace`, never finishing it. They run until Stop().
class HostileClients {
 public:
  HostileClients(int port, int idle, int slow, std::chrono::milliseconds pace) : port_(port), pace_(pace) {
    for (int i = 0; i < idle; ++i) Open(false);
    for (int i = 0; i < slow; ++i) Open(true);
  }
  ~HostileClients() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Connections the server closed on a slow client, and the longest time one was held open.
  int SlowClosed() const { return slowClosed_; }
  double LongestSlowSeconds() const { return longestMs_ / 1000.0; }

 private:
  void Open(bool slow) {
    threads_.emplace_back([this, slow] {
      // Each one keeps reconnecting, so the pressure lasts as long as the test wants it.
      while (!stop_) {
        const int fd = ConnectLoopback(port_);
        if (fd < 0) return;
        const auto start = std::chrono::steady_clock::now();
        const std::string head = "GET / HTTP/1.1\r\nHost: attacker.example\r\nX-Slow: " + std::string(4096, 'a');
        size_t at = 0;
        bool closed = false;
        while (!stop_ && !closed) {
          if (slow && at < head.size()) {
            if (::send(fd, head.data() + at, 1, MSG_NOSIGNAL) != 1) closed = true;
            ++at;
          }
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, static_cast<int>(pace_.count())) > 0) closed = true;  // answer or close
        }
        if (closed && slow) {
          ++slowClosed_;
          const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start).count());
          long prev = longestMs_;
          while (ms > prev && !longestMs_.compare_exchange_weak(prev, ms)) {
          }
        }
        ::close(fd);
      }
    });
  }
  int port_;
  std::chrono::milliseconds pace_;
  std::atomic<bool> stop_{false};
  std::atomic<int> slowClosed_{0};
  std::atomic<long> longestMs_{0};
  std::vector<std::thread> threads_;
};

// One GET with the key's cookie and the browser's fetch headers (`fetch`, lines without
// their ends) on a fresh connection, read to its close; the status, or -1. `ms` gets the
// time to the answer's end.
inline int GetToClose(int port, const std::string& cookie, const std::string& path, const std::string& fetch,
                      double* ms) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nCookie: " + cookie + "\r\n" + fetch + "\r\nConnection: close\r\n\r\n";
  int status = -1;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    std::string answer;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12) status = std::stoi(answer.substr(9, 3));
  }
  ::close(fd);
  if (ms != nullptr)
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return status;
}

// A style sheet's fetch with the key's cookie (see GetToClose).
inline int KeyedGet(int port, const std::string& cookie, const std::string& path, double* ms) {
  return GetToClose(port, cookie, path, "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: style", ms);
}

// Resident memory of a process, in KiB, or -1.
inline long ResidentKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace bridge_test
