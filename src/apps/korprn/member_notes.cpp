/*
 * Holds a one-line explanation for members of the printer control object and looks it up by name.
 * MemberNote scans a fixed table and hands back the text itself, so nothing is allocated and there
 * is no state to set up or keep between calls. Nothing here ties the table to the object's real
 * members: a member that is renamed or added elsewhere just has no note until its entry is changed
 * too.
 */
#include "apps/korprn/member_notes.h"

#include <utility>

namespace korprn {

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed. The name has to match in full and in letter case: "Connect" is found, "connect" is not.
const char* MemberNote(std::string_view name) {
  // Static, so the table is not set up anew on each call. Literals that stand side by side without
  // a comma join into one note, as for Connect, so a comma lost between a name and its note would
  // merge them. The devTestEx4 note contains a line break and its own indent, so whoever prints
  // notes must expect more than one line. Its example puts the two bytes in the top half of a
  // 32-bit number: 0x1234 is 4660, and 4660 times 65536 is 305397760.
  static const std::pair<const char*, const char*> kNotes[] = {
      {"Port", "kept for older hosts; reads and writes nothing"},
      {"Timeout", "milliseconds to wait for each answer of the printer (default 60000)"},
      {"Connect", "0 USB, then parallel; 1 serial; 2 parallel; 3 USB. Answers 1 USB, 2 parallel, 3 serial, "
                  "0 no printer"},
      {"Disconnect", "ends the wait of a long test; the port stays open for the next Connect; 1"},
      {"PID", "USB product ID the port looks for; 0 any. A change closes the connected port"},
      {"VID", "USB vendor ID the port looks for; 0 any. A change closes the connected port"},
      {"isConnected", "1 while a port is connected and the printer is there, else 0"},
      {"getPrnInfo", "kept for older hosts; does nothing"},
      {"setEDS", "settings text and its length; 2 accepted, 1 refused, 0 no answer"},
      {"resetEDS", "command index of the settings to reset; 2 accepted, 1 refused, 0 no answer"},
      {"updateVersion", "firmware file (.mot) to the printer on a worker; 1 started. Follow it with 'wait download'"},
      {"printData", "print file to the printer on a worker; 1 started. Follow it with 'wait download'"},
      {"updateState", "0 started, 1..1000 progress, -1 I/O error, -2 firmware accepted, -3 refused, -4 no verdict"},
      {"FileSize", "size in bytes; 0 when the file does not open (or another program has it open)"},
      {"GetDownLoadFile", "asks for a .mot file (dialog) and gives its path"},
      {"Import", "asks for a .cfg file (dialog) and gives its text (UTF-16 little-endian)"},
      {"Export", "asks for an existing .cfg file (dialog) and writes datLng characters; 0 cancelled, 1 chosen, 2 written"},
      {"restartDev", "restarts the printer and closes the port; 1 sent, 0 failed"},
      {"openLogFile", "starts the communication log in the file path"},
      {"saveLogFile", "writes out what the communication log holds"},
      {"closeLogfile", "writes out and ends the communication log"},
      {"getEDSVal", "command index; the printer's settings block as a list of byte values"},
      {"LPTMode", "parallel port mode: 1 nibble (default), 4 ECP"},
      {"LPTPortIdx", "port number Connect uses: LPT or COM number, USB list position (default 1)"},
      {"exitRestart", "kept option flag (0 or 1); nothing reads it"},
      {"initDevice", "1: the printer is not restarted after a successful firmware update"},
      {"ioMode", "1 (default): each read and write is one transfer; 0: ports run reader and writer threads"},
      {"baud", "serial speed for Connect 1 (default 9600; 38400 after a fallback)"},
      {"devTest", "command index; 1 passed, 0 failed or no answer, other values as the printer answers"},
      {"dotCheck", "dot check (command 11); 1 passed, 0 failed"},
      {"dotTest", "decimal triplets: two numbers, then index/value pairs; 1 passed, 0 refused or failed"},
      {"dotSet", "decimal triplets: one number, then index/value pairs; 1 accepted"},
      {"setDevVal", "command index and hex data; the length goes first; 1 accepted"},
      {"setMAC", "hex settings blocks (24-byte head, payload) and P; 2 accepted, 1 refused, 0 no answer"},
      {"devTestEx", "command index and hex text; 100 while the test runs. Follow it with 'wait test'"},
      {"devTestEx4", "command index and hex text; the printer's 2 or 4 result bytes as a number, the first byte\n"
                     "      on top: 12 34 reads 0x12340000 = 305397760"},
      {"GetdevTestExResult", "100 while the long test runs, then the printer's answer (255 when the wait was ended)"},
      {"getExchgTblInfo", "-1 0: item list; id -1: item name; id n: entry n as key;F2;value;F4;F5;F6;F7;F8;F9;F10"},
      {"setExchgTblInfo", "-1 begin; id -1 add item; id -2 name (hex); id -3 add entry; -2 finish and write; -3 delete"},
      {"getEDS", "command index (0-52) and text form (0 triplets with length, 1 hex, 2 characters); 44 loads the exchange table"},
  };
  // A plain scan in table order, so entries need no sorting; if a name stood there twice, the
  // first entry would win.
  for (const auto& [n, note] : kNotes) {
    // Compares length as well as characters, so "devTest" doesn't stop at "devTestEx" or the other
    // way round, and the view passed in needs no terminating zero.
    if (name == n) return note;
  }
  // Null means there is no note, so callers must test for it before printing the result or
  // building a string from it.
  return nullptr;
}

}  // namespace korprn
