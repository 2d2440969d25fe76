// A card pulled from its slot while TAVLO-Test runs, and put back: every
// failing call is reported with its error line and the flush, the program
// goes on, and the commands work again as soon as the card is back (as after
// a power-up). The simulated bus counts its exchanges: a probe, and every
// transfer (a query is one exchange); 'q' takes two, the probe and the
// identification query. Each case runs in the modes it names; its expected
// output carries the mode marks of transcript.h.
#include "transcript.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// The error line of a call that met the empty slot; op is the adapter call.
std::string Pulled(const std::string &function, const std::string &op) {
    return "Error at " + function + ": KORVAN_" + op +
           ": no acknowledge from device 1 in slot 05h, I/O Error Message: "
           "simulated SLX bus: slot 05h is empty (card pulled)\n{F}";
}

const std::string kFound = "{D:Scanning the bus for the device:\n}Device found\n{D:Scan finished\n}";
const std::string kNotFound = "{D:Scanning the bus for the device:\n}Device not found\n{D:Scan finished\n}";
const std::string kListing =
    "{D:Getting the analog output voltage:\n}Analog output voltages:\n"
    "{D:Getting the hardware properties of the analog channels:\n}";
const std::string kLabels = "Device uptime:                Diff. to PC/s:                Queries/s: ";

struct Case {
    const char *name;
    std::string port;
    std::string input;
    std::string out;  // between the start-up lines and the closing line
    int modes = AllModes;
};

using ModeCase = InMode<Case>;

class PulledCard : public testing::TestWithParam<ModeCase> {};

TEST_P(PulledCard, ReportsEachFailureAndRecovers) {
    const ConsoleResult r = RunInMode(GetParam());
    // The monitor's drift depends on how long the failing queries took, and
    // its rate field appears once 100 ms have passed: neither is checked here.
    const std::string out = std::regex_replace(r.out, std::regex(R"([ -]?\d+\.\d\ds( +\d+\.\d\d)?)"), "<drift>");
    EXPECT_EQ(out, ExpectedInMode(GetParam()));
    EXPECT_EQ(r.status, 0) << "signal " << r.signal << "\nstandard error:\n" << r.err;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Hardening, PulledCard,
    testing::ValuesIn(InModes({
        // Exchanges: 'q' 1-2; 'A' 3-4 (count, set); the listing's count 5,
        // channel 1 at 6; the card is out for 7-9 (channels 2 to 4); the
        // next 'q' finds it back, restarted: the listing after it shows the
        // setpoint lost with the power-up.
        Case{"ListingLosesTheCardHalfway", "sim:analog=4,pull=6:3", "qA1\n1.5\naqa",
             kFound +
                 "{D:Setting the analog output voltage:\n}"
                 "{D:Getting the hardware properties of the analog channels:\n}"
                 "Enter the channel number (1..4): Enter the new analog output voltage in V: "
                 "{D:Analog output of the channel 1 set: 1.50V\n}" +
                 kListing + "\tChannel 1:   1.50V\n" + Pulled("TAVLO_GetAnalogVolt", "Receive") +
                 Pulled("TAVLO_GetAnalogVolt", "Receive") + Pulled("TAVLO_GetAnalogVolt", "Receive") + kFound +
                 kListing +
                 "\tChannel 1:   0.00V\n"
                 "\tChannel 2:   0.00V\n"
                 "\tChannel 3:   0.00V\n"
                 "\tChannel 4:   0.00V\n"},
        // Out for good after the first 'q': the listing fails at its count
        // and stands alone with its heading, a setting fails at its count,
        // a scan finds the slot empty (no failure), and the adapter's own
        // slot command still works.
        Case{"CardGoneForGood", "sim:analog=4,pull=2", "qaA1\nqo",
             kFound + kListing + Pulled("TAVLO_GetAnalogCapability", "Receive") +
                 "{D:Setting the analog output voltage:\n}"
                 "{D:Getting the hardware properties of the analog channels:\n}" +
                 Pulled("TAVLO_GetAnalogCapability", "Receive") + kNotFound +
                 "{D:Getting the SLX slot number:\n}SLX slot number: 05h (5)\n"},
        // Pulled between the channel prompt and the setting: the setting
        // fails at its write, and the output keeps its old value once back.
        Case{"SettingMeetsTheEmptySlot", "sim:analog=2,pull=3:1", "A1\n2\nA1\n3\na",
             "Enter the channel number (1..2): Enter the new analog output voltage in V: "
             "Enter the channel number (1..2): Enter the new analog output voltage in V: " +
                 Pulled("TAVLO_SetAnalogVolt", "Send") +
                 "Analog output voltages:\n"
                 "\tChannel 1:   0.00V\n"
                 "\tChannel 2:   0.00V\n",
             Normal},
        // The monitor with the card out for its first two queries: each
        // failure is reported where the cursor stands and the run goes on;
        // the third query draws the restarted card's uptime; Esc still ends
        // the run. Every other key is swallowed by one pass.
        Case{"MonitorOutThenBack", "sim:freeze,uptime=61,pull=0:2", "Uxxx\x1b",
             "{D:Getting uptime:\n}{Q:Press 'Esc' to quit\n}" + kLabels + Pulled("TAVLO_GetUptime", "Receive") +
                 Pulled("TAVLO_GetUptime", "Receive") + std::string(15, ' ') + "1:01.00" +
                 std::string(23, ' ') + "<drift>\n"},
        // Every query fails, and the end of the input ends the run.
        Case{"MonitorCardNeverThereInputEnds", "sim:pull=0", "U",
             "{D:Getting uptime:\n}{Q:Press 'Esc' to quit\n}" + kLabels + Pulled("TAVLO_GetUptime", "Receive") +
                 "\n"},
        // The card leaves during a run and comes back: the 'q' after Esc
        // finds it.
        Case{"MonitorThenScan", "sim:freeze,uptime=65,pull=1:2", "Uxx\x1bq",
             kLabels + "\n" + std::string(15, ' ') + "1:05.00" + std::string(23, ' ') + "<drift>" +
                 Pulled("TAVLO_GetUptime", "Receive") + Pulled("TAVLO_GetUptime", "Receive") + "\n" + kFound,
             Quiet},
    })),
    ModeCaseName());
// clang-format on

}  // namespace
