// A misbehaving printing system on loopback, for the client's deadline and answer checks:
// it accepts connections on 127.0.0.1 and, per connection, trickles bytes, stays silent,
// closes at once, answers garbage or answers without end. One thread, ended with the
// object; it never announces anything.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kp_test {

class FakeIppServer {
 public:
  enum class Mode {
    Trickle,   // a valid-looking answer, one byte every 200 ms
    Silent,    // reads the request and never answers
    Close,     // closes as soon as the request has arrived
    Garbage,   // answers a line that is no HTTP, then waits
    Endless,   // HTTP 200 with an IPP answer whose attributes never end, as fast as it can
  };

  explicit FakeIppServer(Mode mode) : mode_(mode) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeIppServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  FakeIppServer(const FakeIppServer&) = delete;
  FakeIppServer& operator=(const FakeIppServer&) = delete;

  // "127.0.0.1:port", as a user names a server.
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  uint64_t BytesSent() const { return sent_.load(); }
  // Requests whose head has come in full.
  int RequestsRead() const { return requests_.load(); }

 private:
  void Serve() {
    std::vector<int> clients;
    while (!stop_.load()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          state_[c] = Conn{};  // a number of a closed connection comes back for a new one
          clients.push_back(c);
        }
      }
      for (int& c : clients) {
        if (c >= 0 && !Step(c)) {
          ::close(c);
          c = -1;
        }
      }
    }
    for (int c : clients)
      if (c >= 0) ::close(c);
  }

  // One turn for a connection; false when it is done with.
  bool Step(int c) {
    auto& st = state_[c];
    if (!st.headRead) {
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return true;
      const ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return false;
      st.head.append(buf, static_cast<size_t>(n));
      const size_t end = st.head.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      st.headRead = true;
      requests_.fetch_add(1);
      st.since = Now();
      // The request's body (its length as the head says) is read and dropped before the
      // answer, as a server does.
      const size_t cl = st.head.find("Content-Length:");
      st.bodyLeft = cl == std::string::npos ? 0 : std::strtoull(st.head.c_str() + cl + 15, nullptr, 10);
      const size_t already = st.head.size() - (end + 4);
      st.bodyLeft = st.bodyLeft > already ? st.bodyLeft - already : 0;
      // The endless server is a proper one up to its answer: it lets the body come.
      if (mode_ == Mode::Endless && st.head.find("Expect: 100-continue") != std::string::npos)
        Send(c, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    char sink[4096];
    ssize_t n;
    while ((n = ::recv(c, sink, sizeof sink, MSG_DONTWAIT)) > 0)
      st.bodyLeft = st.bodyLeft > static_cast<size_t>(n) ? st.bodyLeft - static_cast<size_t>(n) : 0;
    if (st.bodyLeft > 0 && mode_ != Mode::Silent && mode_ != Mode::Close) return true;
    switch (mode_) {
      case Mode::Close: return false;
      case Mode::Silent: return true;
      case Mode::Garbage:
        if (!st.answered) Send(c, "\x01\x02 this is no answer at all\r\n\r\n");
        st.answered = true;
        return true;
      case Mode::Trickle: {
        static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 100\r\n\r\n";
        if (st.at < kAnswer.size() && Now() - st.since >= 200) {
          Send(c, kAnswer.substr(st.at++, 1));
          st.since = Now();
        }
        return true;
      }
      case Mode::Endless: {
        if (!st.answered) {
          // IPP 2.0, successful-ok, request id 1, operation attributes for ever, under a
          // length no answer has.
          std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 2000000000\r\n\r\n";
          std::string ipp("\x02\x00\x00\x00\x00\x00\x00\x01\x01", 9);
          ipp += Attribute("attributes-charset", "utf-8", '\x47');
          head += ipp;
          Send(c, head);
          st.answered = true;
        }
        static const std::string kChunk = [] {
          std::string values;
          while (values.size() < 60000) values += Attribute("kp-filler", std::string(200, 'x'));
          return values;
        }();
        for (int i = 0; i < 16; ++i)
          if (!Send(c, kChunk)) return false;
        return true;
      }
    }
    return true;
  }

  static std::string Attribute(const std::string& name, const std::string& value, char tag = '\x41') {
    std::string a;
    a += tag;  // textWithoutLanguage unless told
    a += static_cast<char>(name.size() >> 8);
    a += static_cast<char>(name.size() & 0xFF);
    a += name;
    a += static_cast<char>(value.size() >> 8);
    a += static_cast<char>(value.size() & 0xFF);
    a += value;
    return a;
  }
  bool Send(int c, const std::string& data) {
    size_t at = 0;
    while (at < data.size() && !stop_.load()) {
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      if (p.revents & (POLLERR | POLLHUP)) return false;
      const ssize_t n = ::send(c, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
      sent_.fetch_add(static_cast<uint64_t>(n));
    }
    return at == data.size();
  }
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  struct Conn {
    std::string head;
    bool headRead = false;
    bool answered = false;
    size_t at = 0;
    int64_t since = 0;
    size_t bodyLeft = 0;
  };
  const Mode mode_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> requests_{0};
  std::map<int, Conn> state_;
  std::thread thread_;
};

}  // namespace kp_test
