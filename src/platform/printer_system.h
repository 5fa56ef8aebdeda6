// The printing system as the installer needs it: print queues with their drivers and
// devices, the default queue, jobs and the devices the system can print to. On Linux this
// is CUPS (IPP through libcups, platform/linux); the simulated world keeps one in memory.
//
// Queue names are the system's own (CUPS refuses blanks and some other characters); the
// name a user sees is the queue's description (`info`). Errors: NotConnected when the
// server cannot be reached, AccessDenied when it refuses (also after a refused password
// question), FileNotFound for a queue that does not exist, InvalidParameter for a name,
// device or driver the server does not take. LastErrorText says more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/mutex.h"

namespace plat {

// The deadline of one operation on the printing system unless set otherwise.
inline constexpr uint32_t kDefaultDeadlineMs = 60000;

struct PrintQueue {
  std::string name;       // queue name
  std::string info;       // description: the name users see
  std::string deviceUri;
  std::string makeModel;  // the driver's make and model
  std::string mark;       // what the installer that made the queue left on it ("" none)
  std::string stateReasons;  // the system's reasons ("none", "cups-missing-filter-warning", ...)
  std::string stateMessage;
  bool isDefault = false;
  bool enabled = false;   // not stopped
  bool accepting = false;
  // The name users see: the description, or the queue name when it has none.
  const std::string& ShownName() const { return info.empty() ? name : info; }
};

struct PrintJob {
  int id = 0;
  std::string name;
  std::string queue;
  bool operator==(const PrintJob&) const = default;
};

// A device the system can print to (CUPS: what its backends report).
struct PrintDevice {
  std::string uri;
  std::string info;       // friendly name
  std::string makeModel;
  std::string deviceId;   // IEEE 1284 device ID, when the device told it
  std::string deviceClass;  // "direct", "network", "serial", "file"
};

struct NewQueue {
  std::string name;       // queue name (valid for the system)
  std::string info;       // description
  std::string deviceUri;
  std::string driverPath; // driver file (a PPD) on this machine, sent to the server
  std::string mark;       // left on the queue, read back in PrintQueue::mark ("" none)
  // An IPP Everywhere queue: no driver file; the server asks the printer at deviceUri (an
  // ipp:// printer application) what it takes.
  bool driverless = false;
};

// Asked when the server wants a password: the prompt, the password out. false = the user
// declined (the request then fails with AccessDenied).
using PasswordQuestion = std::function<bool(const std::string& prompt, std::string* password)>;

class PrinterSystem {
 public:
  virtual ~PrinterSystem() = default;

  // Which server: "" for the default (CUPS: CUPS_SERVER, client.conf, the local one), a
  // host name with an optional ":port", or the path of a domain socket.
  virtual void SetServer(std::string server) = 0;
  // The server in use, as a user would name it.
  virtual std::string ServerName() = 0;
  virtual void SetPasswordQuestion(PasswordQuestion question) = 0;
  // Text of the last call's failure ("" after a success).
  virtual std::string LastErrorText() = 0;
  // The overall deadline of each operation from now on, in milliseconds (0: the default).
  virtual void SetDeadline(uint32_t ms) = 0;
  virtual uint32_t Deadline() = 0;
  // Ends every operation in flight at once with Cancelled (from any thread); operations
  // begun afterwards run as usual.
  virtual void AbandonRequests() = 0;

  virtual Err ListQueues(std::vector<PrintQueue>* queues) = 0;
  // Adds (or replaces) a queue with its driver; the queue is enabled and accepts jobs.
  virtual Err AddQueue(const NewQueue& queue) = 0;
  virtual Err DeleteQueue(std::string_view name) = 0;
  // Cancels and forgets the queue's jobs.
  virtual Err PurgeJobs(std::string_view name) = 0;
  virtual Err SetDefault(std::string_view name) = 0;
  virtual Err SetInfo(std::string_view name, std::string_view info) = 0;
  // The system's own test page; *jobId = the new job.
  virtual Err PrintTestPage(std::string_view name, int* jobId) = 0;
  // Jobs of the queue, finished ones included.
  virtual Err ListJobs(std::string_view name, std::vector<PrintJob>* jobs) = 0;
  // Local devices (USB, parallel, serial); waits at most timeoutSeconds for the search.
  virtual Err ListDevices(uint32_t timeoutSeconds, std::vector<PrintDevice>* devices) = 0;
};

// A printing system in memory: the simulated world's, and a fixture for tests. Checks
// names as CUPS does, needs an existing driver file, and can ask for a password or be
// down, so that the installer's failure paths can be tried.
class MemPrinterSystem : public PrinterSystem {
 public:
  void SetServer(std::string server) override;
  std::string ServerName() override;
  void SetPasswordQuestion(PasswordQuestion question) override;
  std::string LastErrorText() override;
  void SetDeadline(uint32_t ms) override;
  uint32_t Deadline() override;
  void AbandonRequests() override;
  Err ListQueues(std::vector<PrintQueue>* queues) override;
  Err AddQueue(const NewQueue& queue) override;
  Err DeleteQueue(std::string_view name) override;
  Err PurgeJobs(std::string_view name) override;
  Err SetDefault(std::string_view name) override;
  Err SetInfo(std::string_view name, std::string_view info) override;
  Err PrintTestPage(std::string_view name, int* jobId) override;
  Err ListJobs(std::string_view name, std::vector<PrintJob>* jobs) override;
  Err ListDevices(uint32_t timeoutSeconds, std::vector<PrintDevice>* devices) override;

  // Set-up and inspection.
  void AddDevice(const PrintDevice& device);
  void AddJob(std::string_view queue, std::string name);
  // Administrative requests need this password (asked through the question) when set.
  void RequirePassword(std::string password);
  // A server that is down answers nothing (NotConnected).
  void SetDown(bool down);
  // Every administrative request, in order ("add Norvik_LM-7614", "delete ...", ...).
  std::vector<std::string> Requests();
  std::string DefaultQueue();

 private:
  Err Fail(Err e, std::string text) KP_REQUIRES(mu_);
  // Checks the server and the password for an administrative request; records it. Lets
  // the caller's lock go while the password question waits and holds it again on return.
  Err Admin(const char* what, std::string_view name) KP_REQUIRES(mu_);
  // Queue names are found without regard to ASCII case, as CUPS finds them.
  PrintQueue* Find(std::string_view name) KP_REQUIRES(mu_);
  PrintQueue* FindNoCase(std::string_view name) KP_REQUIRES(mu_);

  Mutex mu_;
  std::string server_ KP_GUARDED_BY(mu_);
  PasswordQuestion question_ KP_GUARDED_BY(mu_);
  std::string lastError_ KP_GUARDED_BY(mu_);
  std::string password_ KP_GUARDED_BY(mu_);  // required when not empty
  uint32_t deadlineMs_ KP_GUARDED_BY(mu_) = kDefaultDeadlineMs;
  bool down_ KP_GUARDED_BY(mu_) = false;
  std::vector<PrintQueue> queues_ KP_GUARDED_BY(mu_);
  std::string default_ KP_GUARDED_BY(mu_);
  std::vector<PrintJob> jobs_ KP_GUARDED_BY(mu_);
  std::vector<PrintDevice> devices_ KP_GUARDED_BY(mu_);
  std::vector<std::string> requests_ KP_GUARDED_BY(mu_);
  int nextJob_ KP_GUARDED_BY(mu_) = 1;
};

// CUPS's rule for queue names: 1 to 127 bytes, no blanks or control characters, none of
// / \ # ? ' " and no DEL.
bool IsValidQueueName(std::string_view name);

}  // namespace plat
