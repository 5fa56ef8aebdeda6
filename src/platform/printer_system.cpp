/*
 * Keeps a printing system in memory: queues, jobs, devices, a default queue and a log of
 * administrative requests, all under one mutex. Requests that change queues or purge jobs pass
 * through Admin first, which checks that the server is up, asks for the password and logs the
 * request; listings and the test page check only whether it is up. Jobs and the default refer to a
 * queue by its stored name, so methods find the queue without regard to case and then work with
 * that spelling. Each request clears the last error text at its start, and Fail sets it again.
 */
#include "platform/printer_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/text.h"

namespace plat {

namespace {

// The *NickName of a PPD ("" when it has none or cannot be read).
std::string PpdNickName(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {  // getline never throws here; a folder simply reads nothing
    if (line.rfind("*NickName:", 0) != 0) continue;
    // The value lies between the first two quotes: `*NickName: "Demo 100"` has them at 11 and 20,
    // giving the 8 characters from 12. A missing quote gives "", and the first such line decides.
    const size_t q1 = line.find('"');
    const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    return q2 == std::string::npos ? std::string() : line.substr(q1 + 1, q2 - q1 - 1);
  }
  return {};
}

}  // namespace

bool IsValidQueueName(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  for (char ch : name) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not turn negative where char is
    // signed and fail the `<= ' '` test.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7F || ch == '/' || ch == '\\' || ch == '#' || ch == '?' || ch == '\'' || ch == '"')
      return false;
  }
  return true;
}

void MemPrinterSystem::SetServer(std::string server) {
  MutexLock g(mu_);
  server_ = std::move(server);
}

std::string MemPrinterSystem::ServerName() {
  MutexLock g(mu_);
  return server_.empty() ? "simulated printing system" : server_;
}

void MemPrinterSystem::SetPasswordQuestion(PasswordQuestion question) {
  MutexLock g(mu_);
  question_ = std::move(question);
}

std::string MemPrinterSystem::LastErrorText() {
  MutexLock g(mu_);
  return lastError_;
}

void MemPrinterSystem::SetDeadline(uint32_t ms) {
  MutexLock g(mu_);
  // The value is only stored and reported back; 0 restores the default.
  deadlineMs_ = ms ? ms : kDefaultDeadlineMs;
}

uint32_t MemPrinterSystem::Deadline() {
  MutexLock g(mu_);
  return deadlineMs_;
}

// Nothing here waits on a server, so there is nothing in flight to end.
void MemPrinterSystem::AbandonRequests() {}

// Stores the text and hands the code back, so a caller can fail in one return statement.
Err MemPrinterSystem::Fail(Err e, std::string text) {
  lastError_ = std::move(text);
  return e;
}

// Callers must look up queues after this returns, not before: the lock is let go during the
// question, and another thread may change `queues_` meanwhile, leaving earlier pointers dangling.
Err MemPrinterSystem::Admin(const char* what, std::string_view name) {
  lastError_.clear();
  if (down_) return Fail(Err::NotConnected, "the printing system does not answer");
  if (!password_.empty()) {
    // Three tries, as a server gives a client before it answers "not authorised".
    bool granted = false;
    for (int i = 0; i < 3 && !granted; ++i) {
      // Copied while the lock is held, since SetPasswordQuestion may replace the member while the
      // question runs.
      PasswordQuestion q = question_;
      std::string given;
      mu_.unlock();  // the question may wait for a person
      bool answered = false;
      try {
        answered = q && q("Password for administration of the simulated printing system?", &given);
      } catch (...) {
        mu_.lock();  // the caller's lock lets it go again on the way out
        throw;
      }
      mu_.lock();
      // A declined question, or none set, ends the tries at once; only a wrong password leads to
      // another.
      if (!answered) break;
      granted = given == password_;
    }
    if (!granted) return Fail(Err::AccessDenied, "authorisation refused");
  }
  // Logged once access is granted and before the caller checks its arguments, so a request for an
  // unknown queue appears too, while a refused one does not.
  requests_.push_back(std::string(what) + " " + std::string(name));
  return Err::Ok;
}

// The pointer leads into `queues_`: use it under the lock and before queues are added or erased.
PrintQueue* MemPrinterSystem::Find(std::string_view name) { return FindNoCase(name); }

PrintQueue* MemPrinterSystem::FindNoCase(std::string_view name) {
  for (PrintQueue& q : queues_)
    if (EqualsNoCase(q.name, name)) return &q;
  return nullptr;
}

Err MemPrinterSystem::ListQueues(std::vector<PrintQueue>* queues) {
  MutexLock g(mu_);
  lastError_.clear();
  if (down_) return Fail(Err::NotConnected, "the printing system does not answer");
  // Cleared only after the check above, so a failed call leaves the caller's list as it was.
  queues->clear();
  for (PrintQueue q : queues_) {
    // The flag is worked out on the copy from `default_`, so the stored queues need no update when
    // the default changes.
    q.isDefault = q.name == default_;
    queues->push_back(std::move(q));
  }
  return Err::Ok;
}

Err MemPrinterSystem::AddQueue(const NewQueue& queue) {
  MutexLock lk(mu_);
  Err e = Admin("add", queue.name);
  if (e != Err::Ok) return e;
  if (!IsValidQueueName(queue.name)) return Fail(Err::InvalidParameter, "the queue name is not valid");
  if (queue.deviceUri.find(':') == std::string::npos) return Fail(Err::InvalidParameter, "bad device URI");
  struct stat st {};
  // A driverless queue needs no file. Otherwise the path must lead to a regular file, so a folder
  // is refused.
  if (!queue.driverless &&
      (queue.driverPath.empty() || ::stat(queue.driverPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
    return Fail(Err::InvalidParameter, "the driver file cannot be read");
  PrintQueue q;
  q.name = queue.name;
  q.info = queue.info;
  q.deviceUri = queue.deviceUri;
  // The driver's make and model as CUPS takes it: the PPD's NickName.
  q.makeModel = queue.driverless ? "IPP Everywhere" : PpdNickName(queue.driverPath);
  // Without a NickName the file name stands in: `/ppd/a.ppd` gives `a.ppd`. With no slash, npos +
  // 1 wraps to 0 and the whole path is taken.
  if (q.makeModel.empty()) q.makeModel = queue.driverPath.substr(queue.driverPath.rfind('/') + 1);
  q.mark = queue.mark;
  q.stateReasons = "none";
  q.enabled = q.accepting = true;
  // CUPS finds queue names without regard to case: a name that differs only in case
  // modifies the queue that is there (under its old name).
  if (PrintQueue* old = FindNoCase(queue.name)) {
    // Keeping the old spelling keeps the jobs and the default attached, as they are matched to it
    // exactly.
    q.name = old->name;
    *old = std::move(q);
  }
  else queues_.push_back(std::move(q));
  return Err::Ok;
}

Err MemPrinterSystem::DeleteQueue(std::string_view name) {
  MutexLock lk(mu_);
  Err e = Admin("delete", name);
  if (e != Err::Ok) return e;
  auto it = std::find_if(queues_.begin(), queues_.end(), [&](const PrintQueue& q) { return EqualsNoCase(q.name, name); });
  if (it == queues_.end()) return Fail(Err::FileNotFound, "no such queue");
  // Copied before the erase, which destroys the element; the jobs and the default are then matched
  // against it.
  const std::string gone = it->name;
  queues_.erase(it);
  std::erase_if(jobs_, [&](const PrintJob& j) { return j.queue == gone; });
  if (default_ == gone) default_.clear();
  return Err::Ok;
}

Err MemPrinterSystem::PurgeJobs(std::string_view name) {
  MutexLock lk(mu_);
  Err e = Admin("purge", name);
  if (e != Err::Ok) return e;
  PrintQueue* q = Find(name);
  if (!q) return Fail(Err::FileNotFound, "no such queue");
  std::erase_if(jobs_, [&](const PrintJob& j) { return j.queue == q->name; });
  return Err::Ok;
}

Err MemPrinterSystem::SetDefault(std::string_view name) {
  MutexLock lk(mu_);
  Err e = Admin("default", name);
  if (e != Err::Ok) return e;
  PrintQueue* q = Find(name);
  if (!q) return Fail(Err::FileNotFound, "no such queue");
  // The queue's own spelling, not the caller's, because ListQueues and DeleteQueue compare it
  // exactly.
  default_ = q->name;
  return Err::Ok;
}

Err MemPrinterSystem::SetInfo(std::string_view name, std::string_view info) {
  MutexLock lk(mu_);
  Err e = Admin("info", name);
  if (e != Err::Ok) return e;
  PrintQueue* q = Find(name);
  if (!q) return Fail(Err::FileNotFound, "no such queue");
  q->info = std::string(info);
  return Err::Ok;
}

// Not an administrative request: it asks no password and is not logged.
Err MemPrinterSystem::PrintTestPage(std::string_view name, int* jobId) {
  MutexLock g(mu_);
  lastError_.clear();
  if (down_) return Fail(Err::NotConnected, "the printing system does not answer");
  PrintQueue* q = Find(name);
  if (!q) return Fail(Err::FileNotFound, "no such queue");
  if (!q->accepting) return Fail(Err::AccessDenied, "the queue does not accept jobs");
  jobs_.push_back({nextJob_, "Test Page", q->name});
  if (jobId) *jobId = nextJob_;
  // Numbers start at 1 and only go up, so a purged job's number is not given out again.
  ++nextJob_;
  return Err::Ok;
}

Err MemPrinterSystem::ListJobs(std::string_view name, std::vector<PrintJob>* jobs) {
  MutexLock g(mu_);
  lastError_.clear();
  if (down_) return Fail(Err::NotConnected, "the printing system does not answer");
  PrintQueue* q = Find(name);
  if (!q) return Fail(Err::FileNotFound, "no such queue");
  jobs->clear();
  for (const PrintJob& j : jobs_)
    if (j.queue == q->name) jobs->push_back(j);
  return Err::Ok;
}

Err MemPrinterSystem::ListDevices(uint32_t timeoutSeconds, std::vector<PrintDevice>* devices) {
  (void)timeoutSeconds;
  MutexLock g(mu_);
  lastError_.clear();
  if (down_) return Fail(Err::NotConnected, "the printing system does not answer");
  *devices = devices_;
  return Err::Ok;
}

void MemPrinterSystem::AddDevice(const PrintDevice& device) {
  MutexLock g(mu_);
  devices_.push_back(device);
}

void MemPrinterSystem::AddJob(std::string_view queue, std::string name) {
  MutexLock g(mu_);
  // The queue need not exist, and its name is kept as given; ListJobs finds the job only if the
  // spelling equals the queue's own.
  jobs_.push_back({nextJob_++, std::move(name), std::string(queue)});
}

void MemPrinterSystem::RequirePassword(std::string password) {
  MutexLock g(mu_);
  // An empty password turns the question off.
  password_ = std::move(password);
}

void MemPrinterSystem::SetDown(bool down) {
  MutexLock g(mu_);
  down_ = down;
}

std::vector<std::string> MemPrinterSystem::Requests() {
  MutexLock g(mu_);
  // A copy, so the caller can read it without the lock while further requests are logged.
  return requests_;
}

std::string MemPrinterSystem::DefaultQueue() {
  MutexLock g(mu_);
  return default_;
}

}  // namespace plat
