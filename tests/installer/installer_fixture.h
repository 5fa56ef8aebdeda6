// Shared pieces of the installer's tests: a view that records what the worker shows, a
// world that puts a chosen printing system (a private cupsd's) beside a simulated
// machine, and catalogue folders of the test's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "installer/install_worker.h"
#include "platform/sim/sim_world.h"
#include "platform/world.h"

namespace kp_test {

// The build's data folder of prninstall (catalogue, drivers, manuals).
inline std::string ShippedData() { return KP_INSTALLER_DATA; }

class RecordingView final : public installer::IInstallView {
 public:
  void SetStatus(const std::string& text) override {
    std::lock_guard<std::mutex> g(mu_);
    statuses.push_back(text);
  }
  void ShowMessage(const std::string& text, const std::string& caption, installer::MessageKind kind) override {
    std::lock_guard<std::mutex> g(mu_);
    messages.push_back(caption + "|" + text + (kind == installer::MessageKind::Error ? "|error" : ""));
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    statuses.clear();
    messages.clear();
  }
  std::vector<std::string> statuses, messages;

 private:
  std::mutex mu_;
};

// Everything from the simulated world except the printing system.
class WorldWithPrinters final : public plat::World {
 public:
  WorldWithPrinters(std::unique_ptr<plat::sim::SimWorld> sim, std::unique_ptr<plat::PrinterSystem> printers)
      : sim_(std::move(sim)), printers_(std::move(printers)) {}
  const char* Name() const override { return "sim"; }
  plat::Err OpenDevice(std::string_view name, const plat::OpenOptions& o, std::unique_ptr<plat::Device>* out) override {
    return sim_->OpenDevice(name, o, out);
  }
  plat::Registry& registry() override { return sim_->registry(); }
  plat::UsbEnumerator& usb() override { return sim_->usb(); }
  plat::Spooler& spooler() override { return sim_->spooler(); }
  plat::Clock& clock() override { return sim_->clock(); }
  plat::Folders& folders() override { return sim_->folders(); }
  std::unique_ptr<plat::InstanceLock> AcquireInstanceLock(std::string_view name) override {
    return sim_->AcquireInstanceLock(name);
  }
  plat::PrinterSystem& printers() override { return *printers_; }
  plat::Desktop& desktop() override { return sim_->desktop(); }
  plat::sim::SimWorld& sim() { return *sim_; }

 private:
  std::unique_ptr<plat::sim::SimWorld> sim_;
  std::unique_ptr<plat::PrinterSystem> printers_;
};

// A catalogue folder of the test's own with the shipped drivers and manuals beside it.
class CatalogueFolder {
 public:
  explicit CatalogueFolder(const std::string& catalogueText, bool withData = true) {
    char tmpl[] = "/tmp/kp-catalogue.XXXXXX";
    folder_ = ::mkdtemp(tmpl) ? tmpl : "";
    std::ofstream(folder_ + "/PrinterInfor.Inf", std::ios::binary) << catalogueText;
    if (withData) {
      std::filesystem::create_directory_symlink(ShippedData() + "/NorvikDriver", folder_ + "/NorvikDriver");
      std::filesystem::create_directory_symlink(ShippedData() + "/NorvikManual", folder_ + "/NorvikManual");
    }
  }
  ~CatalogueFolder() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  const std::string& path() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace kp_test
