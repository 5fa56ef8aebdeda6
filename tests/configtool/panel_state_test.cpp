// Request frames (exact bytes), the exchange over a port, and the reaction to a failed one.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "configtool/headless_view.h"
#include "configtool/messages.h"
#include "configtool/panel_state.h"
#include "panel_peer.h"
#include "platform/sim/sim_world.h"
#include "transport/tool/port_set.h"
#include "wait.h"

namespace {

using configtool::CPanelState;
using kp_test::Block;
using kp_test::Bytes;
using kp_test::PanelPeer;
using kp_test::Text;
using kp_test::Unit;

// These lines are common to GET and POST requests. The frames are compared byte for byte, so a
// change to a header's text or order in the builder has to be made here too.
const std::string kHeadLines =
    "Accept: image/gif, image/jpeg, image/pjpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/msword, application/vnd.ms-excel, application/vnd.ms-powerpoint, */*\r\n"
    "Accept-Language: zh-cn\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1; Trident/4.0; .NET CLR 2.0.50727)\r\n";

// Wraps the text in 14 bytes: a ten-byte head, the text length with its high byte first, and ESC
// with a backslash at the end. A text of 2034 bytes gets the length bytes 07 F2 and fills a frame
// of 2048.
Bytes Frame(const std::string& text) {
  static const uint8_t head[10] = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x7A};
  Bytes f(text.size() + 14);
  std::copy(head, head + 10, f.begin());
  f[10] = static_cast<uint8_t>(text.size() >> 8);
  f[11] = static_cast<uint8_t>(text.size() & 0xFF);
  std::copy(text.begin(), text.end(), f.begin() + 12);
  f[text.size() + 12] = 0x1B;
  f[text.size() + 13] = 0x5C;
  return f;
}

Bytes Built(const CPanelState& s) {
  // The request buffer has a fixed size, so only its first requestLength bytes belong to the
  // current frame.
  return Bytes(s.request.begin(), s.request.begin() + s.requestLength);
}

std::string PostText(const std::string& path, const std::string& body) {
  // Compared with a GET, a POST also has the Content-Type, Content-Length and Cache-Control lines,
  // and the body follows the empty line. An empty body still gets "Content-Length: 0".
  return "POST " + path + " HTTP/1.1\r\n" + kHeadLines +
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Accept-Encoding: gzip, deflate\r\n"
         "Host: 127.0.0.1\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n"
         "Connection: Keep-Alive\r\n"
         "Cache-Control: no-cache\r\n"
         "\r\n" + body;
}

TEST(BuildRequest, GetFrameBytes) {
  auto s = std::make_unique<CPanelState>();
  ASSERT_TRUE(s->BuildRequest("/toc.htm", configtool::kRequestGet, nullptr, 0));
  const std::string text = "GET /toc.htm HTTP/1.1\r\n" + kHeadLines +
                           "Accept-Encoding: gzip, deflate\r\n"
                           "Host: 127.0.0.1\r\n"
                           "Connection: Keep-Alive\r\n"
                           "\r\n";
  EXPECT_EQ(Built(*s), Frame(text));
  EXPECT_EQ(s->requestLength, static_cast<int32_t>(text.size() + 14));

  // A query part stays in the request line as it is.
  ASSERT_TRUE(s->BuildRequest("/status.htm?x=1&y=2", configtool::kRequestGet, nullptr, 0));
  const std::string line = "GET /status.htm?x=1&y=2 HTTP/1.1\r\nAccept: ";
  // The text starts at offset 12, after the ten head bytes and the two length bytes.
  EXPECT_EQ(std::string(s->request.begin() + 12, s->request.begin() + 12 + static_cast<long>(line.size())),
            line);
}

TEST(BuildRequest, PostFrameBytes) {
  auto s = std::make_unique<CPanelState>();
  ASSERT_TRUE(s->BuildRequest("/prscfgs.htm", configtool::kRequestPost, nullptr, 0));
  EXPECT_EQ(Built(*s), Frame(PostText("/prscfgs.htm", "")));

  // The explicit length of 23 keeps the zero byte and "tail" in the string; without it the literal
  // would end at the zero. PostBodyLength stops there and gives 18, and it gives the full length
  // when there is no zero.
  const Bytes data = Text(std::string("baud=9600&parity=N\0tail", 23));
  const size_t len = configtool::PostBodyLength(data);
  EXPECT_EQ(len, 18u);
  ASSERT_TRUE(s->BuildRequest("/prsser.htm", configtool::kRequestPost, data.data(), len));
  EXPECT_EQ(Built(*s), Frame(PostText("/prsser.htm", "baud=9600&parity=N")));
  EXPECT_EQ(configtool::PostBodyLength(Bytes{}), 0u);
  EXPECT_EQ(configtool::PostBodyLength(Text("abc")), 3u);
}

TEST(BuildRequest, OtherKindsAndTheFrameLimit) {
  auto s = std::make_unique<CPanelState>();
  for (int kind : {0, 3, -1}) {
    // A good frame is built first, so the length of 0 afterwards shows that the unknown kind
    // cleared it.
    ASSERT_TRUE(s->BuildRequest("/toc.htm", configtool::kRequestGet, nullptr, 0));
    EXPECT_FALSE(s->BuildRequest("/toc.htm", kind, nullptr, 0));
    EXPECT_EQ(s->requestLength, 0);
  }
  // The largest text that fits fills the 2048-byte frame exactly.
  std::string fits;
  while (PostText("/p.htm", fits).size() < configtool::kMaxRequestText) fits += 'a';
  // One more body byte can add two bytes to the text, when Content-Length grows from 999 to 1000
  // for instance, so the loop might step over the limit. This makes sure it landed on it.
  ASSERT_EQ(PostText("/p.htm", fits).size(), configtool::kMaxRequestText);
  ASSERT_TRUE(s->BuildRequest("/p.htm", configtool::kRequestPost, Text(fits).data(), fits.size()));
  EXPECT_EQ(s->requestLength, 2048);
  EXPECT_EQ(Built(*s), Frame(PostText("/p.htm", fits)));

  // One byte more does not fit: the frame is unusable and nothing is written past it.
  s->request.fill(0);
  const std::string over = fits + "b";
  // The answer buffer is copied so that a write running out of the request and into it would show
  // up.
  const auto before = s->answer;
  // A text that is too long still returns true, unlike an unknown kind. The only sign is the
  // length of 0, which then makes Transact fail.
  ASSERT_TRUE(s->BuildRequest("/p.htm", configtool::kRequestPost, Text(over).data(), over.size()));
  EXPECT_EQ(s->requestLength, 0);
  EXPECT_EQ(s->answer, before);
}

// ---- exchange over the simulated link -----------------------------------------------------

class TransactTest : public ::testing::Test {
 protected:
  TransactTest() {
    plat::sim::SimOptions o;
    o.timeScale = 100.0;  // the 10 s read time-out costs 100 ms
    auto w = std::make_unique<plat::sim::SimWorld>(o);
    // The raw pointer is taken before ownership moves to the ScopedWorld, and it is valid until
    // `scoped` is reset.
    world = w.get();
    scoped = std::make_unique<plat::ScopedWorld>(std::move(w));
    // The peer has to be on the line before EnterPanelMode runs, as the switch needs its answers.
    wire = &world->AttachSerial(1, peer);
    ports = std::make_unique<tool::PortSet>();
    state = std::make_unique<CPanelState>();
    state->owner = &view;
    tool::CIface* p = ports->SelectPort(tool::kKindSerial, 1, 0, 0);
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(p->EnterPanelMode());
    state->port = p;
    configtool::SetLanguage(0);
  }
  ~TransactTest() override {
    // The state points to a port owned by `ports`, and the ports work in the simulated world, so
    // they go in this order. `view` is declared after `state` and would be destroyed first if this
    // were left to the members, leaving the owner pointer dangling.
    state.reset();
    ports.reset();
    scoped.reset();
  }

  plat::sim::SimWorld* world = nullptr;
  std::unique_ptr<plat::ScopedWorld> scoped;
  std::shared_ptr<PanelPeer> peer = std::make_shared<PanelPeer>();
  plat::sim::SimPort* wire = nullptr;
  std::unique_ptr<tool::PortSet> ports;
  std::unique_ptr<CPanelState> state;
  configtool::CHeadlessView view;  // the status line
};

TEST_F(TransactTest, AnswerPayloadAndMarker) {
  struct Case {
    const char* name;
    Bytes answer;
    bool ok;
    size_t length;
    int marker;
  } cases[] = {
      {"page", Block(Text("<html>printer</html>")), true, 20, 0},
      {"page before a restart", Block(Text("ok"), true), true, 2, 1},
      {"empty page", Block({}), true, 0, 0},
      {"largest answer", Block(Bytes(configtool::kAnswerCapacity, 'z')), true, configtool::kAnswerCapacity, 0},
      {"one byte over the answer buffer", Block(Bytes(configtool::kAnswerCapacity + 1, 'z')), false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only requests get the case's answer; other units get nothing back.
    peer->answer = [&](const Unit& u) { return u.kind == Unit::Request ? c.answer : Bytes{}; };
    ASSERT_TRUE(state->BuildRequest("/printer.htm", configtool::kRequestGet, nullptr, 0));
    EXPECT_EQ(state->Transact(), c.ok);
    if (c.ok) {
      EXPECT_EQ(state->answerLength, c.length);
      // The first four bytes of the block come before the payload and are not copied to the answer
      // buffer, so the comparison skips them.
      EXPECT_TRUE(std::equal(c.answer.begin() + 4, c.answer.end(), state->answer.begin()));
      EXPECT_EQ(state->port.load()->markerSeen, c.marker);
    }
    // Throws away what the tool left unread, so that the next case reads only its own answer.
    wire->ClearToHost();
  }
  // The printer saw each request as it was built.
  const auto units = peer->Units();
  ASSERT_FALSE(units.empty());
  // The peer's unit starts with the request text, without the frame head. The first 26 bytes are
  // the request line and its carriage return.
  EXPECT_EQ(std::string(units.back().bytes.begin(), units.back().bytes.begin() + 26),
            "GET /printer.htm HTTP/1.1\r");
}

TEST_F(TransactTest, FailedExchangesAreReported) {
  struct Case {
    const char* name;
    std::function<Bytes(const Unit&)> answer;
  } cases[] = {
      {"silent", [](const Unit&) { return Bytes{}; }},
      {"cut short", [](const Unit&) { Bytes b = Block(Text("<html>page</html>")); b.resize(10); return b; }},
      {"garbage", [](const Unit&) { return Bytes{0x4E, 0x20, 0x00, 0x21, 'x'}; }},  // 20000+1 announced
  };
  // The cut answer keeps 10 bytes, the four leading ones and 6 of the 17 payload bytes, so the
  // read runs into its time-out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->answer = [&](const Unit& u) {
      // Commands with function 0x15 still get their own bytes back, so that a later case can enter
      // panel mode again while its requests go wrong.
      if (u.kind == Unit::Command && u.function == 0x15) return Block(u.bytes);
      return u.kind == Unit::Request ? c.answer(u) : Bytes{};
    };
    tool::CIface* p = ports->SelectPort(tool::kKindSerial, 1, 0, 0);
    // Reporting the failure closed the port in the case before, so from the second case on it has
    // to be set up again.
    if (!p->IsOpen()) {
      ASSERT_TRUE(p->EnterPanelMode());
    }
    // State and status line are reset, or the checks below could pass on what the previous case
    // left.
    state->navState = configtool::kNavFree;
    view.SetStatus("", false);
    ASSERT_TRUE(state->BuildRequest("/toc.htm", configtool::kRequestGet, nullptr, 0));
    ASSERT_FALSE(state->Transact());
    state->ReportCommFailure();
    EXPECT_EQ(view.StatusText(), "Communication error, check the connection and restart the config tool! ");
    EXPECT_TRUE(view.StatusAlert());
    EXPECT_EQ(state->navState.load(), configtool::kNavRefuseAll);
    EXPECT_FALSE(p->IsOpen());
  }
}

TEST_F(TransactTest, ARequestThatDoesNotFitIsNeverWritten) {
  const uint64_t before = wire->BytesFromHost();
  // The body alone is as large as the whole request buffer, so with the headers it cannot fit.
  const std::string body(configtool::kRequestCapacity, 'q');
  ASSERT_TRUE(state->BuildRequest("/prscfgs.htm", configtool::kRequestPost, Text(body).data(), body.size()));
  EXPECT_FALSE(state->Transact());
  EXPECT_EQ(wire->BytesFromHost(), before);
  // Without a port nothing happens either.
  ASSERT_TRUE(state->BuildRequest("/toc.htm", configtool::kRequestGet, nullptr, 0));
  // The request built above is valid, so the missing port is the only reason for this failure.
  state->port = nullptr;
  EXPECT_FALSE(state->Transact());
  state->ReportCommFailure();  // no port to close, still reported
  EXPECT_TRUE(view.StatusAlert());
}

TEST(PanelState, ResetKeepsPreviousPageAndDownloadFields) {
  auto s = std::make_unique<CPanelState>();
  tool::CUSBPort usb;
  s->port = &usb;
  s->page = "/printer.htm";
  s->localPath = "/x/p1/printer.htm";
  s->previousPage = "/toc.htm";
  s->postData = Text("a=1");
  // Each field gets a value other than the one expected after a reset, so that a field the reset
  // forgets is noticed. That is why framesetPhase is 0 here: its reset value is 1.
  s->navState = configtool::kNavRefuseAll;
  s->navCount = 3;
  s->firstNavigationSeen = 1;
  s->framesetPhase = 0;
  s->downloadFile = "/tmp/fw.mot";
  s->stopDownload = 1;
  s->ResetPanelState();
  EXPECT_TRUE(s->page.empty());
  EXPECT_TRUE(s->localPath.empty());
  EXPECT_FALSE(s->postData.has_value());
  EXPECT_EQ(s->navState.load(), configtool::kNavFree);
  EXPECT_EQ(s->navCount.load(), 0);
  EXPECT_EQ(s->firstNavigationSeen.load(), 0);
  EXPECT_EQ(s->framesetPhase.load(), 1);
  EXPECT_EQ(s->port.load(), nullptr);
  // These three must keep their values through a reset, so code that needs them cleared has to do
  // it itself.
  EXPECT_EQ(s->previousPage, "/toc.htm");
  EXPECT_EQ(s->downloadFile, "/tmp/fw.mot");
  EXPECT_EQ(s->stopDownload.load(), 1);
}

TEST(WorkerSlot, ValidUntilTheWorkerSaysSo) {
  configtool::WorkerSlot slot;
  std::atomic<int> stage{0};
  std::atomic<bool> release{false};
  slot.Start([&] {
    stage = 1;
    while (!release) std::this_thread::yield();
    slot.Invalidate();  // the job is done; the thread may still run its last steps
    stage = 2;
  });
  // The worker is held until `release` is set, so it cannot have invalidated the slot yet.
  EXPECT_TRUE(slot.Valid());
  release = true;
  slot.Join();
  // Stage 2 is set after Invalidate, so Join must wait for the end of the thread and not just for
  // the slot to turn invalid.
  EXPECT_EQ(stage.load(), 2);
  EXPECT_FALSE(slot.Valid());

  // A worker may start its successor in the same slot (the restart wait does).
  std::atomic<int> runs{0};
  slot.Start([&] {
    ++runs;
    slot.Start([&] { ++runs; });
  });
  // Waiting for the second run first means that the successor has been started when Join is
  // called, so Join does not compete with the Start inside the worker.
  ASSERT_TRUE(kp_test::WaitUntil([&] { return runs.load() >= 2; }));
  slot.Join();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
