/*
 * Runs the send on a worker thread and turns its outcome into a message for the user. OnClick
 * starts the worker, which fills result_ and then raises done_; OnTimer joins it and only
 * afterwards reads result_, so that field needs no lock. A joinable worker_ is the busy mark, so a
 * finished send still blocks a new one until OnTimer has joined it.
 */
#include "pin24/mode_switch.h"

#include <memory>

#include "platform/world.h"

namespace pin24 {

const std::array<std::vector<uint8_t>, 3>& Sequence() {
  static const std::array<std::vector<uint8_t>, 3> seq = {
      std::vector<uint8_t>{0x1B, 0x40},
      std::vector<uint8_t>{0x1B, 0x1D, 0x07, 0x0C, 0x00, 0x00, 0x01, 0x0D, 0x0A},
      std::vector<uint8_t>{0x1B, 0x1D, 0x07, 0x00, 0x0D, 0x0A, 0x0C},
  };
  return seq;
}

SendResult SendPin24Mode(uint32_t timeoutMs) {
  SendResult r;
  plat::World& w = plat::world();
  std::unique_ptr<plat::Device> dev;
  r.err = w.OpenDevice(kDeviceName, plat::OpenOptions{}, &dev);
  if (r.err == plat::Err::Ok) {
    for (const auto& s : Sequence()) {
      uint32_t n = 0;
      r.err = dev->Write(s.data(), static_cast<uint32_t>(s.size()), &n, timeoutMs);
      // Counted before the error check, so a write cut short still adds its part: 2 bytes, then 5
      // of 9, reports 7.
      r.bytesWritten += n;
      if (r.err != plat::Err::Ok) break;
    }
    // Runs only after all three writes succeed, so a time-out here is reported with the full 18
    // bytes.
    if (r.err == plat::Err::Ok) r.err = dev->Flush(timeoutMs);
    dev.reset();
  }
  if (r.err != plat::Err::Ok) {
    plat::World::DeviceAccess a = w.DescribeDevice(kDeviceName);
    r.device = a.node;
    r.group = a.group;
  }
  return r;
}

std::string FailureText(const SendResult& r) {
  const std::string dev = r.device.empty() ? std::string(kDeviceName) : "lpt1 (" + r.device + ")";
  switch (r.err) {
    case plat::Err::Ok: return {};
    case plat::Err::FileNotFound:
    case plat::Err::NotConnected:
      return "没有找到并口打印机设备 " + dev + "：请确认本机有并口并已加载 lp 驱动，或在 devices.conf 中指定 lpt1。";
    case plat::Err::Busy:
      return "并口打印机设备 " + dev + " 正被其他程序使用：请等它用完（例如打印任务结束）后再试。";
    case plat::Err::AccessDenied:
      if (!r.group.empty()) {
        return "不能打开 " + dev + "：没有权限，或它正被其他程序使用。请把您的用户加入“" + r.group +
               "”组并重新登录，再试一次。";
      }
      return "不能打开 " + dev + "：没有权限，或它正被其他程序使用。";
    case plat::Err::Timeout:
      return "打印机没有接收数据（已发送 " + std::to_string(r.bytesWritten) +
             " 字节）：请检查打印机是否开机、联机，缆线是否接好。";
    default:
      return "向 " + dev + " 发送失败（" + plat::ErrName(r.err) + "，已发送 " + std::to_string(r.bytesWritten) +
             " 字节）。";
  }
}

CPin24Mode::~CPin24Mode() {
  // A send runs at most its write time-outs: wait for it rather than abandon it.
  if (worker_.joinable()) worker_.join();
}

void CPin24Mode::OnClick() {
  if (worker_.joinable()) return;
  // Cleared before the thread starts; a flag left from the last send would make OnTimer join at
  // once and hold up the window.
  done_.store(false);
  view_.SetBusy(true);
  worker_ = std::thread([this] {
    result_ = SendPin24Mode();
    // Raised last, so the join in OnTimer has next to nothing to wait for.
    done_.store(true);
  });
}

bool CPin24Mode::OnTimer() {
  if (!worker_.joinable()) return false;
  if (!done_.load()) return true;
  worker_.join();
  view_.SetBusy(false);
  if (result_.err != plat::Err::Ok) view_.ShowFailure(FailureText(result_));
  return false;
}

}  // namespace pin24
