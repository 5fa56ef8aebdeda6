/*
 * Runs a captured file through an EscpInterpreter and reports what it prints. The sink, set before
 * the first Feed, receives the sheets, writes them through the PageFolder or just prints their
 * line, and adds up the printing time. The summary follows once EndJob has closed the job.
 */
#include "render_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vprinter/escp_interpreter.h"
#include "vprinter/page_folder.h"

namespace vprinter::app {

int RenderFile(const PrinterConfig& cfg, const std::string& file, const std::string& pagesDir) {
  FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "vprinter: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  PageFolder folder(pagesDir);
  std::string error;
  // An empty pagesDir skips Open, and the sink then takes its first branch and never calls Write.
  if (!pagesDir.empty() && !folder.Open(&error)) {
    std::fclose(in);
    std::fprintf(stderr, "vprinter: %s\n", error.c_str());
    return 1;
  }
  // The paper and the power-on state of a printer with these settings.
  const PaperSetup setup = VirtualPrinter(cfg).Paper();
  EscpInterpreter escp(setup);
  double seconds = 0;
  bool failed = false;
  // Captures locals by reference, so it must not be called once this function has returned. A
  // failed write is only remembered in `failed`: the remaining sheets are still rendered and the
  // exit code becomes 1.
  escp.SetSink([&](const PageImage& page, const SheetInfo& info) {
    seconds += info.seconds;
    std::string path, why;
    if (pagesDir.empty()) {
      std::printf("vprinter: %s\n", PrintedLine(info).c_str());
    } else if (folder.Write(page, &path, &why)) {
      std::printf("vprinter: %s: %s\n", PrintedLine(info).c_str(), path.c_str());
    } else {
      std::fprintf(stderr, "vprinter: %s\n", why.c_str());
      failed = true;
    }
  });
  // In pieces: memory stays at one sheet whatever the file's size.
  std::vector<uint8_t> buf(64 * 1024);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) escp.Feed(buf.data(), n);
  // fread returns 0 at the end of the file and on an error alike; the stream's flag tells them
  // apart and has to be read before fclose.
  const bool readError = std::ferror(in) != 0;
  std::fclose(in);
  // Also called after a read error, so the job is ended before either exit.
  escp.EndJob();
  if (readError) {
    std::fprintf(stderr, "vprinter: error reading %s\n", file.c_str());
    return 1;
  }
  const InterpreterStats& st = escp.Stats();
  std::printf("vprinter: %llu page%s from %llu bytes, printed in %.1f s (%d-pin head)",
              static_cast<unsigned long long>(st.pages), st.pages == 1 ? "" : "s",
              static_cast<unsigned long long>(st.bytes), seconds, setup.pins);
  if (st.ignoredBytes || st.ignoredCommands)
    std::printf("; %llu bytes in %llu commands ignored", static_cast<unsigned long long>(st.ignoredBytes),
                static_cast<unsigned long long>(st.ignoredCommands));
  std::printf("\n");
  return failed ? 1 : 0;
}

}  // namespace vprinter::app
