#include "platform/printer_system.h"

#include <sys/stat.h>

#include <algorithm>

namespace plat {

bool IsValidQueueName(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7F || ch == '/' || ch == '\\' || ch == '#' || ch == '?' || ch == '\'' || ch == '"')
      return false;
  }
  return true;
}

void MemPrinterSystem::SetServer(std::string server) {
  std::lock_guard<std::mutex> g(mu_);
  server_ = std::move(server);
}

std::string MemPrinterSystem::ServerName() {
  std::lock_guard<std::mutex> g(mu_);
  return server_.empty() ? "simulated printing system" : server_;
}

void MemPrinterSystem::SetPasswordQuestion(PasswordQuestion question) {
  std::lock_guard<std::mutex> g(mu_);
  question_ = std::move(question);
}

std::string MemPrinterSystem::LastErrorText() {
  std::lock_guard<std::mutex> g(mu_);
  return lastError_;
}

Err MemPrinterSystem::Fail(Err e, std::string text) {
  lastError_ = std::move(text);
  return e;
}

Err MemPrinterSystem::Admin(std::unique_lock<std::mutex>& lk, const char* what, std::string_view name) {
  lastError_.clear();
  if (down_) return Fail(Err::NotConnected, "the printing system does not answer");
  if (!password_.empty()) {
    // Three tries, as a server gives a client before it answers "not authorised".
    bool granted = false;
    for (int i = 0; i < 3 && !granted; ++i) {
      PasswordQuestion q = question_;
      std::string given;
      lk.unlock();  // the question may wait for a person
      const bool answered = q && q("Password for administration of the simulated printing system?", &given);
      lk.lock();
      if (!answered) break;
      granted = given == password_;
    }
    if (!granted) return Fail(Err::AccessDenied, "authorisation refused");
  }
  requests_.push_back(std::string(what) + " " + std::string(name));
  return Err::Ok;
}

PrintQueue* MemPrinterSystem::Find(std::string_view name) {
  for (PrintQueue& q : queues_)
    if (q.name == name) return &q;
  return nullptr;
}

Err MemPrinterSystem::ListQueues(std::vector<PrintQueue>* queues) {
  std::lock_guard<std::mutex> g(mu_);
  lastError_.clear();
  if (down_) return Fail(Err::NotConnected, "the printing system does not answer");
  queues->clear();
  for (PrintQueue q : queues_) {
    q.isDefault = q.name == default_;
    queues->push_back(std::move(q));
  }
  return Err::Ok;
}

Err MemPrinterSystem::AddQueue(const NewQueue& queue) {
  std::unique_lock<std::mutex> lk(mu_);
  Err e = Admin(lk, "add", queue.name);
  if (e != Err::Ok) return e;
  if (!IsValidQueueName(queue.name)) return Fail(Err::InvalidParameter, "the queue name is not valid");
  if (queue.deviceUri.find(':') == std::string::npos) return Fail(Err::InvalidParameter, "bad device URI");
  struct stat st {};
  if (!queue.driverless &&
      (queue.driverPath.empty() || ::stat(queue.driverPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
    return Fail(Err::InvalidParameter, "the driver file cannot be read");
  PrintQueue q;
  q.name = queue.name;
  q.info = queue.info;
  q.deviceUri = queue.deviceUri;
  q.makeModel = queue.driverless ? "IPP Everywhere" : queue.driverPath.substr(queue.driverPath.rfind('/') + 1);
  q.enabled = q.accepting = true;
  if (PrintQueue* old = Find(queue.name)) *old = std::move(q);
  else queues_.push_back(std::move(q));
  return Err::Ok;
}

Err MemPrinterSystem::DeleteQueue(std::string_view name) {
  std::unique_lock<std::mutex> lk(mu_);
  Err e = Admin(lk, "delete", name);
  if (e != Err::Ok) return e;
  auto it = std::find_if(queues_.begin(), queues_.end(), [&](const PrintQueue& q) { return q.name == name; });
  if (it == queues_.end()) return Fail(Err::FileNotFound, "no such queue");
  queues_.erase(it);
  std::erase_if(jobs_, [&](const PrintJob& j) { return j.queue == name; });
  if (default_ == name) default_.clear();
  return Err::Ok;
}

Err MemPrinterSystem::PurgeJobs(std::string_view name) {
  std::unique_lock<std::mutex> lk(mu_);
  Err e = Admin(lk, "purge", name);
  if (e != Err::Ok) return e;
  if (!Find(name)) return Fail(Err::FileNotFound, "no such queue");
  std::erase_if(jobs_, [&](const PrintJob& j) { return j.queue == name; });
  return Err::Ok;
}

Err MemPrinterSystem::SetDefault(std::string_view name) {
  std::unique_lock<std::mutex> lk(mu_);
  Err e = Admin(lk, "default", name);
  if (e != Err::Ok) return e;
  if (!Find(name)) return Fail(Err::FileNotFound, "no such queue");
  default_ = std::string(name);
  return Err::Ok;
}

Err MemPrinterSystem::SetInfo(std::string_view name, std::string_view info) {
  std::unique_lock<std::mutex> lk(mu_);
  Err e = Admin(lk, "info", name);
  if (e != Err::Ok) return e;
  PrintQueue* q = Find(name);
  if (!q) return Fail(Err::FileNotFound, "no such queue");
  q->info = std::string(info);
  return Err::Ok;
}

Err MemPrinterSystem::PrintTestPage(std::string_view name, int* jobId) {
  std::lock_guard<std::mutex> g(mu_);
  lastError_.clear();
  if (down_) return Fail(Err::NotConnected, "the printing system does not answer");
  PrintQueue* q = Find(name);
  if (!q) return Fail(Err::FileNotFound, "no such queue");
  if (!q->accepting) return Fail(Err::AccessDenied, "the queue does not accept jobs");
  jobs_.push_back({nextJob_, "Test Page", std::string(name)});
  if (jobId) *jobId = nextJob_;
  ++nextJob_;
  return Err::Ok;
}

Err MemPrinterSystem::ListJobs(std::string_view name, std::vector<PrintJob>* jobs) {
  std::lock_guard<std::mutex> g(mu_);
  lastError_.clear();
  if (down_) return Fail(Err::NotConnected, "the printing system does not answer");
  if (!Find(name)) return Fail(Err::FileNotFound, "no such queue");
  jobs->clear();
  for (const PrintJob& j : jobs_)
    if (j.queue == name) jobs->push_back(j);
  return Err::Ok;
}

Err MemPrinterSystem::ListDevices(uint32_t timeoutSeconds, std::vector<PrintDevice>* devices) {
  (void)timeoutSeconds;
  std::lock_guard<std::mutex> g(mu_);
  lastError_.clear();
  if (down_) return Fail(Err::NotConnected, "the printing system does not answer");
  *devices = devices_;
  return Err::Ok;
}

void MemPrinterSystem::AddDevice(const PrintDevice& device) {
  std::lock_guard<std::mutex> g(mu_);
  devices_.push_back(device);
}

void MemPrinterSystem::AddJob(std::string_view queue, std::string name) {
  std::lock_guard<std::mutex> g(mu_);
  jobs_.push_back({nextJob_++, std::move(name), std::string(queue)});
}

void MemPrinterSystem::RequirePassword(std::string password) {
  std::lock_guard<std::mutex> g(mu_);
  password_ = std::move(password);
}

void MemPrinterSystem::SetDown(bool down) {
  std::lock_guard<std::mutex> g(mu_);
  down_ = down;
}

std::vector<std::string> MemPrinterSystem::Requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::string MemPrinterSystem::DefaultQueue() {
  std::lock_guard<std::mutex> g(mu_);
  return default_;
}

}  // namespace plat
