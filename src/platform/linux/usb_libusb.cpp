/*
 * Carries the USB adapter interface over to libusb-1.0, or to a stub that reports "not supported"
 * when the library is not built in. One Libusb object owns the context and an event thread, which
 * starts with the first open handle and ends after the last one closes. A handle submits transfers
 * and keeps the running ones by number; the event thread calls Callback, which removes the entry,
 * frees the transfer and then passes the result on. The locks keep early completions and cancels
 * from meeting a transfer that is not yet entered or already freed.
 */
#include "platform/linux/usb_api.h"
#include "platform/mutex.h"

#ifdef KP_HAVE_LIBUSB

#include <libusb.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace plat::linux_world {

namespace {

UsbXfer FromStatus(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return UsbXfer::Completed;
    case LIBUSB_TRANSFER_TIMED_OUT: return UsbXfer::TimedOut;
    case LIBUSB_TRANSFER_CANCELLED: return UsbXfer::Cancelled;
    case LIBUSB_TRANSFER_STALL: return UsbXfer::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbXfer::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return UsbXfer::Overflow;
    default: return UsbXfer::Error;
  }
}

// A sysfs attribute of a USB device ("1-2.3/serial"): readable without opening the
// device, so the serial number does not depend on the user's access to the device node.
std::string SysfsAttribute(uint8_t bus, const std::vector<uint8_t>& ports, const char* name) {
  std::string path = "/sys/bus/usb/devices/" + std::to_string(bus) + "-";
  // Ports are joined with dots, as sysfs names its device directories. If the directory or
  // attribute is missing, the result is an empty string.
  for (size_t i = 0; i < ports.size(); ++i) path += (i ? "." : "") + std::to_string(ports[i]);
  std::ifstream f(path + "/" + name);
  std::string v;
  if (!f || !std::getline(f, v)) return {};
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return v;
}

// Declared ahead because the handle keeps a pointer to it; the handle's destructor is defined
// after the class, where HandleClosed is known.
class Libusb;

class LibusbHandle final : public UsbHandle {
 public:
  LibusbHandle(Libusb* api, libusb_device_handle* h) : api_(api), h_(h) {}
  ~LibusbHandle() override;
  int SetAutoDetach(bool on) override { return libusb_set_auto_detach_kernel_driver(h_, on ? 1 : 0); }
  int ClaimInterface(int number) override { return libusb_claim_interface(h_, number); }
  int ReleaseInterface(int number) override { return libusb_release_interface(h_, number); }
  int SetAltSetting(int number, int alt) override { return libusb_set_interface_alt_setting(h_, number, alt); }
  int ClearHalt(uint8_t endpoint) override { return libusb_clear_halt(h_, endpoint); }
  int Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
              uint16_t length, uint32_t timeoutMs) override {
    return libusb_control_transfer(h_, requestType, request, value, index, data, length, timeoutMs);
  }
  int SubmitBulk(uint8_t endpoint, uint8_t* buf, int len, uint32_t timeoutMs, UsbDone done,
                 uint64_t* id) override {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) return LIBUSB_ERROR_NO_MEM;
    // Owned by the transfer from here on: Callback deletes it, or the failure branch below when
    // the submit is refused.
    auto* p = new Pending{this, 0, std::move(done)};
    libusb_fill_bulk_transfer(t, h_, endpoint, buf, len, &LibusbHandle::Callback, p, timeoutMs);
    // Held across the submit. A transfer that completes at once makes Callback wait for this lock,
    // so its erase comes after the entry in running_; the other way round the map would keep a
    // freed transfer.
    plat::MutexLock g(mu_);
    // Numbers start at 1, which leaves 0 free to mean "no transfer".
    p->id = ++nextId_;
    int rc = libusb_submit_transfer(t);
    if (rc != 0) {
      delete p;
      libusb_free_transfer(t);
      return rc;
    }
    running_[p->id] = t;
    if (id) *id = p->id;
    return 0;
  }
  int Cancel(uint64_t id) override {
    // Callback needs this lock before it frees anything, so a transfer found in the map still
    // exists while it is cancelled.
    plat::MutexLock g(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return LIBUSB_ERROR_NOT_FOUND;
    return libusb_cancel_transfer(it->second);
  }

 private:
  struct Pending {
    LibusbHandle* self;
    uint64_t id;
    UsbDone done;
  };
  // Runs on the event thread. Status and length are read before the transfer is freed.
  static void LIBUSB_CALL Callback(libusb_transfer* t) {
    auto* p = static_cast<Pending*>(t->user_data);
    {
      plat::MutexLock g(p->self->mu_);
      p->self->running_.erase(p->id);
    }
    UsbXfer status = FromStatus(t->status);
    int actual = t->actual_length;
    libusb_free_transfer(t);
    // Moved out and called last, with no lock held and nothing of the handle touched afterwards:
    // the receiver may submit the next transfer from here.
    UsbDone done = std::move(p->done);
    delete p;
    done(status, actual);
  }

  Libusb* api_;
  libusb_device_handle* h_;
  plat::Mutex mu_;
  uint64_t nextId_ KP_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, libusb_transfer*> running_ KP_GUARDED_BY(mu_);
};

class Libusb final : public UsbApi {
 public:
  // Devices that Describe turns down, such as those without a printer interface, are skipped
  // without an error.
  int List(std::vector<UsbDeviceDesc>* out) override {
    out->clear();
    libusb_context* ctx = Context();
    if (!ctx) return LIBUSB_ERROR_NOT_SUPPORTED;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return static_cast<int>(n);
    for (ssize_t i = 0; i < n; ++i) {
      UsbDeviceDesc d;
      if (Describe(list[i], &d)) out->push_back(std::move(d));
    }
    // The 1 also drops the list's reference to each device; a handle that has been opened holds
    // its own.
    libusb_free_device_list(list, 1);
    return 0;
  }

  // Looks the device up again by vendor, product, bus and port path, as a description keeps no
  // libusb pointer. If nothing matches, the result is NO_DEVICE; the first match ends the search
  // whether or not it opens.
  int Open(const UsbDeviceDesc& want, std::unique_ptr<UsbHandle>* out) override {
    libusb_context* ctx = Context();
    if (!ctx) return LIBUSB_ERROR_NOT_SUPPORTED;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return static_cast<int>(n);
    int rc = LIBUSB_ERROR_NO_DEVICE;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor dd{};
      if (libusb_get_device_descriptor(list[i], &dd) != 0 || dd.idVendor != want.vid || dd.idProduct != want.pid) {
        continue;
      }
      if (libusb_get_bus_number(list[i]) != want.bus || Ports(list[i]) != want.ports) continue;
      libusb_device_handle* h = nullptr;
      rc = libusb_open(list[i], &h);
      if (rc == 0) {
        // Counted before the handle object exists, so that its destructor's HandleClosed has an
        // open to balance.
        HandleOpened();
        *out = std::make_unique<LibusbHandle>(this, h);
      }
      break;
    }
    libusb_free_device_list(list, 1);
    return rc;
  }

  // Transfers complete on an event thread of ours, which runs while any device is open.
  void HandleOpened() {
    plat::MutexLock g(mu_);
    if (open_++ == 0) {
      // Must come before the assignment below: assigning to a std::thread that is still joinable
      // ends the program.
      if (events_.joinable()) events_.join();  // a thread that ended itself (see HandleClosed)
      stop_ = false;
      events_ = std::thread([this] {
        while (!stop_.load()) libusb_handle_events_completed(ctx_, nullptr);
      });
    }
  }
  void HandleClosed() {
    std::thread t;
    {
      plat::MutexLock g(mu_);
      if (--open_ > 0) return;
      stop_ = true;
      // Wakes the thread if it is blocked waiting for events; otherwise it would not look at stop_
      // until something happened on the bus.
      libusb_interrupt_event_handler(ctx_);
      // A device closed from a completion runs on the event thread itself: that thread
      // ends on its own and is joined by the next open.
      if (events_.get_id() == std::this_thread::get_id()) return;
      // Taken out under the lock but joined after it is released, so a completion still running on
      // that thread can get mu_ and finish.
      t = std::move(events_);
    }
    if (t.joinable()) t.join();
  }

 private:
  // libusb is initialised once, on first use. A failure is remembered as a null context, and later
  // calls report "not supported" without trying again.
  libusb_context* Context() {
    plat::MutexLock g(mu_);
    if (!tried_) {
      tried_ = true;
      if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
    }
    return ctx_;
  }

  static std::vector<uint8_t> Ports(libusb_device* dev) {
    uint8_t ports[8];
    int k = libusb_get_port_numbers(dev, ports, sizeof ports);
    // Empty both on an error and for a root hub, which has no port path.
    return k > 0 ? std::vector<uint8_t>(ports, ports + k) : std::vector<uint8_t>{};
  }

  // Fills d from the descriptors; false means there is no active configuration to read or nothing
  // to print to, and the caller drops d.
  bool Describe(libusb_device* dev, UsbDeviceDesc* d) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(dev, &dd) != 0) return false;
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(dev, &cfg) != 0 || !cfg) return false;
    d->numInterfaces = cfg->bNumInterfaces;
    for (uint8_t i = 0; i < dd.bNumConfigurations; ++i) {
      libusb_config_descriptor* c = nullptr;
      if (libusb_get_config_descriptor(dev, i, &c) == 0 && c) {
        // The index and the configuration value are different numbers: the configuration with
        // value 1 commonly sits at index 0. The device ID request needs the index.
        if (c->bConfigurationValue == cfg->bConfigurationValue) d->configIndex = i;
        libusb_free_config_descriptor(c);
      }
    }
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      UsbPrinterIface p;
      for (int a = 0; a < itf.num_altsetting; ++a) {
        const libusb_interface_descriptor& id = itf.altsetting[a];
        // Checked per alternate setting, so one interface can offer printer settings beside
        // others, and only the printer ones are kept.
        if (id.bInterfaceClass != LIBUSB_CLASS_PRINTER || id.bInterfaceSubClass != 1) continue;
        p.number = id.bInterfaceNumber;
        UsbAltSetting s;
        s.alt = id.bAlternateSetting;
        s.protocol = id.bInterfaceProtocol;
        for (int e = 0; e < id.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = id.endpoint[e];
          if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
          // Bit 7 of the address gives the direction: 0x82 is IN, 0x02 is OUT. The first bulk
          // endpoint each way is used.
          if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
            if (!s.epIn) {
              s.epIn = ep.bEndpointAddress;
              s.inMaxPacket = ep.wMaxPacketSize ? ep.wMaxPacketSize : 64;
            }
          } else if (!s.epOut) {
            s.epOut = ep.bEndpointAddress;
          }
        }
        p.alts.push_back(s);
      }
      if (!p.alts.empty()) d->printers.push_back(std::move(p));
    }
    libusb_free_config_descriptor(cfg);
    if (d->printers.empty()) return false;
    d->bus = libusb_get_bus_number(dev);
    d->ports = Ports(dev);
    d->vid = dd.idVendor;
    d->pid = dd.idProduct;
    // Index 0 means that the device has no serial number string.
    if (dd.iSerialNumber) {
      d->serial = SysfsAttribute(d->bus, d->ports, "serial");
      libusb_device_handle* h = nullptr;
      // Opening needs access to the device node, so it is only the second choice. If it fails too,
      // the serial stays empty and the printer is still listed.
      if (d->serial.empty() && libusb_open(dev, &h) == 0) {
        unsigned char buf[256];
        int k = libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, buf, sizeof buf);
        if (k > 0) d->serial.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(k));
        libusb_close(h);
      }
    }
    return true;
  }

  plat::Mutex mu_;
  bool tried_ KP_GUARDED_BY(mu_) = false;
  // Read by the event thread without the lock: Context sets it once, and Open calls Context before
  // that thread can start.
  libusb_context* ctx_ = nullptr;
  int open_ KP_GUARDED_BY(mu_) = 0;
  std::atomic<bool> stop_{false};
  std::thread events_ KP_GUARDED_BY(mu_);
};

// Closes first, while the event thread still runs; the count drops afterwards and may stop that
// thread.
LibusbHandle::~LibusbHandle() {
  libusb_close(h_);
  api_->HandleClosed();
}

}  // namespace

UsbApi& LibusbApi() {
  // Never destroyed: devices may still close while the process exits.
  static Libusb* api = new Libusb();
  return *api;
}

}  // namespace plat::linux_world

#else  // no libusb in this build

namespace plat::linux_world {

namespace {
// The error from List makes FindUsbPrinters return nothing, so the program runs on as if no USB
// printer were plugged in.
class NoUsb final : public UsbApi {
 public:
  int List(std::vector<UsbDeviceDesc>* out) override {
    out->clear();
    return usbrc::kNotSupported;
  }
  int Open(const UsbDeviceDesc&, std::unique_ptr<UsbHandle>*) override { return usbrc::kNotSupported; }
};
}  // namespace

UsbApi& LibusbApi() {
  static NoUsb api;
  return api;
}

}  // namespace plat::linux_world

#endif
