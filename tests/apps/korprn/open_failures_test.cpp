// The reasons korprn gives for a Connect that found no printer: each failed open in the
// machine's words, with the group that may open a node where the world knows it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apps/korprn/open_failures.h"
#include "platform/sim/sim_world.h"

namespace {

// A machine whose devices fail to open as the test says.
class RefusingWorld : public plat::sim::SimWorld {
 public:
  plat::Err OpenDevice(std::string_view name, const plat::OpenOptions&, std::unique_ptr<plat::Device>*) override {
    if (name == "LPT1") return plat::Err::AccessDenied;
    if (name == "LPT2") return plat::Err::AccessDenied;
    if (name == "COM1") return plat::Err::Busy;
    if (name == "COM2") return plat::Err::Timeout;  // not an open failure to explain
    return plat::Err::FileNotFound;
  }
  DeviceAccess DescribeDevice(std::string_view name) override {
    if (name == "LPT1") return {"/dev/parport0", "lp"};
    return {};
  }
};

TEST(OpenFailureWorld, TellsEachFailedOpenOnceInWords) {
  RefusingWorld inner;
  korprn::OpenFailureWorld w(&inner);
  std::unique_ptr<plat::Device> dev;
  EXPECT_EQ(w.Explain(), "");
  for (const char* name : {"LPT1", "LPT1", "LPT2", "COM1", "COM2", "\\\\?\\USB#X"})
    w.OpenDevice(name, plat::OpenOptions{}, &dev);
  EXPECT_EQ(w.Explain(),
            "LPT1 (/dev/parport0): access denied, only the group lp may open it (sudo usermod -aG lp $USER, "
            "then log in again); LPT2: access denied; COM1: busy, another program has it open; "
            "\\\\?\\USB#X: no such device");
  // Each line starts a new record.
  w.Clear();
  EXPECT_EQ(w.Explain(), "");
}

}  // namespace
