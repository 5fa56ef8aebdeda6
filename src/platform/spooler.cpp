/*
 * Keeps printer records and open handles in memory behind one mutex, and separately moves printers
 * off a port and back through whichever spooler the world supplies. An open handle stores its
 * printer's name and looks the record up again on each call, so removing a printer turns its
 * handles invalid, though they still have to be closed. Redirect keeps open the handles of the
 * printers it changed, and Restore works from exactly those. Each Redirect therefore needs a
 * Restore before the next can take effect. The redirect state has no lock of its own.
 */
#include "platform/spooler.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/world.h"

namespace plat {

Err MemSpooler::EnumLocalPrinters(std::vector<std::string>* names) {
  plat::MutexLock g(mu_);
  names->clear();
  for (auto& e : printers_) names->push_back(e.info.printerName);
  return Err::Ok;
}

Err MemSpooler::OpenPrinter(std::string_view name, PrinterHandle* out) {
  plat::MutexLock g(mu_);
  *out = kNoPrinter;
  for (auto& e : printers_) {
    if (EqualsNoCase(e.info.printerName, name)) {
      // The handle stays kNoPrinter on refusal. Only opening is denied: handles given out earlier
      // keep working.
      if (e.denyOpen) return Err::AccessDenied;
      *out = next_++;
      // Stores the record's own spelling, not the caller's. The name was matched without regard to
      // case here, but the handle calls compare it exactly.
      handles_.emplace_back(*out, e.info.printerName);
      return Err::Ok;
    }
  }
  return Err::InvalidParameter;  // the spooler's answer for an unknown printer name
}

Err MemSpooler::GetPrinter2(PrinterHandle h, PrinterInfo2* out) {
  plat::MutexLock g(mu_);
  for (auto& [hh, name] : handles_) {
    if (hh != h) continue;
    for (auto& e : printers_) {
      if (e.info.printerName == name) {
        *out = e.info;
        return Err::Ok;
      }
    }
    return Err::InvalidHandle;  // deleted while open
  }
  return Err::InvalidHandle;
}

Err MemSpooler::SetPrinter2(PrinterHandle h, const PrinterInfo2& info) {
  plat::MutexLock g(mu_);
  for (auto& [hh, name] : handles_) {
    if (hh != h) continue;
    for (auto& e : printers_) {
      if (e.info.printerName == name) {
        // Saved because the assignment replaces the whole record. Handles find their printer by
        // this name, so a changed one would cut them off.
        std::string keep = e.info.printerName;
        e.info = info;
        e.info.printerName = keep;  // renaming is not something the port code does
        return Err::Ok;
      }
    }
    return Err::InvalidHandle;
  }
  return Err::InvalidHandle;
}

Err MemSpooler::ClosePrinter(PrinterHandle h) {
  plat::MutexLock g(mu_);
  auto it = std::find_if(handles_.begin(), handles_.end(), [h](auto& p) { return p.first == h; });
  if (it == handles_.end()) return Err::InvalidHandle;
  // Numbers are not reused, as next_ only counts up, so closing a handle twice gives
  // InvalidHandle.
  handles_.erase(it);
  return Err::Ok;
}

void MemSpooler::AddPrinter(const PrinterInfo2& info) {
  plat::MutexLock g(mu_);
  // Duplicate names are not checked; lookups by name then stop at the first entry.
  printers_.push_back(Entry{info, false});
}

bool MemSpooler::RemovePrinter(std::string_view name) {
  plat::MutexLock g(mu_);
  auto it = std::find_if(printers_.begin(), printers_.end(),
                         [&](auto& e) { return EqualsNoCase(e.info.printerName, name); });
  if (it == printers_.end()) return false;
  printers_.erase(it);
  return true;
}

bool MemSpooler::Find(std::string_view name, PrinterInfo2* out) {
  plat::MutexLock g(mu_);
  for (auto& e : printers_) {
    if (EqualsNoCase(e.info.printerName, name)) {
      if (out) *out = e.info;
      return true;
    }
  }
  return false;
}

std::vector<PrinterInfo2> MemSpooler::Printers() {
  plat::MutexLock g(mu_);
  std::vector<PrinterInfo2> r;
  for (auto& e : printers_) r.push_back(e.info);
  return r;
}

size_t MemSpooler::OpenHandles() {
  plat::MutexLock g(mu_);
  return handles_.size();
}

void MemSpooler::DenyOpen(std::string_view name, bool deny) {
  plat::MutexLock g(mu_);
  for (auto& e : printers_)
    if (EqualsNoCase(e.info.printerName, name)) e.denyOpen = deny;
}

void PrinterRedirect::Redirect(const std::string& portName) {
  if (!handles_.empty()) return;  // still holding the printers of an earlier open
  Spooler& sp = world().spooler();
  std::vector<std::string> names;
  // A list of 255 names is the longest that is worked on; from 256 on, no printer is touched.
  if (sp.EnumLocalPrinters(&names) != Err::Ok || names.size() >= kMaxPrinters) return;
  portName_ = portName;
  for (const std::string& name : names) {
    PrinterHandle h = kNoPrinter;
    if (sp.OpenPrinter(name, &h) != Err::Ok) break;  // later printers are not examined
    PrinterInfo2 info;
    // Only the printer's side is upper-cased, so portName must arrive in upper case. The whole
    // string has to match: a printer on "LPT1:,LPT2:" is left alone when "LPT1:" is asked for.
    if (sp.GetPrinter2(h, &info) == Err::Ok && AsciiUpper(info.portName) == portName) {
      info.portName = "FILE:";
      if (sp.SetPrinter2(h, info) == Err::Ok) {
        // Held only once the change has succeeded; in the other cases the handle is closed below
        // and Restore never sees that printer.
        handles_.push_back(h);
        continue;
      }
    }
    sp.ClosePrinter(h);
  }
}

void PrinterRedirect::Restore() {
  if (handles_.empty()) return;
  Spooler& sp = world().spooler();
  for (PrinterHandle h : handles_) {
    PrinterInfo2 info;
    // A printer whose port was changed to something else in the meantime keeps that port, and one
    // that can no longer be read is just closed.
    if (sp.GetPrinter2(h, &info) == Err::Ok && AsciiUpper(info.portName) == "FILE:") {
      info.portName = portName_;
      sp.SetPrinter2(h, info);
    }
    sp.ClosePrinter(h);
  }
  // Once the list is empty, Redirect works again.
  handles_.clear();
}

}  // namespace plat
