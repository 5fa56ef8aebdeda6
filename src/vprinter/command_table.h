// The printer's meaning of the command table: for every 1D <group> <fn> [<sub>] command,
// what kind of command it is and, for queries and reset rows, what it answers or resets.
// The answers themselves are built in commands.cpp.
#pragma once

#include <cstdint>

namespace vprinter {

enum class CmdKind : uint8_t {
  Query, FwEntry, Test1, Restart, EdsWrite, DotFrame, DevVal, ResetRow, MacWrite, TableWrite, Test4, LongTest
};

// What a query answers.
enum class QueryWhat : uint8_t {
  None, Status, Totals, EdsBlock, FirmwareVersion, Model, Serial, Mac, Counter, SerialLine, Ip, Pins,
  ExchangeTable, DeviceId, PrinterName
};

// What a reset row resets (rows with a sub byte pick by it, see ResetRowFor).
enum class ResetWhat : uint8_t {
  Nothing, EdsBlock, DotPattern, PanelSettings, PrintCounters, ServiceValues, SettingBlocksAndMac, ExchangeTable
};

struct CmdDef {
  uint8_t group, fn;
  bool sub;  // one more byte follows the function byte
  CmdKind kind;
  QueryWhat query = QueryWhat::None;
  ResetWhat reset = ResetWhat::Nothing;  // rows without a sub byte
};

// The command of this group and function, or nullptr when the printer does not know it.
const CmdDef* FindCmd(uint8_t group, uint8_t fn);
// What the reset row `def` (with its sub byte) resets.
ResetWhat ResetRowFor(const CmdDef& def, uint8_t sub);

// Sub bytes of the counter query 1D 03 07.
inline constexpr uint8_t kCounterPrintBytes = 0x00;
inline constexpr uint8_t kCounterRestarts = 0x01;

}  // namespace vprinter
