// The end of a program's simulated world while its virtual printer is in the middle of a
// restart: the printer's timers stop before the world's registry and ports go, so a
// comeback that is due never reaches into a destroyed world (the sanitizer builds show it).
#include <gtest/gtest.h>

#include <string>

#include "apps/common/program_world.h"
#include "platform/world.h"

namespace {

apps::WorldChoice Simulated(double timeScale) {
  apps::WorldChoice c;
  c.printer.enabled = true;
  c.printer.timeScale = timeScale;
  return c;
}

TEST(ProgramWorldTest, EndsWhileThePrinterRestarts) {
  // Comebacks due before, during and after the world's teardown.
  for (uint32_t restartMs : {0u, 1u, 2u, 5u, 10u, 20u}) {
    SCOPED_TRACE(restartMs);
    apps::ProgramWorld world;
    std::string error;
    ASSERT_TRUE(world.Select(Simulated(1.0), &error)) << error;
    world.printer()->SetRestartMs(restartMs);
    world.printer()->Restart();
  }
}

TEST(ProgramWorldTest, AStoppedPrinterTakesNoMoreTimedSteps) {
  apps::ProgramWorld world;
  std::string error;
  ASSERT_TRUE(world.Select(Simulated(50.0), &error)) << error;
  vprinter::VirtualPrinter& printer = *world.printer();
  printer.SetRestartMs(60000);  // 1.2 s of real time: the printer is away when it stops
  printer.Restart();
  printer.Stop();
  EXPECT_FALSE(printer.Present());
  plat::Sleep(66000);  // clock milliseconds: past the comeback it would have made
  EXPECT_FALSE(printer.Present());
  printer.Restart();  // nothing is scheduled any more; the world still ends cleanly
}

}  // namespace
