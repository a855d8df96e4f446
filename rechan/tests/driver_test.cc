// The driver's readiness timer and ready mask, seen from inside: what a
// script cannot observe directly (a timer left pending, the mask a
// notification carries).
#include <gtest/gtest.h>
#include <tcl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "rechan.h"
#include "rechan_driver.h"

namespace {

class RechanDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    Tcl_FindExecutable(nullptr);
    interp = Tcl_CreateInterp();
    ASSERT_EQ(RechanInit(interp), TCL_OK);
    // read: "" once ::eof is set, else "ab"; write: takes everything.
    ASSERT_EQ(Tcl_Eval(interp, "set eof 0; proc h {op c args} {"
                               "  switch $op {"
                               "    read {if {$::eof} return; return ab}"
                               "    write {return [string length [lindex $args 0]]}"
                               "    seek {return 0}"
                               "  }"
                               "}"),
              TCL_OK);
  }
  void TearDown() override { Tcl_DeleteInterp(interp); }

  // Makes a channel of `mode`; returns its record.
  RechanInstance *Make(int mode) {
    std::string script = "rechan h " + std::to_string(mode);
    EXPECT_EQ(Tcl_Eval(interp, script.c_str()), TCL_OK) << Tcl_GetStringResult(interp);
    channel = Tcl_GetChannel(interp, Tcl_GetStringResult(interp), nullptr);
    return static_cast<RechanInstance *>(Tcl_GetChannelInstanceData(channel));
  }
  void Close() { Tcl_UnregisterChannel(interp, channel); }
  // Lets more than 5 ms pass, then runs the timers that are due; returns
  // whether any ran.
  static bool TimersRan() {
    Tcl_Sleep(20);
    bool ran = false;
    while (Tcl_DoOneEvent(TCL_TIMER_EVENTS | TCL_DONT_WAIT)) ran = true;
    return ran;
  }
  // Keeps the mask of the first notification: after it the channel layer
  // asks again, and a slow machine may see the next one too.
  static void Record(ClientData data, int mask) {
    int *seen = static_cast<int *>(data);
    if (*seen == 0) *seen = mask;
  }

  Tcl_Interp *interp = nullptr;
  Tcl_Channel channel = nullptr;
};

TEST_F(RechanDriver, NewChannelHasNoMaskAndNoTimer) {
  RechanInstance *r = Make(6);
  EXPECT_EQ(r->readyMask, 0);
  EXPECT_EQ(r->pollTimer, nullptr);
  EXPECT_EQ(r->accessMode, 6);
  Close();
}

TEST_F(RechanDriver, WatchForEventsTheModeLacksSchedulesNothing) {
  RechanInstance *r = Make(TCL_READABLE);
  RechanChannelType.watchProc(r, TCL_WRITABLE);
  EXPECT_EQ(r->readyMask, 0);
  EXPECT_EQ(r->pollTimer, nullptr);
  EXPECT_FALSE(TimersRan());
  Close();
}

TEST_F(RechanDriver, OneTimerPerChannelCarryingTheMaskAtFiringTime) {
  RechanInstance *r = Make(6);
  int seen = 0;
  Tcl_CreateChannelHandler(channel, TCL_READABLE | TCL_WRITABLE, Record, &seen);
  Tcl_TimerToken first = r->pollTimer;
  ASSERT_NE(first, nullptr);
  RechanChannelType.watchProc(r, TCL_WRITABLE);
  EXPECT_EQ(r->pollTimer, first);  // no second timer
  EXPECT_EQ(r->readyMask, TCL_WRITABLE);
  EXPECT_TRUE(TimersRan());
  EXPECT_EQ(seen, TCL_WRITABLE);
  Tcl_DeleteChannelHandler(channel, Record, &seen);
  Close();
}

TEST_F(RechanDriver, WatchZeroCancelsTheTimerAndKeepsTheMask) {
  RechanInstance *r = Make(6);
  RechanChannelType.watchProc(r, TCL_READABLE);
  ASSERT_NE(r->pollTimer, nullptr);
  RechanChannelType.watchProc(r, 0);
  EXPECT_EQ(r->pollTimer, nullptr);
  EXPECT_EQ(r->readyMask, TCL_READABLE);
  EXPECT_FALSE(TimersRan());
  Close();
}

TEST_F(RechanDriver, CloseCancelsThePendingTimer) {
  RechanInstance *r = Make(6);
  RechanChannelType.watchProc(r, TCL_READABLE);
  ASSERT_NE(r->pollTimer, nullptr);
  Close();
  EXPECT_FALSE(TimersRan());
}

TEST_F(RechanDriver, EndOfFileDropsReadableUntilWriteSeekOrWatch) {
  RechanInstance *r = Make(6);
  char buffer[16];
  int error = 0;
  int seen = 0;
  // The handler asks for both events: one timer is now pending.
  Tcl_CreateChannelHandler(channel, TCL_READABLE | TCL_WRITABLE, Record, &seen);
  EXPECT_EQ(r->readyMask, TCL_READABLE | TCL_WRITABLE);
  EXPECT_EQ(RechanChannelType.inputProc(r, buffer, sizeof buffer, &error), 2);
  EXPECT_EQ(r->readyMask, TCL_READABLE | TCL_WRITABLE);
  Tcl_Eval(interp, "set eof 1");
  EXPECT_EQ(RechanChannelType.inputProc(r, buffer, sizeof buffer, &error), 0);
  EXPECT_EQ(r->readyMask, TCL_WRITABLE);
  EXPECT_TRUE(TimersRan());
  EXPECT_EQ(seen, TCL_WRITABLE);  // the notification reports what is left
  Tcl_DeleteChannelHandler(channel, Record, &seen);

  EXPECT_EQ(RechanChannelType.outputProc(r, "x", 1, &error), 1);
  EXPECT_EQ(r->readyMask, 6);
  RechanChannelType.inputProc(r, buffer, sizeof buffer, &error);
  EXPECT_EQ(r->readyMask, TCL_WRITABLE);
  EXPECT_EQ(RechanChannelType.seekProc(r, 0, SEEK_SET, &error), 0);
  EXPECT_EQ(r->readyMask, 6);
  RechanChannelType.inputProc(r, buffer, sizeof buffer, &error);
  RechanChannelType.watchProc(r, TCL_READABLE);
  EXPECT_EQ(r->readyMask, TCL_READABLE);
  RechanChannelType.watchProc(r, 0);
  Close();
}

TEST_F(RechanDriver, FailedOperationsReportEbadf) {
  RechanInstance *r = Make(TCL_READABLE);
  char buffer[1];
  int error = 0;
  // Mode 2: output is refused before any handler call; "ab" does not fit
  // in one byte.
  EXPECT_EQ(RechanChannelType.outputProc(r, "x", 1, &error), -1);
  EXPECT_EQ(error, EBADF);
  error = 0;
  EXPECT_EQ(RechanChannelType.inputProc(r, buffer, 1, &error), -1);
  EXPECT_EQ(error, EBADF);
  ClientData handle = nullptr;
  EXPECT_EQ(RechanChannelType.getHandleProc(r, TCL_READABLE, &handle), TCL_ERROR);
  EXPECT_EQ(handle, nullptr);
  Close();
}

}  // namespace
