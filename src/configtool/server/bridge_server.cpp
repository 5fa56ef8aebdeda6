#include "configtool/server/bridge_server.h"

#include <httplib.h>

#include <atomic>
#include <thread>

namespace configtool {

namespace {

// The Content-Type of a POST is set aside while the server reads the body, so that the body
// arrives as the browser sent it (the page bridge parses its forms itself).
constexpr const char* kHeldContentType = "X-Kp-Held-Content-Type";

// Requests of the browser run on this many threads (frames load side by side; the page
// bridge serialises the navigations anyway).
constexpr size_t kThreads = 6;

BridgeRequest Convert(const httplib::Request& req) {
  BridgeRequest out;
  out.method = req.method;
  out.target = req.target;
  for (const auto& [name, value] : req.headers) {
    out.headerBytes += name.size() + value.size() + 4;
    // The server adds these itself; they are not the browser's.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    if (name == kHeldContentType)
      out.headers.emplace_back("Content-Type", value);
    else
      out.headers.emplace_back(name, value);
  }
  return out;
}

void Write(const BridgeResponse& r, httplib::Response& res) {
  res.status = r.status;
  for (const auto& [name, value] : r.headers) res.set_header(name, value);
  if (!r.contentType.empty()) res.set_content(r.body, r.contentType);
}

}  // namespace

struct CBridgeServer::Impl {
  explicit Impl(CExplorer1& e) : explorer(e) {}
  CExplorer1& explorer;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listenEnded{false};
  int port = 0;
};

CBridgeServer::CBridgeServer(CExplorer1& explorer) : impl_(std::make_unique<Impl>(explorer)) {
  httplib::Server& s = impl_->server;
  s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  s.set_payload_max_length(kMaxUploadBody);
  s.set_read_timeout(10, 0);
  s.set_write_timeout(10, 0);
  s.set_keep_alive_timeout(5);
  s.set_keep_alive_max_count(1000);
  // Answers go out in more than one write (header, body): without this a browser's delayed
  // acknowledgement holds every answer back for tens of milliseconds.
  s.set_tcp_nodelay(true);

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    BridgeRequest request = Convert(req);
    if (req.method == "POST") {
      // Refused before a byte of the body is read.
      const RequestVerdict verdict = AnalyzeRequest(request, impl_->explorer.Identity());
      if (verdict.kind == BridgeRequestKind::Refused) {
        res.status = verdict.status;
        res.set_header("Connection", "close");
        res.set_content(verdict.reason + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
      // The request object is the server's own (not const); only its header list changes.
      auto& mutableReq = const_cast<httplib::Request&>(req);
      auto it = mutableReq.headers.find("Content-Type");
      if (it != mutableReq.headers.end()) {
        std::string type = it->second;
        mutableReq.headers.erase(it);
        mutableReq.headers.emplace(kHeldContentType, std::move(type));
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Write(impl_->explorer.HandleRequest(request), res);
    return httplib::Server::HandlerResponse::Handled;
  });

  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    BridgeRequest request = Convert(req);
    const size_t limit = PostBodyLimit(req.target);
    bool tooLarge = false;
    const bool read = reader([&](const char* data, size_t n) {
      if (n > limit - request.body.size()) {
        tooLarge = true;
        return false;
      }
      request.body.insert(request.body.end(), reinterpret_cast<const uint8_t*>(data),
                          reinterpret_cast<const uint8_t*>(data) + n);
      return true;
    });
    if (!read) {
      res.status = tooLarge ? 413 : 400;
      res.set_header("Connection", "close");
      res.set_content(tooLarge ? "Form data too large\n" : "Bad request\n", "text/plain; charset=utf-8");
      return;
    }
    Write(impl_->explorer.HandleRequest(request), res);
  });
}

CBridgeServer::~CBridgeServer() { Stop(); }

bool CBridgeServer::Start() {
  if (impl_->thread.joinable()) return true;
  const int port = impl_->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  impl_->port = port;
  impl_->explorer.SetPort(port);
  impl_->listenEnded = false;
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->listenEnded = true;
  });
  return true;
}

void CBridgeServer::Stop() {
  if (!impl_->thread.joinable()) return;
  // The server's stop() does nothing until its accept loop has begun, so a Stop right after
  // Start (a quick "quit") would leave that loop waiting for ever: wait for it to begin.
  while (!impl_->server.is_running() && !impl_->listenEnded) std::this_thread::yield();
  impl_->server.stop();
  impl_->thread.join();
}

int CBridgeServer::Port() const { return impl_->port; }

std::string CBridgeServer::EntryUrl() const { return impl_->explorer.Identity().EntryUrl(); }

}  // namespace configtool
