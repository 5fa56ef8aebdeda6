#include "configtool/server/bridge_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace configtool {

namespace {

using Clock = std::chrono::steady_clock;

// Requests of the browser run on this many threads (frames load side by side; the page
// bridge serialises the navigations anyway). More requests wait in the queue.
constexpr size_t kThreads = 6;
// A request head (request line and header lines) is read by one gate thread, with these
// bounds, before any worker sees it: so that no connection, however slow or large, holds
// a worker or more than this much memory.
constexpr size_t kMaxHeadBytes = kMaxTargetLength + kMaxHeaderBytes + 1024;
constexpr auto kHeadDeadline = std::chrono::seconds(3);
// Connections whose head is still being read (kept-alive ones waiting for their next
// request among them) together with complete heads waiting for a worker. When more arrive
// the oldest unfinished head is dropped, so that idle or slow clients cannot lock out the
// browser; a browser that opens many connections at once gets every one answered in turn.
constexpr size_t kMaxConnections = 1000;
constexpr int kListenBacklog = 1024;
// Silence allowed while a worker reads a body or writes an answer.
constexpr int kIoTimeoutSeconds = 10;
// After an answer the socket is closed only once the client has stopped sending (or after
// this long): closing with unread bytes would reset the connection and lose the answer,
// for instance a 413 sent before the body was read.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kMaxLingering = 64;
constexpr size_t kMaxLingerBytes = 1024 * 1024;

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Best effort on a non-blocking socket: short refusals fit the socket buffer. False when
// not everything went out.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Serialize(const BridgeResponse& r, bool headOnly, bool keepAlive = false) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + ReasonPhrase(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) {
    // The answer's framing is ours.
    if (name.size() == 14 && strncasecmp(name.c_str(), "Content-Length", 14) == 0) continue;
    if (name.size() == 10 && strncasecmp(name.c_str(), "Connection", 10) == 0) continue;
    out += name + ": " + value + "\r\n";
  }
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!headOnly) out += r.body;
  return out;
}

std::string Refusal(int status, std::string_view text) {
  BridgeResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string(text) + "\n";
  return Serialize(r, false);
}

// Whether the client wants the connection kept after the answer (HTTP/1.1 unless it says
// close; HTTP/1.0 only when it asks).
bool WantsKeepAlive(std::string_view head, const BridgeRequest& request) {
  const size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const bool http11 = line.size() >= 8 && line.substr(line.size() - 8) == "HTTP/1.1";
  const auto connection = request.Header("Connection");
  if (!connection) return http11;
  std::string value = *connection;
  for (char& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (value.find("close") != std::string::npos) return false;
  return http11 || value.find("keep-alive") != std::string::npos;
}

// Room for every connection the server keeps, when the process may have it.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t wanted = kMaxConnections + 256;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void SetBlockingWithTimeouts(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// The gate's and the workers' records. Outside the anonymous namespace because the
// server's Impl holds them (a member of a type with internal linkage is refused by GCC
// when this file is compiled as part of a unity batch).
namespace bridge_records {

struct GateConn {
  int fd = -1;
  Clock::time_point deadline;
  std::string buf;
};

struct Closing {
  int fd = -1;
  Clock::time_point deadline;
  size_t drained = 0;
};

struct Job {
  int fd = -1;
  BridgeRequest request;
  std::string rest;  // bytes after the head: the start of a body
  bool keepAlive = false;
};

}  // namespace bridge_records
using bridge_records::Closing;
using bridge_records::GateConn;
using bridge_records::Job;

struct CBridgeServer::Impl {
  explicit Impl(CExplorer1& e) : explorer(e) {}
  CExplorer1& explorer;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  std::thread gate;
  std::vector<std::thread> workers;
  plat::Mutex mutex;
  std::condition_variable cv;
  std::deque<Job> queue KP_GUARDED_BY(mutex);
  std::set<int> busy KP_GUARDED_BY(mutex);      // sockets a worker is on
  std::vector<int> toClose KP_GUARDED_BY(mutex);  // answered by a worker, for the gate to close
  std::vector<int> toKeep KP_GUARDED_BY(mutex);   // answered and kept alive: back to the gate
  bool stopping KP_GUARDED_BY(mutex) = false;
  int port = 0;

  void GateLoop();
  void WorkerLoop();
  // True when the connection stays open for the next request.
  bool Serve(Job& job);
  // Completed head: hand to a worker, or refuse.
  void Dispatch(GateConn& c, size_t headEnd);
  // Answered: the gate closes it once the client is done sending, or waits for the next
  // request on it.
  void Finish(int fd, bool keep);
  std::deque<Closing> closing;  // gate thread only
  void Linger(int fd);          // gate thread only
};

void CBridgeServer::Impl::Finish(int fd, bool keep) {
  if (!keep) ::shutdown(fd, SHUT_WR);
  {
    plat::MutexLock lock(mutex);
    (keep ? toKeep : toClose).push_back(fd);
  }
  const char b = 0;
  (void)!::write(wake[1], &b, 1);
}

void CBridgeServer::Impl::Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (closing.size() >= kMaxLingering) {
    ::close(closing.front().fd);
    closing.pop_front();
  }
  closing.push_back({fd, Clock::now() + kLinger, 0});
}

void CBridgeServer::Impl::Dispatch(GateConn& c, size_t headEnd) {
  Job job;
  if (!ParseRequestHead(std::string_view(c.buf).substr(0, headEnd), job.request)) {
    SendAll(c.fd, Refusal(400, "Bad request"));
    Linger(c.fd);
    return;
  }
  job.rest = c.buf.substr(headEnd + 4);
  job.fd = c.fd;
  job.keepAlive = WantsKeepAlive(c.buf, job.request);
  // The accept step bounds the connections, and with them this queue.
  plat::MutexLock lock(mutex);
  queue.push_back(std::move(job));
  cv.notify_one();
}

void CBridgeServer::Impl::GateLoop() {
  std::deque<GateConn> conns;  // oldest first
  std::vector<pollfd> fds;
  char chunk[4096];
  for (;;) {
    fds.clear();
    fds.push_back({wake[0], POLLIN, 0});
    fds.push_back({listenFd, POLLIN, 0});
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    for (const auto& c : closing) fds.push_back({c.fd, POLLIN, 0});
    int timeoutMs = -1;
    if (!conns.empty() || !closing.empty()) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (const auto& c : conns) next = std::min(next, c.deadline);
      for (const auto& c : closing) next = std::min(next, c.deadline);
      timeoutMs = next <= now ? 0
                              : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     next - now).count()) + 1;
    }
    // Kept connections come back after the poll: they have no entry in fds this round.
    const size_t polledConns = conns.size();
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[0].revents) {
      char drain[64];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
      std::vector<int> answered, kept;
      {
        plat::MutexLock lock(mutex);
        if (stopping) break;
        answered.swap(toClose);
        kept.swap(toKeep);
      }
      for (int fd : answered) Linger(fd);
      // The next request on a kept connection is read with the same bounds as a first one.
      for (int fd : kept) {
        SetNonBlocking(fd);
        conns.push_back({fd, Clock::now() + kHeadDeadline, {}});
      }
    }

    // Heads that are ready, too large or too late.
    const auto now = Clock::now();
    std::deque<GateConn> kept;
    for (size_t i = 0; i < conns.size(); ++i) {
      GateConn& c = conns[i];
      const short ev = n > 0 && i < polledConns ? fds[i + 2].revents : 0;
      bool done = false;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        const size_t room = kMaxHeadBytes + 1 - c.buf.size();
        const ssize_t got = ::recv(c.fd, chunk, std::min(room, sizeof chunk), 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          ::close(c.fd);
          done = true;
        } else if (got > 0) {
          const size_t searchFrom = c.buf.size() >= 3 ? c.buf.size() - 3 : 0;
          c.buf.append(chunk, static_cast<size_t>(got));
          const size_t end = c.buf.find("\r\n\r\n", searchFrom);
          if (end != std::string::npos && end <= kMaxHeadBytes) {
            Dispatch(c, end);
            done = true;
          } else if (c.buf.size() > kMaxHeadBytes) {
            SendAll(c.fd, Refusal(431, "Request header fields too large"));
            Linger(c.fd);
            done = true;
          }
        }
      }
      if (!done && now >= c.deadline) {
        if (!c.buf.empty()) SendAll(c.fd, Refusal(408, "Request timeout"));
        Linger(c.fd);
        done = true;
      }
      if (!done) kept.push_back(std::move(c));
    }
    conns.swap(kept);

    // Answered sockets: read and drop what the client still sends, close on its end.
    std::deque<Closing> stillOpen;
    for (size_t i = 0; i < closing.size(); ++i) {
      const size_t at = 2 + polledConns + i;
      bool done = now >= closing[i].deadline;
      if (!done && n > 0 && at < fds.size() && fds[at].fd == closing[i].fd &&
          (fds[at].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t got = ::recv(closing[i].fd, chunk, sizeof chunk, 0);
        if (got > 0) closing[i].drained += static_cast<size_t>(got);
        done = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) ||
               closing[i].drained > kMaxLingerBytes;
      }
      if (done)
        ::close(closing[i].fd);
      else
        stillOpen.push_back(closing[i]);
    }
    closing.swap(stillOpen);

    // New connections; past the cap, the oldest unfinished head makes room.
    if (n > 0 && (fds[1].revents & POLLIN)) {
      for (int accepted = 0; accepted < 64; ++accepted) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        const int one = 1;
        // Answers go out in more than one segment: without this a browser's delayed
        // acknowledgement holds every answer back for tens of milliseconds.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        size_t queued = 0;
        {
          plat::MutexLock lock(mutex);
          queued = queue.size();
        }
        if (conns.size() + queued >= kMaxConnections) {
          if (conns.empty()) {
            SendAll(fd, Refusal(503, "Busy"));
            ::close(fd);
            continue;
          }
          // A connection that has sent nothing yet (a kept one among them) is closed
          // without an answer it did not ask for.
          if (!conns.front().buf.empty()) SendAll(conns.front().fd, Refusal(503, "Busy"));
          ::close(conns.front().fd);
          conns.pop_front();
        }
        conns.push_back({fd, Clock::now() + kHeadDeadline, {}});
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
  for (auto& c : closing) ::close(c.fd);
  closing.clear();
}

void CBridgeServer::Impl::WorkerLoop() {
  for (;;) {
    Job job;
    {
      plat::MutexLock lock(mutex);
      cv.wait(lock.native(), [&] {
        mutex.AssertHeld();  // condition checks run with the lock held
        return stopping || !queue.empty();
      });
      if (stopping) return;
      job = std::move(queue.front());
      queue.pop_front();
      busy.insert(job.fd);
    }
    const bool keep = Serve(job);
    {
      plat::MutexLock lock(mutex);
      busy.erase(job.fd);
    }
    Finish(job.fd, keep);
  }
}

bool CBridgeServer::Impl::Serve(Job& job) {
  SetBlockingWithTimeouts(job.fd);
  BridgeRequest& request = job.request;
  const bool headOnly = request.method == "HEAD";
  if (request.method == "POST") {
    // Refused before a byte of the body is read.
    const RequestVerdict verdict = AnalyzeRequest(request, explorer.Identity());
    if (verdict.kind == BridgeRequestKind::Refused) {
      SendAll(job.fd, Refusal(verdict.status, verdict.reason));
      return false;
    }
    if (request.Header("Transfer-Encoding")) {
      SendAll(job.fd, Refusal(501, "Transfer-Encoding not supported"));
      return false;
    }
    const auto lengthText = request.Header("Content-Length");
    if (!lengthText) {
      SendAll(job.fd, Refusal(411, "Length required"));
      return false;
    }
    // Checked by AnalyzeRequest: decimal and within the target's limit.
    const size_t length = std::stoull(*lengthText);
    request.body.reserve(length);
    request.body.assign(job.rest.begin(), job.rest.begin() + std::min(length, job.rest.size()));
    char chunk[16384];
    while (request.body.size() < length) {
      const ssize_t got =
          ::recv(job.fd, chunk, std::min(sizeof chunk, length - request.body.size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        SendAll(job.fd, Refusal(400, "Bad request"));
        return false;
      }
      request.body.insert(request.body.end(), chunk, chunk + got);
    }
  } else if (request.Header("Transfer-Encoding")) {
    SendAll(job.fd, Refusal(400, "No body expected"));
    return false;
  }
  // Bytes beyond this request (a pipelined one, or the body of a GET) are not read as the
  // next head: such a connection is closed after the answer.
  const size_t used = request.method == "POST" ? request.body.size() : 0;
  const auto length = request.method == "POST" ? std::nullopt : request.Header("Content-Length");
  const bool keep = job.keepAlive && job.rest.size() <= used && (!length || *length == "0");
  const std::string answer = Serialize(explorer.HandleRequest(request), headOnly, keep);
  return SendAll(job.fd, answer) && keep;
}

CBridgeServer::CBridgeServer(CExplorer1& explorer) : impl_(std::make_unique<Impl>(explorer)) {}

CBridgeServer::~CBridgeServer() { Stop(); }

bool CBridgeServer::Start() {
  if (impl_->gate.joinable()) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  RaiseDescriptorLimit();
  impl_->listenFd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->explorer.SetPort(impl_->port);
  {
    plat::MutexLock lock(impl_->mutex);
    impl_->stopping = false;
  }
  for (size_t i = 0; i < kThreads; ++i) impl_->workers.emplace_back([this] { impl_->WorkerLoop(); });
  impl_->gate = std::thread([this] { impl_->GateLoop(); });
  return true;
}

void CBridgeServer::Stop() {
  if (!impl_->gate.joinable()) return;
  {
    plat::MutexLock lock(impl_->mutex);
    impl_->stopping = true;
    // A worker waiting on a slow body or a client that does not read wakes at once.
    for (int fd : impl_->busy) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  // The wake-up byte stays in the pipe, so a Stop right after Start ends the gate as soon
  // as it first polls.
  const char b = 1;
  (void)!::write(impl_->wake[1], &b, 1);
  impl_->gate.join();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  {
    // No thread is left; the lock only keeps the rule the members are written under.
    plat::MutexLock lock(impl_->mutex);
    for (auto& job : impl_->queue) ::close(job.fd);
    impl_->queue.clear();
    for (int fd : impl_->toClose) ::close(fd);
    impl_->toClose.clear();
    for (int fd : impl_->toKeep) ::close(fd);
    impl_->toKeep.clear();
  }
  ::close(impl_->listenFd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  impl_->listenFd = impl_->wake[0] = impl_->wake[1] = -1;
}

int CBridgeServer::Port() const { return impl_->port; }

std::string CBridgeServer::EntryUrl() const { return impl_->explorer.Identity().EntryUrl(); }

}  // namespace configtool
