// The page bridge against a fake printer port: the navigation handler's state machine,
// fetching and posting, the saved answers, the restart wait and the special pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "configtool/messages.h"
#include "fakes.h"

namespace bridge_test {
namespace {

using configtool::MessageText;

// Looks the text up at each call, so the expected status follows the language in force at that
// moment.
std::string Loaded(const std::string& page) { return page + MessageText(configtool::MsgLoaded); }

// ---- the handler's state machine ----------------------------------------------------------

// One navigation and the state it leaves. Names starting with "!" change the state
// instead: "!navState=N", "!noPort".
struct Step {
  // The page handed to Go, or a "!" command. For a command the other four fields are fillers that
  // are not compared.
  std::string name;
  // What Go returns for the first pass. A page that is fetched and then shown by a second pass
  // still counts as false here.
  bool allowed;
  // The three values below are the state after the whole step, including a second pass on the
  // local file if the bridge started one.
  int navCount;
  int framesetPhase;
  int navState;
};

struct Sequence {
  const char* title;
  std::vector<Step> steps;
};
// Test names carry the title, not the struct's raw bytes (pointers, which change from run
// to run).
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.title; }

// Each sequence runs on a fixture of its own, so counters start fresh for each title but carry
// over from step to step within it. A step's expected values are therefore valid only at its place
// in the list.
class NavigationTable : public BridgeFixture, public ::testing::WithParamInterface<Sequence> {};

TEST_P(NavigationTable, LeavesTheExpectedState) {
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE(s.name);
    // The prefix is ten characters long, so substr(10) starts at the number: "!navState=2" stores
    // 2. The command is not a navigation, so the loop goes on without comparing any state.
    if (s.name.rfind("!navState=", 0) == 0) {
      ps.navState.store(std::stoi(s.name.substr(10)));
      continue;
    }
    if (s.name == "!noPort") {
      ps.port.store(nullptr);
      continue;
    }
    // Go comes first because the three counters are read as it leaves them. These are EXPECTs, so
    // one wrong step does not hide the steps after it; the trace names the step that failed.
    EXPECT_EQ(Go(s.name), s.allowed);
    EXPECT_EQ(ps.navCount.load(), s.navCount);
    EXPECT_EQ(ps.framesetPhase.load(), s.framesetPhase);
    EXPECT_EQ(ps.navState.load(), s.navState);
  }
}

// The window opened and connected: the welcome page and the home page passed.
const std::vector<Step> kOpened = {{"/welcome_local.htm", true, 0, 1, 0},
                                   {"/homepage.html", true, 1, 1, 0}};
// Then the home page's five frames: the frame phase ends.
const std::vector<Step> kFramesLoaded = {{"/logo.htm", true, 2, 1, 0},
                                         {"/banner.htm", true, 3, 1, 0},
                                         {"/toc.htm", true, 4, 1, 0},
                                         {"/welcome.htm", true, 5, 1, 0},
                                         {"/tgnet.htm", true, 1, 0, 0}};

// Joins the parts in the order given. Order matters, since the expected counts of a later part
// build on the navigations of the earlier ones.
std::vector<Step> Steps(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The frame phase ends by counting passes, not by page names. In the three-frame sequence the home
// page gives navCount 1, three frames bring it to 4, the first click makes 5, and the second click
// sets it back to 1 with phase 0. Only then is a click refused and shown by a second pass. The
// generated names use the index because the titles hold spaces and punctuation, which test names
// may not.
INSTANTIATE_TEST_SUITE_P(
    Sequences, NavigationTable,
    ::testing::Values(
        Sequence{"five frames end the frame phase, then every click takes two passes",
                 Steps({kOpened, kFramesLoaded,
                        // refused, started again on the local file, which passes: navCount 1
                        {{"/printer.htm", false, 1, 0, 0},
                         {"/font.htm", false, 1, 0, 0}}})},
        Sequence{"a frame set of three frames: the user's first clicks finish the phase",
                 Steps({kOpened,
                        {{"/logo.htm", true, 2, 1, 0},
                         {"/toc.htm", true, 3, 1, 0},
                         {"/welcome.htm", true, 4, 1, 0},
                         {"/printer.htm", true, 5, 1, 0},
                         {"/font.htm", true, 1, 0, 0},
                         {"/form.htm", false, 1, 0, 0}}})},
        Sequence{"/index.htm goes home and starts the frame phase again",
                 Steps({kOpened, kFramesLoaded,
                        {{"/index.htm", false, 1, 1, 0},
                         {"/logo.htm", true, 2, 1, 0}}})},
        Sequence{"navState 2 lets one navigation through, 1 refuses all",
                 {{"/welcome_local.htm", true, 0, 1, 0},
                  {"!navState=2", false, 0, 0, 0},
                  {"/homepage.html", true, 1, 1, 1},
                  {"/logo.htm", false, 1, 1, 1},
                  {"!navState=0", false, 0, 0, 0},
                  {"/logo.htm", true, 2, 1, 0}}},
        Sequence{"refused names leave the counters alone",
                 Steps({kOpened,
                        {{"/panelpop.htm", false, 1, 1, 0},
                         {"/..", false, 1, 1, 0},
                         {"/logo.htm", true, 2, 1, 0}}})},
        Sequence{"a page left open after a disconnect cannot reach the printer",
                 {{"/welcome_local.htm", true, 0, 1, 0},
                  {"!noPort", false, 0, 0, 0},
                  {"/homepage.html", true, 1, 1, 0},
                  {"/toc.htm", false, 1, 1, 0},
                  {"/prsfwdld.htm", false, 1, 1, 0}}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return "Sequence" + std::to_string(info.index); });

TEST_F(BridgeFixture, SecondPassRunsOnTheLocalFileAndRemembersThePreviousPage) {
  Connected();
  LoadFrames();
  ASSERT_FALSE(Go("/printer.htm"));
  const auto navs = window.Navigations();
  // The refused click made the bridge start exactly one navigation of its own, the second pass.
  // The fake window records its target and whether the handler let it through.
  ASSERT_EQ(navs.size(), 1u);
  EXPECT_EQ(navs[0].localPath, (folder_ / "p1" / "printer.htm").string());
  EXPECT_TRUE(navs[0].framed);
  EXPECT_TRUE(navs[0].allowed);
  // Status and tgnet pages are not ordinary: leaving them keeps the page before them.
  ASSERT_FALSE(Go("/status.htm"));
  // Had the status page been remembered like an ordinary one, this would read "/status.htm".
  EXPECT_EQ(ps.previousPage, "/printer.htm");
  ASSERT_FALSE(Go("/font.htm"));
  EXPECT_EQ(ps.previousPage, "/font.htm");  // the second pass left it there
}

TEST_F(BridgeFixture, RefusedWithoutAnExchange) {
  Connected();
  LoadFrames();
  // Taken after the frames were loaded, so any request beyond this number comes from the names
  // tried below.
  const size_t before = port.Requests().size();
  configtool::NavigationEvent noSeparator;
  noSeparator.url = "about:blank";
  // An address without a slash names no printer page, so it is let through without a fetch.
  EXPECT_TRUE(bridge.OnBeforeNavigate(noSeparator));
  EXPECT_FALSE(Go("/panelpop.htm"));
  // A name whose local file would not fit a path.
  const size_t room = 259 - (folder_ / "p1").string().size() - 1;
  EXPECT_FALSE(Go("/" + std::string(room + 1, 'a')));
  // The query is part of the local file name, so slashes inside it would turn into folder
  // separators.
  EXPECT_FALSE(Go("/x.htm?a=/etc/passwd"));
  EXPECT_FALSE(Go("/x\x01.htm"));  // control characters: never a file name of the folder
  EXPECT_EQ(port.Requests().size(), before);
  EXPECT_FALSE(Go("/" + std::string(room, 'a')));  // fits: fetched, refused, shown by pass two
  EXPECT_EQ(port.Requests().size(), before + 1);
  EXPECT_TRUE(window.Navigations().back().allowed);
}

// ---- fetching -----------------------------------------------------------------------------

TEST_F(BridgeFixture, KeptCopiesAreUsedOnlyForOrdinaryPages) {
  Connected();
  LoadFrames();
  const std::string get = "GET /printer.htm HTTP/1.1";
  // The first click fetches and saves the page, the second is served from the saved copy, hence
  // one request for two clicks. The status page below is asked for on each click.
  Go("/printer.htm");
  Go("/printer.htm");
  EXPECT_EQ(port.Count(get), 1u);
  Go("/status.htm");
  Go("/status.htm");
  EXPECT_EQ(port.Count("GET /status.htm HTTP/1.1"), 2u);
}

TEST_F(BridgeFixture, QueryPartIsKeptInTheRequestAndTheFileName) {
  Connected();
  LoadFrames();
  // The query is part of the fake page's key too. The "%20" must arrive undecoded both in the
  // request line and in the file name.
  port.SetPage("/printer.htm?a=1&b=%20", "with query");
  Go("/printer.htm?a=1&b=%20");
  EXPECT_EQ(port.RequestLines().back(), "GET /printer.htm?a=1&b=%20 HTTP/1.1");
  EXPECT_EQ(File("printer.htm?a=1&b=%20"), "with query");
}

TEST_F(BridgeFixture, FailedExchangeRefusesEverythingUntilDisconnect) {
  Connected();
  LoadFrames();
  // Only one exchange fails. The port would answer the next click again, so the unchanged request
  // count at the end shows that navState does the refusing, not the port.
  port.FailNextExchanges(1);
  EXPECT_FALSE(Go("/printer.htm"));
  EXPECT_EQ(view.StatusText(), MessageText(configtool::MsgCommError));
  EXPECT_TRUE(view.StatusAlert());
  EXPECT_EQ(ps.navState.load(), configtool::kNavRefuseAll);
  // A file left by a failed exchange could later be taken for a kept copy and shown as the
  // printer's page.
  EXPECT_FALSE(Exists("printer.htm"));
  const size_t before = port.Requests().size();
  EXPECT_FALSE(Go("/font.htm"));
  EXPECT_EQ(port.Requests().size(), before);
}

TEST_F(BridgeFixture, StatusNamesTheLoadedPageExceptTheNetworkStrip) {
  Connected();
  // Four frames stop at the welcome page and leave tgnet.htm as the fifth. It is fetched once, as
  // the count shows, yet the status goes on naming the page before it.
  LoadFrames(4);
  EXPECT_EQ(view.StatusText(), Loaded("/welcome.htm"));
  Go("/tgnet.htm");
  EXPECT_EQ(view.StatusText(), Loaded("/welcome.htm"));
  EXPECT_EQ(port.Count("GET /tgnet.htm HTTP/1.1"), 1u);
}

TEST_F(BridgeFixture, RefreshCacheKeepsTwoPagesAndDropsTheRest) {
  // toc.htm is present and logo.htm is not, so the single request expected below is for the logo.
  // The old toc text must survive, which shows that a copy already there is not fetched again.
  WriteFile("toc.htm", "old toc");
  WriteFile("printer.htm", "old");
  WriteFile("report.htm", "old");
  // The refresh deletes by its table of pages, not by what it finds in the folder, so this file
  // stays.
  WriteFile("status.htm", "not in the table");
  bridge.RefreshCache();
  EXPECT_EQ(port.RequestLines(), std::vector<std::string>{"GET /logo.htm HTTP/1.1"});
  EXPECT_EQ(File("toc.htm"), "old toc");
  EXPECT_TRUE(Exists("logo.htm"));
  EXPECT_FALSE(Exists("printer.htm"));
  EXPECT_FALSE(Exists("report.htm"));
  EXPECT_TRUE(Exists("status.htm"));
}

// ---- saving -------------------------------------------------------------------------------

TEST(RewriteAnswer, StyleSheetOnlyWithinTheFirst512Bytes) {
  // The match is 13 characters long and must lie wholly within the first 512 bytes. At 499 it ends
  // at 499 + 13 = 512 and is rewritten; at 500 it would end at 513 and is left alone.
  struct Case {
    size_t at;
    bool rewritten;
  } cases[] = {{0, true}, {400, true}, {499, true}, {500, false}, {600, false}};
  for (const Case& c : cases) {
    std::string page(700, 'x');
    page.replace(c.at, 13, "/html/css.css");
    configtool::RewriteAnswer(reinterpret_cast<uint8_t*>(page.data()), page.size(), "/toc.htm");
    // Six spaces and "css.css" are again 13 characters. The rewrite works in the answer's own
    // buffer, so the length must not change.
    EXPECT_EQ(page.substr(c.at, 13), c.rewritten ? "      css.css" : "/html/css.css") << c.at;
  }
}

TEST(RewriteAnswer, ActionPageOpensTwoLinksInPlaceAndNeverReadsPastThePayload) {
  // Spaces take the place of the attribute's 15 characters, so nothing after it moves. The third
  // link shows that the rewrite stops after two.
  std::string page = R"(<a target="_blank">1</a><a target="_blank">2</a><a target="_blank">3</a>)";
  configtool::RewriteAnswer(reinterpret_cast<uint8_t*>(page.data()), page.size(), "/action.htm");
  EXPECT_EQ(page, R"(<a                >1</a><a                >2</a><a target="_blank">3</a>)");

  // Stale bytes of an earlier answer after the payload must not complete a match.
  std::string buffer = R"(<a target="_bl)";
  // The payload ends in the middle of the attribute, at 14 bytes; the rest of it is appended after
  // this length is taken. The rewrite gets only the payload's length and must leave the buffer as
  // it was.
  const size_t payload = buffer.size();
  buffer += R"(ank">)";
  configtool::RewriteAnswer(reinterpret_cast<uint8_t*>(buffer.data()), payload, "/action.htm");
  EXPECT_EQ(buffer, R"(<a target="_blank">)");
  // Other pages keep their links.
  std::string other = R"(<a target="_blank">)";
  configtool::RewriteAnswer(reinterpret_cast<uint8_t*>(other.data()), other.size(), "/toc.htm");
  EXPECT_EQ(other, R"(<a target="_blank">)");
}

TEST_F(BridgeFixture, SavedPageIsCutToTheAnswerAndEmptyAnswersGiveEmptyFiles) {
  Connected();
  LoadFrames();
  // The old file is far longer than the new answer of five bytes, so writing without cutting would
  // leave a tail of "o". The page is also fetched although a copy lies in the folder.
  WriteFile("report.htm", std::string(5000, 'o'));
  port.SetPage("/report.htm", "short");
  port.SetPage("/status.htm", "");
  Go("/report.htm");
  EXPECT_EQ(File("report.htm"), "short");
  Go("/status.htm");
  EXPECT_TRUE(Exists("status.htm"));
  EXPECT_EQ(File("status.htm"), "");
  // A missing page folder: the fetch fails, the navigation is refused, no message.
  std::filesystem::remove_all(folder_ / "p1");
  // The exchange itself works here and only the saving fails, so the communication error, which is
  // meant for the printer link, must not appear.
  EXPECT_FALSE(Go("/form.htm"));
  EXPECT_NE(view.StatusText(), MessageText(configtool::MsgCommError));
}

// ---- pages the printer does not have ------------------------------------------------------

TEST(IsMissingPageAnswer, TitleNotFoundWithinTheHead) {
  // The accepted titles differ in letter case, may carry "404" in front and may have white space
  // around them. Further words after "Not found" make it an ordinary page, as does the phrase
  // outside the title.
  struct Case {
    std::string answer;
    bool missing;
  };
  const std::string head = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">";
  const Case cases[] = {
      {head + "<title>Not found</title></head><body>There is no page</body></html>", true},
      {"<HTML><HEAD><TITLE> 404 Not Found\r\n</TITLE></HEAD></HTML>", true},
      {head + "<title>Not found here</title>", false},
      {head + "<title>Printer</title></head><body><h1>Not found</h1></body>", false},
      {"<title>Not found", false},                                      // no end of title
      {std::string(512, ' ') + "<title>Not found</title>", false},      // beyond the head
      {"", false},
  };
  for (const Case& c : cases) {
    // The length goes along with the pointer, so an answer needs no terminating zero, and the
    // empty answer is simply not a missing page.
    EXPECT_EQ(configtool::IsMissingPageAnswer(reinterpret_cast<const uint8_t*>(c.answer.data()), c.answer.size()),
              c.missing)
        << c.answer;
  }
  EXPECT_FALSE(configtool::IsMissingPageAnswer(nullptr, 4));
}

TEST_F(BridgeFixture, MissingPageIsNeitherSavedNorShownNorReportedLoaded) {
  Connected();
  LoadFrames();
  const std::string notFound = "<html><head><title>Not found</title></head><body>no</body></html>";
  port.SetPage("/nothing.htm", notFound);
  port.SetPage("/prsnothing.htm", notFound);
  // Counts the navigations the bridge started itself. If it stays the same after the click, no
  // second pass was begun for the missing page.
  const size_t shown = window.Navigations().size();
  EXPECT_FALSE(Go("/nothing.htm"));
  EXPECT_FALSE(Exists("nothing.htm"));
  EXPECT_EQ(view.StatusText(), "/nothing.htm" + std::string(MessageText(configtool::MsgPageMissing)));
  EXPECT_FALSE(view.StatusAlert());
  EXPECT_EQ(window.Navigations().size(), shown);
  EXPECT_EQ(ps.navState.load(), configtool::kNavFree);  // the next click works

  // A form the printer does not know: no answer file, the form page is not fetched again.
  Go("/printer.htm");
  // An ordinary post gives two requests, the POST and a new GET of the form page. Here just the
  // POST may be added.
  const size_t before = port.Requests().size();
  EXPECT_FALSE(Go("/prsnothing.htm", "a=1"));
  EXPECT_EQ(port.Requests().size(), before + 1);
  EXPECT_FALSE(Exists("prsnothing.htm"));
  EXPECT_EQ(view.StatusText(), "/prsnothing.htm" + std::string(MessageText(configtool::MsgPageMissing)));
  EXPECT_EQ(window.Navigations().size(), shown + 1);  // only the printer page's second pass

  // The configuration file the printer cannot give is not offered for saving.
  port.SetPage("/conf.cfg", notFound);
  // The refusal alone would prove little; the empty list of save requests and the absent file show
  // that the printer's error text is not taken for a configuration.
  EXPECT_FALSE(Go("/conf.cfg"));
  EXPECT_TRUE(window.saveAsRequests.empty());
  EXPECT_FALSE(Exists("conf.cfg"));
}

TEST_F(BridgeFixture, PagesOutsideTheTableAreBoundedOldestFirstAndOtherFilesStay) {
  Connected();
  LoadFrames();
  WriteFile("mine.txt", "the user's");
  // Ten more than the bound, so exactly the first ten, t=0 to t=9, must be gone. Each query gives
  // a file name of its own outside the page table.
  const size_t n = configtool::kMaxOtherPages + 10;
  for (size_t i = 0; i < n; ++i) ASSERT_FALSE(Go("/status.htm?t=" + std::to_string(i)));
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(Exists("status.htm?t=" + std::to_string(i)), i >= 10) << i;
  // What the bound never counts: the table's pages, the shipped and own files, other files.
  Go("/printer.htm");
  EXPECT_TRUE(Exists("printer.htm"));
  EXPECT_TRUE(Exists("logo.htm"));
  EXPECT_TRUE(Exists("welcome.htm"));
  EXPECT_EQ(File("mine.txt"), "the user's");
  // A page saved again becomes the newest; a hand-edited record names nothing outside.
  std::filesystem::remove(folder_ / "p1" / "status.htm?t=10");
  // Saving t=10 again puts it behind the others and leaves t=11 as the oldest. The next new page
  // must therefore push out t=11 and not t=10.
  ASSERT_FALSE(Go("/status.htm?t=10"));
  // The added lines name a path outside the folder, a shipped file and a page of the table. If
  // they were accepted as entries, the next save could delete those files in place of t=11.
  WriteFile(configtool::kOtherPagesRecord, "../escape\nhomepage.html\nprinter.htm\n" + File(configtool::kOtherPagesRecord));
  WriteFile("homepage.html", "shipped");
  ASSERT_FALSE(Go("/status.htm?t=new"));
  EXPECT_TRUE(Exists("status.htm?t=10"));
  EXPECT_FALSE(Exists("status.htm?t=11"));
  EXPECT_EQ(File("homepage.html"), "shipped");
  EXPECT_TRUE(Exists("printer.htm"));
}

TEST_F(BridgeFixture, APageFetchedAgainIsWrittenInPlaceAndServedFromMemory) {
  Connected();
  LoadFrames();
  // The inode tells how a file was written: it stays the same when the file is written over and
  // changes when a new file is renamed over it. A failed stat gives 0, so each value is checked
  // against 0 before it is compared.
  const auto inode = [&](const std::string& name) {
    struct stat st {};
    return ::stat((folder_ / "p1" / name).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  port.SetPage("/status.htm", "<html>the longer first</html>");
  ASSERT_FALSE(Go("/status.htm"));
  const auto page = inode("status.htm"), record = inode(configtool::kOtherPagesRecord);
  ASSERT_NE(page, 0u);
  ASSERT_NE(record, 0u);
  // Nineteen characters after twenty-nine: without the cut the last ten of the first answer would
  // remain in the file.
  port.SetPage("/status.htm", "<html>second</html>");
  ASSERT_FALSE(Go("/status.htm"));
  // A page fetched at every visit is written over and cut to its length; the record,
  // unchanged, is not written.
  EXPECT_EQ(inode("status.htm"), page);
  EXPECT_EQ(File("status.htm"), "<html>second</html>");
  EXPECT_EQ(inode(configtool::kOtherPagesRecord), record);
  // The page saved last comes from memory; the others, and a deleted one, from the folder.
  const std::string local = (folder_ / "p1" / "status.htm").string();
  // The file on disk and the page in memory now differ, so the bytes read below show which of the
  // two was used.
  WriteFile("status.htm", "changed behind the tool's back");
  std::string bytes;
  ASSERT_TRUE(bridge.ReadLocalFile(local, 1 << 20, &bytes));
  EXPECT_EQ(bytes, "<html>second</html>");
  // The limit applies to the page in memory as well. A page of 19 bytes against a limit of 4 fails
  // instead of being cut.
  EXPECT_FALSE(bridge.ReadLocalFile(local, 4, &bytes));
  ASSERT_TRUE(bridge.ReadLocalFile((folder_ / "p1" / "toc.htm").string(), 1 << 20, &bytes));
  EXPECT_EQ(bytes, File("toc.htm"));
  EXPECT_FALSE(bridge.ReadLocalFile((folder_ / "p1" / "none.htm").string(), 1 << 20, &bytes));
  // A kept page is still replaced whole (a new file renamed over it).
  port.SetPage("/printer.htm", "<html>kept</html>");
  ASSERT_FALSE(Go("/printer.htm"));
  const auto kept = inode("printer.htm");
  ASSERT_NE(kept, 0u);
  // Called directly with true, since another click would be served from the kept copy and write
  // nothing. The old file still exists while the new one is written, so the two cannot share an
  // inode.
  bridge.FetchPage("/printer.htm", (folder_ / "p1" / "printer.htm").string(), true);
  EXPECT_NE(inode("printer.htm"), kept);
}

// ---- posting and the restart wait ---------------------------------------------------------

TEST_F(BridgeFixture, PostWithoutMarkerFetchesTheFormPageAgain) {
  Connected();
  LoadFrames();
  // The form page is visited first, so a kept copy exists and the bridge knows which page to fetch
  // again after the post.
  Go("/printer.htm");
  const size_t before = port.Requests().size();
  EXPECT_FALSE(Go("/prsprinter.htm", "speed=high"));
  const auto lines = port.RequestLines();
  // The order matters: the GET must follow the POST, or the form page would show the values from
  // before the change.
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before], "POST /prsprinter.htm HTTP/1.1");
  EXPECT_EQ(lines[before + 1], "GET /printer.htm HTTP/1.1");  // forced although kept
  EXPECT_NE(port.Requests()[before].find("\r\n\r\nspeed=high"), std::string::npos);
  const auto statuses = Statuses();
  ASSERT_GE(statuses.size(), 2u);
  // The form page is reported first and the post's answer last, so the status ends on the page the
  // user sees.
  EXPECT_EQ(statuses[statuses.size() - 2], Loaded("/printer.htm"));
  EXPECT_EQ(statuses.back(), Loaded("/prsprinter.htm"));
  // The answer is shown by the second pass, on its local file.
  EXPECT_TRUE(window.Navigations().back().allowed);
  EXPECT_EQ(window.Navigations().back().localPath, (folder_ / "p1" / "prsprinter.htm").string());
}

TEST_F(BridgeFixture, PostBodyEndsAtItsFirstZeroByte) {
  Connected();
  LoadFrames();
  Go("/printer.htm");
  // The explicit length of 7 keeps the zero byte in the string; built from the literal alone it
  // would already end at "a=1" and test nothing.
  Go("/prsprinter.htm", std::string("a=1\0b=2", 7));
  // The last request is the GET of the form page, so the POST is the one before it. Its
  // Content-Length must agree with the three bytes really sent, or the receiver would wait for
  // more.
  const std::string post = port.Requests()[port.Requests().size() - 2];
  EXPECT_NE(post.find("Content-Length: 3\r\n"), std::string::npos);
  EXPECT_EQ(post.substr(post.size() - 3), "a=1");
}

TEST_F(BridgeFixture, PostThatRestartsCountsDownAndReconnects) {
  Connected();
  LoadFrames();
  Go("/svcfg.htm");
  WriteFile("font.htm", "kept?");
  port.SetPage("/prssvcfg.htm", "saved, restarting", true);
  // The first attempt to reconnect fails and the second succeeds, which gives the two "enter"
  // calls counted below.
  port.QueueEnterResults({false, true});
  // Holds the restart thread, so the checks up to Release see the state during the wait and do not
  // race with its end. It must come before the post that starts the thread.
  port.Hold();
  EXPECT_FALSE(Go("/prssvcfg.htm", "slot=1"));
  EXPECT_FALSE(Exists("font.htm"));  // the cache was refreshed first
  EXPECT_EQ(ps.navState.load(), configtool::kNavRefuseAll);
  EXPECT_FALSE(Go("/toc.htm"));      // refused while the printer restarts
  port.Release();
  // The thread's handle becomes invalid once the wait is over. The statuses and counters below are
  // final only from then on.
  ASSERT_TRUE(WaitFor([&] { return !ps.restartThread.Valid(); }));

  const std::string base = MessageText(configtool::MsgResetPending);
  std::vector<std::string> expected;
  // Seventeen texts, from 17 down to 1, each once and in order. The failed first attempt adds no
  // text of its own.
  for (int n = 17; n >= 1; --n) expected.push_back(base + " " + std::to_string(n));
  expected.push_back(MessageText(configtool::MsgConnected));
  expected.push_back(Loaded("/svcfg.htm"));
  auto statuses = Statuses();
  // Drops the statuses from before the countdown. If its first text never came, all of them are
  // dropped and the comparison fails.
  statuses.erase(statuses.begin(), std::find(statuses.begin(), statuses.end(), expected[0]));
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(port.Leaves(), std::vector<int>{0});
  EXPECT_EQ(port.Calls("enter"), 2);
  EXPECT_EQ(port.RequestLines().back(), "GET /svcfg.htm HTTP/1.1");
  EXPECT_EQ(ps.navState.load(), configtool::kNavFree);
  // The same count as after the home page's frames, with the frame phase over, so the next click
  // takes two passes.
  EXPECT_EQ(ps.navCount.load(), 1);
  EXPECT_EQ(window.Disconnects(), 0);
  EXPECT_FALSE(Go("/toc.htm"));  // browsing goes on: two passes again
  EXPECT_TRUE(window.Navigations().back().allowed);
}

TEST_F(BridgeFixture, PrinterThatNeverComesBackLeavesConnectEnabled) {
  Connected();
  LoadFrames();
  port.SetPage("/prsprinter.htm", "restarting", true);
  // The fifth result would succeed but must not be reached: four "enter" calls show that the wait
  // gives up after the fourth failure.
  port.QueueEnterResults({false, false, false, false, true});
  Go("/prsprinter.htm", "x=1");
  ASSERT_TRUE(WaitFor([&] { return !ps.restartThread.Valid(); }));
  EXPECT_EQ(port.Calls("enter"), 4);
  EXPECT_GE(port.Calls("close"), 4);
  EXPECT_EQ(port.Calls("shutdown"), 1);
  EXPECT_EQ(view.StatusText(), MessageText(configtool::MsgConnectFailed));
  EXPECT_FALSE(view.StatusAlert());
  EXPECT_TRUE(window.connectEnabled);
  // Back to free although no printer answered. A refusing state left behind here would outlast the
  // wait that set it.
  EXPECT_EQ(ps.navState.load(), configtool::kNavFree);
}

TEST_F(BridgeFixture, StoppedRestartWaitDisconnectsWithoutReconnecting) {
  Connected();
  LoadFrames();
  port.SetPage("/prsprinter.htm", "restarting", true);
  port.Hold();
  Go("/prsprinter.htm", "x=1");
  // Set while the port is held, so the thread finds the flag when it goes on. Releasing first
  // would let it try to reconnect before the stop is seen.
  ps.stopRestartWait.store(1);
  port.Release();
  ASSERT_TRUE(WaitFor([&] { return window.Disconnects() == 1; }));
  EXPECT_EQ(port.Calls("enter"), 0);
}

TEST_F(BridgeFixture, ResetFromResetShowsTheLocalRestartPage) {
  Connected();
  LoadFrames();
  // From an ordinary page the reset page is an ordinary fetch.
  EXPECT_FALSE(Go("/reset.htm"));
  EXPECT_FALSE(ps.restartThread.Valid());
  // The reset page is now the previous page, and that is what makes the same click below start the
  // restart wait.
  EXPECT_EQ(ps.previousPage, "/reset.htm");
  port.Hold();
  EXPECT_FALSE(Go("/reset.htm"));
  // The restart page has to pass while other clicks are refused. The bridge grants a single pass
  // for it, navState 2, and the pass itself lowers the state to 1.
  const auto last = window.Navigations().back();
  EXPECT_EQ(last.localPath, (folder_ / "p1" / "restart.htm").string());
  EXPECT_TRUE(last.allowed);
  EXPECT_EQ(ps.navState.load(), configtool::kNavRefuseAll);  // the one pass is used
  port.Release();
  ASSERT_TRUE(WaitFor([&] { return !ps.restartThread.Valid(); }));
  EXPECT_EQ(ps.navState.load(), configtool::kNavFree);
}

TEST_F(BridgeFixture, ResetFromTheRestartPageWaitsWithoutShowingIt) {
  Connected();
  LoadFrames();
  WriteFile("restart.htm", "shipped restart page");
  EXPECT_FALSE(Go("/restart.htm"));  // kept copy, no exchange
  EXPECT_EQ(port.Count("GET /restart.htm HTTP/1.1"), 0u);
  EXPECT_FALSE(Go("/reset.htm"));
  // The restart page is already on the screen, so the navigation recorded last is a refused one
  // and the page is not loaded a second time.
  EXPECT_FALSE(window.Navigations().back().allowed);
  EXPECT_TRUE(ps.previousPage.empty());
  // The port is not held here; the test looks only at what remains after the wait, and the reset
  // request must have gone out once.
  ASSERT_TRUE(WaitFor([&] { return !ps.restartThread.Valid(); }));
  EXPECT_EQ(port.Count("GET /reset.htm HTTP/1.1"), 1u);
}

TEST_F(BridgeFixture, SerialSettingChangeDisconnects) {
  FakePanelPort serial(tool::kKindSerial);
  // Put in place before Connected, so the frames and the post go through the serial port and the
  // bridge sees its kind.
  ps.port.store(&serial);
  Connected();
  LoadFrames();
  // The answer carries the same restart mark as in the tests above. On the serial port this page
  // leads to an immediate disconnect instead of a countdown, so no restart thread may exist.
  serial.SetPage("/prsser.htm", "new speed", true);
  Go("/ser.htm");
  EXPECT_FALSE(Go("/prsser.htm", "baud=19200"));
  EXPECT_EQ(window.Disconnects(), 1);
  EXPECT_GE(serial.Calls("close"), 1);
  EXPECT_EQ(ps.navState.load(), configtool::kNavRefuseAll);
  EXPECT_FALSE(ps.restartThread.Valid());
  const auto statuses = Statuses();
  EXPECT_EQ(statuses.back(), MessageText(configtool::MsgSerialChanged));
  // The serial port is a local of this test and is gone before the fixture is torn down, so the
  // shared state must point to the fixture's port again.
  ps.port.store(&port);
}

// ---- the welcome page ---------------------------------------------------------------------

TEST_F(BridgeFixture, WelcomeLayoutFollowsTheBrowserWidth) {
  // The left offset centres a layout 1000 wide: (1280 - 1000) / 2 = 140, and for 1001 the half
  // pixel is dropped, giving 0. For 25000 the result would be 12000, which the four-digit field
  // holds as 9999.
  struct Case {
    int width, height;
    std::vector<std::string> fields;
  } cases[] = {
      {1000, 550, {"width:0999px", "height:0550px", ".image01{ position:absolute; top:0000; left:0000;",
                   ".image02{ position:absolute; top:0148; left:0000;", ".text01{ position:absolute; top:0042; left:0266;",
                   ".text02{ position:absolute; top:0060; left:0599;"}},
      {1280, 600, {"width:1280px", "height:0704px", ".image01{ position:absolute; top:0000; left:0140;",
                   ".image02{ position:absolute; top:0107; left:0000;"}},
      {1001, 10, {"width:1001px", "height:0114px", "left:0000;"}},
      // A value of more than four digits keeps the widest the field holds.
      {25000, 9990, {"width:9999px", "height:9999px", ".image01{ position:absolute; top:0000; left:9999;"}},
  };
  for (const Case& c : cases) {
    std::string page = configtool::kWelcomeTemplate;
    configtool::LayoutWelcomePage(&page, c.width, c.height);
    // The numbers are written over fixed fields of four digits, so the page must keep the
    // template's length for any size.
    EXPECT_EQ(page.size(), std::string(configtool::kWelcomeTemplate).size());
    for (const auto& f : c.fields) EXPECT_NE(page.find(f), std::string::npos) << c.width << ": " << f;
  }
}

TEST_F(BridgeFixture, WelcomePageIsWrittenToTheLocalFolder) {
  window.browserWidth = 1400;
  bridge.WriteWelcomePage();
  const std::string page = File("welcome_local.htm");
  EXPECT_EQ(page, bridge.WelcomePage());
  EXPECT_NE(page.find("width:1400px"), std::string::npos);
  EXPECT_NE(page.find("<title>Brane Pellam Printer Config Tool</title>"), std::string::npos);
  EXPECT_NE(page.find("NORVIK Printer Config Tool"), std::string::npos);
  // Writing the welcome page is not a navigation: the current page and its local path stay unset.
  EXPECT_TRUE(ps.page.empty());
  EXPECT_TRUE(ps.localPath.empty());
  EXPECT_LT(page.size(), 1400u);
}

}  // namespace
}  // namespace bridge_test
