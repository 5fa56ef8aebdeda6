// Command mode through the simulated devices: identity and status formats, the command
// frames of the control component, restart, faults, scripts and hostile input.
#include "vp_fixture.h"

namespace vprinter::testing {
namespace {

// Drives a simulated printer from both ends: the tests send raw command bytes through the USB,
// parallel and serial devices, and set or inspect the printer's state directly through printer().
// Answers are compared byte for byte, so a change in echo, length or data order shows at once.
// Each test calls Make before it opens a device. Settings and faults stay in force until they are
// changed or cleared, so their order within a test matters. Many tests end with the ten-byte
// handshake, whose clean echo shows that no earlier command is still swallowing input.
class CommandTest : public VpTest {};

TEST_F(CommandTest, HandshakeIsEchoedOnEveryCable) {
  Make();
  for (std::string name : {UsbPath(), std::string("LPT1:"), std::string("COM1")}) {
    plat::Device* d = name == "COM1" ? OpenSerial() : Open(name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake) << name;
    // A correct echo could still have extra bytes behind it; the silence rules that out.
    EXPECT_TRUE(Quiet(d, 100)) << name;
    Close(d);
  }
}

TEST_F(CommandTest, DeviceIdAndStatusInEachTransportsFormat) {
  Make();
  plat::Device* usb = Open(UsbPath());
  plat::Device* lpt = Open("LPT1:");
  Bytes id;
  ASSERT_EQ(Request(usb, plat::req::kUsbGet1284Id, {}, &id), plat::Err::Ok);
  const std::string text = "MFG:Norvik;MDL:LM-7614;CMD:ESC/P;CLS:PRINTER;";
  // The two-byte length, high byte first, counts itself as well as the text: 45 characters give 00
  // 2F, which is 47. The high byte is fixed at 0, so this expectation holds only while the text
  // stays under 254 characters.
  EXPECT_EQ(id, Cat({{0x00, static_cast<uint8_t>(text.size() + 2)}, Str(text)}));
  Bytes pid;
  ASSERT_EQ(Request(lpt, plat::req::kParQueryDeviceId, {}, &pid), plat::Err::Ok);
  EXPECT_EQ(pid, id);

  // The two cables code the same state differently. On USB, 0x10 is selected, 0x08 means no error
  // and 0x20 is paper empty, so a healthy printer gives 0x18, paper out 0x38 and an error 0x10.
  // The parallel byte uses 0x80 for selected, 0x08 for offline and 0x04 for paper empty; the error
  // row leaves it at 0x80.
  struct Case {
    bool online, paper, error;
    uint8_t usb, par;
  } cases[] = {
      {true, false, false, 0x18, 0x80},
      {false, false, false, 0x08, 0x08},
      {true, true, false, 0x38, 0x84},
      {true, false, true, 0x10, 0x80},
  };
  for (const Case& c : cases) {
    // All three states are set for every row, so nothing carries over from the row before.
    printer().SetOnline(c.online);
    printer().SetPaperEmpty(c.paper);
    printer().SetError(c.error);
    Bytes st;
    ASSERT_EQ(Request(usb, plat::req::kUsbGetLptStatus, {}, &st), plat::Err::Ok);
    EXPECT_EQ(st, Bytes{c.usb});
    ASSERT_EQ(Request(lpt, plat::req::kParQueryInformation, {}, &st), plat::Err::Ok);
    EXPECT_EQ(st, Bytes{c.par});
  }
}

TEST_F(CommandTest, SerialDsrFollowsDtr) {
  Make();
  plat::Device* com = OpenSerial();
  // DTR is already raised once the port is open, so DSR is expected before any Escape call.
  EXPECT_TRUE(Modem(com) & plat::kModemDsrOn);
  ASSERT_EQ(com->Escape(plat::EscapeFn::ClrDtr), plat::Err::Ok);
  EXPECT_FALSE(Modem(com) & plat::kModemDsrOn);
  ASSERT_EQ(com->Escape(plat::EscapeFn::SetDtr), plat::Err::Ok);
  EXPECT_TRUE(Modem(com) & plat::kModemDsrOn);
  printer().SetPower(false);
  // With the power off the whole modem mask must be zero, not just the DSR bit.
  EXPECT_EQ(Modem(com), 0u);
}

TEST_F(CommandTest, DataQueriesAnswerEchoLengthAndData) {
  Make();
  plat::Device* d = Open(UsbPath());
  struct Case {
    std::string cmd;
    Bytes data;
  } cases[] = {
      {"1D 03 02", Str("V2.10")},
      {"1D 03 03", Str("LM-7614")},
      {"1D 03 04", Str("VP000001")},
      {"1D 03 05", H("00 1C 5B 00 00 01")},
      {"1D 03 0C", {9}},
      {"1D 03 07 01", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Bytes cmd = H(c.cmd);
    // An answer is the full command, a two-byte length with the high byte first, then the data.
    // For 1D 03 02 that is 1D 03 02 00 05 and the five letters of V2.10, ten bytes in all. The
    // command 1D 03 07 01 has four bytes, and all four are echoed.
    Bytes want = Cat({cmd, {0, static_cast<uint8_t>(c.data.size())}, c.data});
    EXPECT_EQ(Exchange(d, cmd, want.size()), want) << c.cmd;
  }
  // The settings block reads back as written by a block write with a good checksum.
  Bytes eds = printer().EdsBlock();
  // The 5 is three echoed command bytes plus two length bytes; the block itself starts after them.
  Bytes got = Exchange(d, H("1D 03 01"), 5 + eds.size());
  EXPECT_EQ(Bytes(got.begin() + 5, got.end()), eds);
  // Data a test gives wins over the printer's own.
  printer().SetQueryData(H("1D 01 01"), H("0A 0B 0C"));
  EXPECT_EQ(Exchange(d, H("1D 01 01"), 8), H("1D 01 01 00 03 0A 0B 0C"));
}

TEST_F(CommandTest, WritesAreAnsweredWithAStatusByte) {
  Make();
  plat::Device* d = Open("LPT1:");
  // A settings block is a 24-byte header followed by its data. Bytes 16 and 17 hold the data
  // length, high byte first, here 3. The checksum must be filled in last, because later changes to
  // the block would make it stale.
  Bytes block(24 + 3, 0);
  block[16] = 0;
  block[17] = 3;
  block[24] = 1;
  block[25] = 2;
  block[26] = 250;
  FillBlockChecksum(&block);
  EXPECT_EQ(Exchange(d, Cat({H("1D 02 12"), block}), 1), Bytes{0x00});
  EXPECT_EQ(printer().EdsBlock(), block);
  block[19] ^= 1;  // checksum off by one
  EXPECT_EQ(Exchange(d, Cat({H("1D 02 12"), block}), 1), Bytes{0x01});

  // The seven reset rows.
  for (std::string row : {"1D0240", "1D026001", "1D026002", "1D026100", "1D026101", "1D0241", "1D0242"})
    EXPECT_EQ(Exchange(d, H(row), 1), Bytes{0x00}) << row;
  EXPECT_NE(printer().EdsBlock(), block);

  // A value with its length prefix.
  EXPECT_EQ(Exchange(d, H("1D 02 20 00 02 0A 0B"), 1), Bytes{0x00});
  // The value is kept under its three command bytes, and the length prefix 00 02 is not stored
  // with it.
  EXPECT_EQ(printer().DevValue(H("1D 02 20")), H("0A 0B"));

  // Settings blocks: the MAC address lives in block P=0.
  Bytes mac(24 + 6, 0);
  mac[17] = 6;
  for (int i = 0; i < 6; ++i) mac[24 + i] = static_cast<uint8_t>(0xA0 + i);
  FillBlockChecksum(&mac);
  // The first 00 after 62 is the block number P, and 00 1E is the length of what follows: 30
  // bytes, the 24-byte header plus six for the address.
  EXPECT_EQ(Exchange(d, Cat({H("1D 02 62 00 00 1E"), mac}), 1), Bytes{0x00});
  EXPECT_EQ(printer().Mac(), H("A0 A1 A2 A3 A4 A5"));
  mac[18] ^= 0x10;
  EXPECT_EQ(Exchange(d, Cat({H("1D 02 62 00 00 1E"), mac}), 1), Bytes{0x01});
}

TEST_F(CommandTest, DotFramesTestsAndLongTests) {
  Make();
  plat::Device* d = Open(UsbPath());
  EXPECT_EQ(Exchange(d, H("1D 02 23 00 00 01 07 80"), 1), Bytes{0x00});          // dot test
  EXPECT_EQ(Exchange(d, H("1D 02 23 01 03 00 7F 7F 09 80"), 1), Bytes{0x00});    // dot set
  EXPECT_EQ(Exchange(d, H("1D 01 22"), 1), Bytes{0x00});                          // dot check
  printer().SetTestResult(0x01);
  // 43 and 47 are complete commands of one byte, and each answers with the result set above. The
  // long test further down relies on this.
  EXPECT_EQ(Exchange(d, H("43"), 1), Bytes{0x01});
  EXPECT_EQ(Exchange(d, H("47"), 1), Bytes{0x01});
  EXPECT_EQ(Exchange(d, H("1D 01 60 0B"), 2), H("12 34"));
  printer().SetTest4Value(0x05, 0x01020304);
  // Numeric results go out high byte first and without an echo of the command.
  EXPECT_EQ(Exchange(d, H("1D 01 60 05"), 4), H("01 02 03 04"));
  // Sub-tests 0C and 0D and the long test answer when their test time is over; the
  // bytes that follow the long test's command are its parameters, not commands.
  printer().SetTestTimeMs(500);
  EXPECT_EQ(Exchange(d, H("1D 01 60 0C"), 4), H("00 01 00 0C"));
  printer().SetTestResult(0x00);
  // Sent on their own, 43 and 47 would each bring an answer. One status byte followed by silence
  // proves that the long test took them as parameters.
  EXPECT_EQ(Exchange(d, H("1D 01 61 01 43 47"), 1), Bytes{0x00});
  EXPECT_TRUE(Quiet(d, 100));
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
}

TEST_F(CommandTest, ExchangeTableWrittenReadAndDeleted) {
  Make();
  plat::Device* d = Open(UsbPath());
  Bytes table = SampleExchangeTable();
  Bytes len = {static_cast<uint8_t>(table.size() >> 8), static_cast<uint8_t>(table.size())};
  EXPECT_EQ(Exchange(d, Cat({H("1D 02 63"), len, table}), 1), Bytes{0x00});
  EXPECT_EQ(Exchange(d, H("1D 03 0D"), 5 + table.size()), Cat({H("1D 03 0D"), len, table}));
  Bytes bad = table;
  // One flipped bit inside the table must be refused with 01, and the table stored earlier must
  // survive the failed write.
  bad[8 + 3] ^= 1;
  EXPECT_EQ(Exchange(d, Cat({H("1D 02 63"), len, bad}), 1), Bytes{0x01});
  EXPECT_EQ(printer().ExchangeTable(), table);
  // A length of zero deletes the table. Reading it afterwards still gives a well-formed answer,
  // with length 00 00 and no data.
  EXPECT_EQ(Exchange(d, H("1D 02 63 00 00"), 1), Bytes{0x00});
  EXPECT_TRUE(printer().ExchangeTable().empty());
  EXPECT_EQ(Exchange(d, H("1D 03 0D"), 5), H("1D 03 0D 00 00"));
}

TEST_F(CommandTest, PrintDataIsStoredAndCountedAndPinModeSwitches) {
  Make();
  // The port name is accepted in lower case and without the colon too.
  plat::Device* lpt = Open("lpt1");
  Bytes job = Cat({H("1B 40"), Str("Invoice 0001\r\n"), H("0C")});
  Write(lpt, job);
  // The mode switch sequence, three writes as the utility sends them.
  Write(lpt, H("1B 40"));
  Write(lpt, H("1B 1D 07 0C 00 00 01 0D 0A"));
  Write(lpt, H("1B 1D 07 00 0D 0A 0C"));
  EXPECT_EQ(printer().Pins(), 24);
  EXPECT_EQ(printer().Setting("pins"), "24");
  // Only the mode functions are taken out of the stream. The 1B 1D 07 0C 00 00 01 and 1B 1D 07 00
  // parts vanish, while the 1B 40, line ends and form feed around them are kept as print data: 2 +
  // 2 + 3 = 7 bytes after the job.
  EXPECT_EQ(printer().PrintData(), Cat({job, H("1B 40 0D 0A 0D 0A 0C")}));
  Counters c = printer().GetCounters();
  EXPECT_EQ(c.printBytes, job.size() + 7);
  EXPECT_GE(c.printJobs, 1u);
}

TEST_F(CommandTest, RestartTakesTheDevicesAwayAndBringsThemBack) {
  Make();
  printer().SetRestartMs(30000);  // away long enough to look, also on a loaded machine
  plat::Device* d = Open(UsbPath());
  Write(d, H("1D 01 30"));
  // The restart counter is the signal that the command has been acted on; looking for the missing
  // devices before that could find them still there.
  ASSERT_TRUE(WaitFor([&] { return printer().GetCounters().restarts == 1; }));
  EXPECT_FALSE(printer().Present());
  EXPECT_EQ(TryOpen(UsbPath()), plat::Err::FileNotFound);
  EXPECT_EQ(TryOpen("COM1"), plat::Err::FileNotFound);
  Close(d);
  ASSERT_TRUE(WaitFor([&] { return printer().Present(); }));
  // The handle from before the restart was closed, and the printer is reached again through a new
  // one.
  d = Open(UsbPath());
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
  EXPECT_EQ(printer().GetCounters().restarts, 1u);
}

// ---- faults ---------------------------------------------------------------------------

TEST_F(CommandTest, AnswerFaults) {
  Make();
  plat::Device* d = Open(UsbPath());
  // Each row damages one part of the six-byte answer 1D 03 0C 00 01 09. WrongEcho changes the last
  // echoed byte, ShortAnswer stops after the echo, and OversizedLength announces FF FF but still
  // sends a single data byte.
  struct Case {
    FaultKind kind;
    Bytes want;  // answer to getEDS 1D 03 0C (pins): echo, length 1, data 09
  } cases[] = {
      {FaultKind::Silent, {}},
      {FaultKind::WrongEcho, H("1D 03 0D 00 01 09")},
      {FaultKind::ShortAnswer, H("1D 03 0C")},
      {FaultKind::OversizedLength, H("1D 03 0C FF FF 09")},
  };
  for (const Case& c : cases) {
    printer().SetFault({c.kind});
    Write(d, H("1D 03 0C"));
    // The read always asks for six bytes. A full answer gets a generous limit for slow machines,
    // while a silent or short one uses up its whole wait, so that is kept to 300 ms.
    EXPECT_EQ(Read(d, 6, c.want.size() == 6 ? 20000 : 300), c.want) << FaultName(c.kind);
    printer().ClearFault();
  }
  printer().SetFault({FaultKind::Garbage});
  Bytes g = Exchange(d, kHandshake, 10);
  // Garbage keeps the length of the answer and spoils only its content.
  EXPECT_EQ(g.size(), 10u);
  EXPECT_NE(g, kHandshake);
  printer().ClearFault();
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
}

TEST_F(CommandTest, DisconnectAtByteCutsTheCableThere) {
  Make();
  plat::Device* d = Open(UsbPath());
  printer().SetFault({FaultKind::DisconnectAtByte, 5});
  uint32_t n = 0;
  // The cut comes at byte 5 of a ten-byte write, so the write must fail. The device then stays
  // away until the fault is cleared, and a new handle is needed.
  EXPECT_NE(d->Write(kHandshake.data(), 10, &n, 1000), plat::Err::Ok);
  EXPECT_EQ(TryOpen(UsbPath()), plat::Err::FileNotFound);
  Close(d);
  printer().ClearFault();
  d = Open(UsbPath());
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
}

TEST_F(CommandTest, StallPowerOffAndPaperOut) {
  Make();
  plat::Device* lpt = Open("LPT1:");
  printer().SetFault({FaultKind::Stall});
  uint32_t n = 0;
  // A stalled printer takes no data, so it is the write itself that runs into its 300 ms limit.
  EXPECT_EQ(lpt->Write(kHandshake.data(), 10, &n, 300), plat::Err::Timeout);
  printer().ClearFault();
  Bytes st;
  printer().SetFault({FaultKind::PaperOut});
  ASSERT_EQ(Request(lpt, plat::req::kParQueryInformation, {}, &st), plat::Err::Ok);
  EXPECT_EQ(st, Bytes{0x84});
  EXPECT_EQ(Exchange(lpt, kHandshake, 10), kHandshake);  // still answers
  printer().SetFault({FaultKind::PowerOff});
  ASSERT_EQ(Request(lpt, plat::req::kParQueryInformation, {}, &st), plat::Err::Ok);
  // The parallel port belongs to the host, so its open handle can still report a printer that is
  // off.
  EXPECT_EQ(st, Bytes{plat::kParStatusPowerOff});
  EXPECT_EQ(TryOpen(UsbPath()), plat::Err::FileNotFound);  // a USB printer that is off is gone
  printer().ClearFault();
  // Clearing the fault also brings the power back, and the same parallel handle goes on working.
  EXPECT_EQ(Exchange(lpt, kHandshake, 10), kHandshake);
  EXPECT_TRUE(printer().Power());
}

TEST_F(CommandTest, EndlessTestHoldsItsAnswerUntilTheFaultIsCleared) {
  Make();
  printer().SetTestTimeMs(200);
  plat::Device* d = Open(UsbPath());
  printer().SetFault({FaultKind::EndlessTest});
  Write(d, H("1D 01 60 0C"));
  // The silence is watched for 2000 ms, ten times the test time, so a merely late answer would be
  // noticed.
  EXPECT_TRUE(Quiet(d, 2000));
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);  // a numeric sub-test leaves the line free
  printer().ClearFault();
  EXPECT_EQ(Read(d, 4), H("00 01 00 0C"));

  printer().SetFault({FaultKind::EndlessTest});
  Write(d, H("1D 01 61 02"));
  Write(d, kHandshake);  // taken as the running test's parameters
  EXPECT_TRUE(Quiet(d, 2000));
  printer().ClearFault();
  EXPECT_EQ(Read(d, 1), Bytes{0x00});
  // The handshake sent during the test was used up as parameters, so this echo belongs to the new
  // one.
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);

  // The host's reset ends a test that never ends, without an answer.
  printer().SetFault({FaultKind::EndlessTest});
  Write(d, H("1D 01 61 02"));
  EXPECT_EQ(Request(d, plat::req::kUsbVendorSetCommand, H("02 00 00"), nullptr), plat::Err::Ok);
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
  printer().ClearFault();
  // Clearing the fault releases a held answer, as seen above. Silence here shows that the reset
  // dropped the test and did not just postpone its answer.
  EXPECT_TRUE(Quiet(d, 500));
}

TEST_F(CommandTest, CraftedExchangeTableIsGivenBackAsItIs) {
  Make();
  plat::Device* d = Open(UsbPath());
  // Magic right, checksum and sizes wrong, an item pointing past the end.
  Bytes crafted = Cat({Str("CTSR"), H("00 00 00 40 DE AD BE EF 00 00 FF FF 00 00 00 01")});
  // Set directly, the table skips the checks a 1D 02 63 write goes through. The length in the
  // answer comes from the real size, 20 bytes or 00 14, and not from anything written inside the
  // table.
  printer().SetExchangeTable(crafted);
  Bytes len = {0x00, static_cast<uint8_t>(crafted.size())};
  EXPECT_EQ(Exchange(d, H("1D 03 0D"), 5 + crafted.size()), Cat({H("1D 03 0D"), len, crafted}));
}

TEST_F(CommandTest, NeverBackAfterRestartUntilTheFaultIsCleared) {
  Make();
  printer().SetRestartMs(200);
  // The fault must be in place before the restart. The wait of 1000 ms is five times the restart
  // time, so a normal return would have happened by then.
  printer().SetFault({FaultKind::NeverBack});
  printer().Restart();
  SleepClock(1000);
  EXPECT_FALSE(printer().Present());
  EXPECT_EQ(TryOpen(UsbPath()), plat::Err::FileNotFound);
  printer().ClearFault();
  EXPECT_TRUE(printer().Present());
  plat::Device* d = Open(UsbPath());
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
}

TEST_F(CommandTest, ScriptAnswersInsteadOfThePrinter) {
  Make();
  plat::Device* d = Open(UsbPath());
  ScriptRule r;
  r.match = H("1D 01 01");
  r.answer = H("00 03 0A 0B 0C");
  r.echo = true;
  r.times = 1;
  printer().AddScript(r);
  // With echo set, the rule's answer follows the matched bytes, so the rule itself holds only the
  // length and data.
  EXPECT_EQ(Exchange(d, H("1D 01 01"), 8), H("1D 01 01 00 03 0A 0B 0C"));
  // Used up: the printer's own answer again.
  Bytes own = Exchange(d, H("1D 01 01"), 9);
  EXPECT_EQ(Bytes(own.begin(), own.begin() + 5), H("1D 01 01 00 04"));
  r.match = kHandshake;
  r.answer = H("01 02");
  r.echo = false;
  r.times = -1;
  printer().AddScript(r);
  EXPECT_EQ(Exchange(d, kHandshake, 2), H("01 02"));
  // The scripted answer replaces the normal echo and is not sent ahead of it.
  EXPECT_TRUE(Quiet(d, 100));
}

TEST_F(CommandTest, HostileInputNeverBreaksThePrinter) {
  PrinterConfig cfg;
  cfg.printStoreLimit = 4096;
  Make(cfg);
  plat::Device* d = Open(UsbPath());
  // Announced lengths far beyond the printer's buffers are drained and refused.
  Write(d, Cat({H("1D 02 12"), Bytes(16, 0), H("FF FF 00 00"), Bytes(4, 0)}));
  Write(d, Bytes(0xFFFF, 0x55));
  EXPECT_EQ(Read(d, 1), Bytes{0x01});
  Write(d, H("1D 02 20 FF 00"));
  Write(d, Bytes(0xFF00, 0xAA));
  EXPECT_EQ(Read(d, 1), Bytes{0x01});
  // A stream of pseudo-random bytes, then the printer still answers.
  uint32_t x = 12345;
  Bytes noise(200000);
  for (uint8_t& b : noise) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
    // arithmetic wraps by design, and the top byte is used because the low bits of such a
    // generator repeat quickly.
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
    if (b == 0x1D || b == 0x1B) b = 0x20;  // keep it from opening long frames
  }
  Write(d, noise);
  // Noise can contain one-byte commands such as 43 that are answered; those answers must be read
  // away before the handshake echo is compared.
  Read(d, 100000, 200);  // whatever it answered
  EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake);
  EXPECT_LE(printer().PrintData().size(), 4096u);
}

TEST_F(CommandTest, RandomCommandsOnEveryCableKeepItUsable) {
  Make();
  // The generator runs on from one cable to the next, so each cable gets different bytes from the
  // same repeatable sequence.
  uint32_t x = 99;
  auto next = [&] {
    x = x * 1664525u + 1013904223u;
    return static_cast<uint8_t>(x >> 24);
  };
  for (std::string name : {UsbPath(), std::string("LPT1:"), std::string("COM1")}) {
    plat::Device* d = name == "COM1" ? OpenSerial() : Open(name);
    // Commands with random bytes after them (lengths, data, mode functions).
    const Bytes heads[] = {H("1D 02 12"), H("1D 02 62"), H("1D 02 63"), H("1D 02 23"), H("1D 1A 1B 1C 1D 4D 4F 44 45"),
                           H("1B 5D 56 32 35 4D 69 48 69"), H("1B 1D 07")};
    for (int round = 0; round < 50; ++round) {
      // The 7 must match the number of entries in heads; a larger value would read past the end of
      // the array.
      Bytes b = heads[next() % 7];
      size_t tail = next() % 40;
      for (size_t i = 0; i < tail; ++i) b.push_back(next());
      Write(d, b);
    }
    Read(d, 100000, 100);
    // Whatever state that left, a few idle seconds end unfinished commands and images.
    SleepClock(10000);
    Transport t = name == "COM1" ? Transport::Serial : name == "LPT1:" ? Transport::Parallel : Transport::Usb;
    // A port left in panel mode gets a mode frame first, so that the handshake below is not sent
    // to it in that mode.
    if (printer().CurrentMode(t) == Mode::Panel) Write(d, ModeFrame(0x16));
    Read(d, 100000, 100);
    // Random bytes may also have started a restart, so the printer must be present before the port
    // is closed and opened afresh.
    ASSERT_TRUE(WaitFor([&] { return printer().Present(); }));
    Close(d);
    d = name == "COM1" ? OpenSerial() : Open(name);
    EXPECT_EQ(Exchange(d, kHandshake, 10), kHandshake) << name;
    Close(d);
  }
}

}  // namespace
}  // namespace vprinter::testing
