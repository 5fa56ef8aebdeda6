// The tool's ports and panel exchange against the virtual printer on each cable.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "configtool/headless_view.h"
#include "configtool/messages.h"
#include "configtool/panel_state.h"
#include "platform/sim/sim_world.h"
#include "transport/tool/port_set.h"
#include "vprinter/sim_setup.h"

namespace {

using configtool::CPanelState;

class PanelE2E : public ::testing::TestWithParam<int> {
 protected:
  PanelE2E() {
    plat::sim::SimOptions o;
    // The 10 s read time-out costs 200 ms and the printer's restart a few dozen. On the
    // serial line the printer waits only 5 s for the enter command after the speed switch:
    // at 50 times that is 100 ms of real time, less than a sanitized build on a busy
    // machine may lose between two steps, so the serial line runs at 10 times (500 ms).
    o.timeScale = GetParam() == tool::kKindSerial ? 10.0 : 50.0;
    // After an answer that announces a restart the tool still reopens the parallel
    // reverse channel; the printer's 1 s before it restarts would be 20 ms of real time.
    // Five seconds keep that margin on a slow run and still end well inside the wait.
    vprinter::PrinterConfig cfg;
    cfg.restartDelayMs = 5000;
    auto w = vprinter::MakeSimWorldWithPrinter(&printer, o, cfg);
    world = w.get();
    scoped = std::make_unique<plat::ScopedWorld>(std::move(w));
    ports = std::make_unique<tool::PortSet>();
    state = std::make_unique<CPanelState>();
    state->owner = &view;
    configtool::SetLanguage(0);
    // The printer's own account of what it saw, for the message of a failed switch.
    printer->SetMonitor([this](const vprinter::MonitorEvent& e) {
      if (e.direction != '*') return;
      std::lock_guard<std::mutex> lock(notesMu);
      notes += std::to_string(e.timeMs) + " ms: " + e.note + "\n";
    });
  }
  std::string Notes() {
    std::lock_guard<std::mutex> lock(notesMu);
    return notes;
  }
  ~PanelE2E() override {
    printer->SetMonitor(nullptr);
    state.reset();
    ports.reset();
    scoped.reset();
  }

  tool::CIface* Connect(bool expectPanel = true) {
    // The printer's own serial line is 9600 8N1: baud index 1, format index 0.
    tool::CIface* p = ports->SelectPort(GetParam(), 1, 1, 0);
    if (!p->EnterPanelMode()) {
      if (expectPanel) ADD_FAILURE() << "no panel mode; the printer's notes:\n" << Notes();
      p->Shutdown();
      return nullptr;
    }
    state->port = p;
    return p;
  }

  bool Exchange(const std::string& page, const std::string& body = std::string(), bool post = false) {
    const auto* b = reinterpret_cast<const uint8_t*>(body.data());
    if (!state->BuildRequest(page, post ? configtool::kRequestPost : configtool::kRequestGet,
                             post ? b : nullptr, post ? body.size() : 0))
      return false;
    if (state->Transact()) return true;
    state->ReportCommFailure();
    return false;
  }

  vprinter::Transport Transport() const {
    return GetParam() == tool::kKindUsb        ? vprinter::Transport::Usb
           : GetParam() == tool::kKindParallel ? vprinter::Transport::Parallel
                                               : vprinter::Transport::Serial;
  }

  std::string Answer() const {
    return std::string(state->answer.begin(), state->answer.begin() + state->answerLength);
  }

  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::sim::SimWorld* world = nullptr;
  std::unique_ptr<plat::ScopedWorld> scoped;
  std::unique_ptr<tool::PortSet> ports;
  std::unique_ptr<CPanelState> state;
  configtool::CHeadlessView view;  // the status line
  std::mutex notesMu;
  std::string notes;
};

std::string KindName(const ::testing::TestParamInfo<int>& info) {
  return info.param == tool::kKindUsb ? "Usb" : info.param == tool::kKindParallel ? "Parallel" : "Serial";
}

TEST_P(PanelE2E, BrowseChangeASettingAndLeave) {
  tool::CIface* port = Connect();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(printer->CurrentMode(Transport()), vprinter::Mode::Panel);

  ASSERT_TRUE(Exchange("/toc.htm"));
  EXPECT_NE(Answer().find("printer.htm"), std::string::npos);
  EXPECT_EQ(port->markerSeen, 0);
  ASSERT_TRUE(Exchange("/printer.htm"));
  EXPECT_NE(Answer().find("print_speed"), std::string::npos);

  // A setting that needs no restart.
  ASSERT_TRUE(Exchange("/prsprinter.htm", "print_speed=high", true));
  EXPECT_EQ(port->markerSeen, 0);
  EXPECT_EQ(printer->Setting("print_speed"), "high");

  ASSERT_TRUE(port->LeavePanelMode(1));
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(printer->CurrentMode(Transport()), vprinter::Mode::Command);
}

TEST_P(PanelE2E, ARestartingChangeIsMarkedAndThePrinterComesBack) {
  tool::CIface* port = Connect();
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(Exchange("/prsprinter.htm", "pins=24", true)) << Notes();
  EXPECT_EQ(port->markerSeen, 1);

  // As the restart wait does it: close without a command, wait, reconnect (four tries).
  ASSERT_TRUE(port->LeavePanelMode(0));
  plat::Sleep(17000);
  bool back = false;
  for (int attempt = 0; attempt < 4 && !back; ++attempt) {
    back = port->EnterPanelMode();
    if (!back) {
      port->Close();
      plat::Sleep(1000);
    }
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(printer->GetCounters().restarts, 1u);
  ASSERT_TRUE(Exchange("/printer.htm"));
  EXPECT_EQ(printer->Pins(), 24);
  port->LeavePanelMode(1);
}

TEST_P(PanelE2E, FaultyPrintersFailTheSwitchOrTheExchange) {
  struct Case {
    vprinter::FaultKind fault;
    bool failsSwitch;  // else the switch works and the next exchange fails
  } cases[] = {
      {vprinter::FaultKind::Silent, true},
      {vprinter::FaultKind::WrongEcho, true},
      {vprinter::FaultKind::ShortAnswer, false},
      {vprinter::FaultKind::OversizedLength, false},
      {vprinter::FaultKind::Garbage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vprinter::FaultName(c.fault));
    if (c.failsSwitch) {
      printer->SetFault({c.fault});
      EXPECT_EQ(Connect(false), nullptr);
      printer->ClearFault();
      continue;
    }
    tool::CIface* port = Connect();
    ASSERT_NE(port, nullptr);
    printer->SetFault({c.fault});
    view.SetStatus("", false);
    EXPECT_FALSE(Exchange("/printer.htm"));
    EXPECT_EQ(view.StatusText(), configtool::MessageText(configtool::MsgCommError));
    EXPECT_TRUE(view.StatusAlert());
    EXPECT_EQ(state->navState.load(), configtool::kNavRefuseAll);
    EXPECT_FALSE(port->IsOpen());
    printer->ClearFault();
    // The user disconnects; the link can be set up again.
    port->LeavePanelMode(1);
    state->ResetPanelState();
    plat::Sleep(500);  // let what the faulty printer still sends arrive
    tool::CIface* again = Connect();
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(Exchange("/toc.htm"));
    again->LeavePanelMode(1);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PanelE2E,
                         ::testing::Values(tool::kKindUsb, tool::kKindParallel, tool::kKindSerial),
                         KindName);

TEST(PanelE2ESerial, FirmwareModeKeepsTheLineOpenForTheImage) {
  std::shared_ptr<vprinter::VirtualPrinter> printer;
  plat::sim::SimOptions o;
  // After the speed switch the printer waits 5 s for the enter command; the tool's own
  // pauses before it are 0.4 s. Nothing here waits out a time-out, so the clock can run
  // at 2 times: 2.3 s of real time to spare, where 10 times left 460 ms, which a thread
  // of a sanitized build on a busy machine can lose.
  o.timeScale = 2.0;
  plat::ScopedWorld scoped(vprinter::MakeSimWorldWithPrinter(&printer, o));
  std::mutex notesMu;
  std::string notes;
  printer->SetMonitor([&](const vprinter::MonitorEvent& e) {
    if (e.direction != '*') return;
    std::lock_guard<std::mutex> lock(notesMu);
    notes += std::to_string(e.timeMs) + " ms: " + e.note + "\n";
  });
  auto Notes = [&] {
    std::lock_guard<std::mutex> lock(notesMu);
    return notes;
  };
  tool::PortSet ports;
  tool::CIface* port = ports.SelectPort(tool::kKindSerial, 1, 1, 0);
  ASSERT_TRUE(port->EnterPanelMode()) << "the printer's notes:\n" << Notes();
  ASSERT_TRUE(port->LeavePanelMode(3)) << Notes();
  EXPECT_TRUE(port->IsOpen());
  EXPECT_EQ(printer->CurrentMode(vprinter::Transport::Serial), vprinter::Mode::FirmwareDownload) << Notes();
  EXPECT_TRUE(port->Shutdown());
  printer->SetMonitor(nullptr);
  printer->Stop();  // nothing of the printer's runs on while its world goes
}

}  // namespace
