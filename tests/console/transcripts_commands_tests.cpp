// Whole runs of TAVLO-Test on the simulated card for the output commands,
// the channel prompts, the device information commands and the uptime
// commands. Each case's expected standard output is written once, with the
// mode marks of transcript.h, and runs in the modes it names.
// Values set are checked by reading them back with the listing.
#include "transcript.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

struct Case {
    const char *name;
    std::string port;
    std::string input;
    std::string out;  // with the mode marks
    int modes = AllModes;
    bool monitor = false;  // the sign of a zero drift depends on timing
};

// The simulated adapter's error line for a command byte that it was told not
// to acknowledge (fail=cmd:...); op is the adapter call that met it.
std::string NoAcknowledge(const std::string &function, const std::string &op, const std::string &cmd) {
    return "Error at " + function + ": KORVAN_" + op + ": no acknowledge from device 1 in slot 05h, " +
           "I/O Error Message: simulated fault (fail=cmd:0x" + cmd + ")\n";
}

// Progress lines of the capability queries, debug mode only.
const std::string kAnalogCap = "{D:Getting the hardware properties of the analog channels:\n}";
const std::string kPowerCap = "{D:Getting the hardware properties of the power channels:\n}";
const std::string kDigitalCap = "{D:Getting the hardware properties of the digital channels:\n}";

// A small card keeps the listings short.
const std::string kSmall = "sim:analog=2,power=2,digital=3";

using ModeCase = InMode<Case>;

class CommandTranscript : public testing::TestWithParam<ModeCase> {};

TEST_P(CommandTranscript, WholeRun) {
    const ConsoleResult r = RunInMode(GetParam());
    std::string out = r.out;
    if (GetParam().c.monitor) {
        // The first drift is minus the first query's duration: "-0.00s", or
        // " 0.00s" when it took no whole millisecond.
        out = std::regex_replace(out, std::regex("[ -]0\\.00s"), "~0.00s");
    }
    EXPECT_EQ(out, ExpectedInMode(GetParam()));
    EXPECT_EQ(r.status, 0) << "standard error:\n" << r.err;
}

// ------------------------------------------------------------ value setters
// Each sets one channel and lists the quantity, so the listing shows what
// reached the card.

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ValueSetters, CommandTranscript,
    testing::ValuesIn(InModes({
        Case{"AnalogVolt", kSmall, "A2\n1.5\na",
             "{D:Setting the analog output voltage:\n}" + kAnalogCap +
                 "Enter the channel number (1..2): Enter the new analog output voltage in V: "
                 "{D:Analog output of the channel 2 set: 1.50V\n}"
                 "{D:Getting the analog output voltage:\n}Analog output voltages:\n" + kAnalogCap +
                 "\tChannel 1:   0.00V\n"
                 "\tChannel 2:   1.50V\n"},
        Case{"MinAnalogVolt", kSmall, "B1\n-2.5\nb",
             "{D:Setting the minimum analog output voltage:\n}" + kAnalogCap +
                 "Enter the channel number (1..2): Enter the new minimum analog output voltage in V: "
                 "{D:Minimum analog output of the channel 1 set: -2.50V\n}"
                 "{D:Getting the minimum analog output voltage:\n}Minimum analog output voltages:\n" + kAnalogCap +
                 "\tChannel 1:  -2.50V\n"
                 "\tChannel 2: -10.00V\n"},
        Case{"MaxAnalogVolt", kSmall, "C2\n7.25\nc",
             "{D:Setting the maximum analog output voltage:\n}" + kAnalogCap +
                 "Enter the channel number (1..2): Enter the new maximum analog output voltage in V: "
                 "{D:Maximum analog output of the channel 2 set: 7.25V\n}"
                 "{D:Getting the maximum analog output voltage:\n}Maximum analog output voltages:\n" + kAnalogCap +
                 "\tChannel 1:  10.00V\n"
                 "\tChannel 2:   7.25V\n"},
        Case{"PowerVolt", kSmall, "E1\n12\ne",
             "{D:Setting the power output voltage:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output voltage in V: "
                 "{D:Power output of the channel 1 set: 12.00V\n}"
                 "{D:Getting the power output voltage:\n}Power output voltages:\n" + kPowerCap +
                 "\tChannel 1:  12.00V\n"
                 "\tChannel 2:   0.00V\n"},
        // 12.6 mA goes out as 0.0126 A; the card keeps whole milliamperes.
        Case{"PowerCurrent", kSmall, "F2\n12.6\nf",
             "{D:Setting the power output current:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output current in mA: "
                 "{D:Power output of the channel 2 set: 13mA\n}"
                 "{D:Getting the power output current:\n}Power output currents:\n" + kPowerCap +
                 "\tChannel 1:     0mA\n"
                 "\tChannel 2:    13mA\n"},
        Case{"MinPowerVolt", kSmall, "G1\n1.5\ng",
             "{D:Setting the minimum power output voltage:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new minimum power output voltage in V: "
                 "{D:Minimum power output of the channel 1 set: 1.50V\n}"
                 "{D:Getting the minimum power output voltage:\n}Minimum power output voltages:\n" + kPowerCap +
                 "\tChannel 1:   1.50V\n"
                 "\tChannel 2:   0.00V\n"},
        // Letters do not convert: 0 V is sent.
        Case{"MaxPowerVoltLetters", kSmall, "H2\nabc\nh",
             "{D:Setting the maximum power output voltage:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new maximum power voltage in V: "
                 "{D:Maximum power output of the channel 2 set: 0.00V\n}"
                 "{D:Getting the maximum power output voltage:\n}Maximum power output voltages:\n" + kPowerCap +
                 "\tChannel 1:  30.00V\n"
                 "\tChannel 2:   0.00V\n"},
        Case{"MaxPowerCurrent", kSmall, "I1\n2500.4\ni",
             "{D:Setting the maximum power output current:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new maximum power current in mA: "
                 "{D:Maximum power output of the channel 1 set: 2500mA\n}"
                 "{D:Getting the maximum power output current:\n}Maximum power output currents:\n" + kPowerCap +
                 "\tChannel 1:  2500mA\n"
                 "\tChannel 2:  3000mA\n"},
    })),
    ModeCaseName());
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ValueConversions, CommandTranscript,
    testing::ValuesIn(InModes({
        // Letters for a current send 0 mA.
        Case{"CurrentLetters", "sim:power=1", "I1\nxyz\ni",
             "Enter the channel number (1..1): Enter the new maximum power current in mA: "
             "Maximum power output currents:\n"
             "\tChannel 1:     0mA\n",
             Normal},
        // Negative values right-aligned with their sign; hundredths rounded.
        Case{"NegativeAndRounded", "sim:analog=3", "A1\n-1.5\nA3\n9.876\na",
             "Enter the channel number (1..3): Enter the new analog output voltage in V: "
             "Enter the channel number (1..3): Enter the new analog output voltage in V: "
             "Analog output voltages:\n"
             "\tChannel 1:  -1.50V\n"
             "\tChannel 2:   0.00V\n"
             "\tChannel 3:   9.88V\n",
             Normal},
        // Beyond a double's range, or spelled out: infinity of that sign,
        // confirmed as converted; the driver limits it, the card ends at
        // its limit. NaN does not convert and sends 0.
        Case{"InfinityIsLimited", kSmall, "A1\n1e999\nA2\n-inf\naF2\nInfinity\nfA1\nnan\na",
             "{D:Setting the analog output voltage:\n}" + kAnalogCap +
                 "Enter the channel number (1..2): Enter the new analog output voltage in V: "
                 "{D:Analog output of the channel 1 set: infV\n}"
                 "{D:Setting the analog output voltage:\n}" + kAnalogCap +
                 "Enter the channel number (1..2): Enter the new analog output voltage in V: "
                 "{D:Analog output of the channel 2 set: -infV\n}"
                 "{D:Getting the analog output voltage:\n}Analog output voltages:\n" + kAnalogCap +
                 "\tChannel 1:  10.00V\n"
                 "\tChannel 2: -10.00V\n"
                 "{D:Setting the power output current:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output current in mA: "
                 "{D:Power output of the channel 2 set: infmA\n}"
                 "{D:Getting the power output current:\n}Power output currents:\n" + kPowerCap +
                 "\tChannel 1:     0mA\n"
                 "\tChannel 2:  3000mA\n"
                 "{D:Setting the analog output voltage:\n}" + kAnalogCap +
                 "Enter the channel number (1..2): Enter the new analog output voltage in V: "
                 "{D:Analog output of the channel 1 set: 0.00V\n}"
                 "{D:Getting the analog output voltage:\n}Analog output voltages:\n" + kAnalogCap +
                 "\tChannel 1:   0.00V\n"
                 "\tChannel 2: -10.00V\n"},
        Case{"CurrentWideField", "sim:power=1", "F1\n20\nf",
             "Enter the channel number (1..1): Enter the new power output current in mA: "
             "Power output currents:\n"
             "\tChannel 1:    20mA\n",
             Normal},
    })),
    ModeCaseName());
// clang-format on

// ------------------------------------------------------------ state setters

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    StateSetters, CommandTranscript,
    testing::ValuesIn(InModes({
        // Channels 1 and 3 on: the mask 05h, shown per channel.
        Case{"Digital", "sim:digital=8", "R1\n1\nR3\n1\nR2\n0\nr",
             "{D:Controlling the digital output:\n}" + kDigitalCap +
                 "Enter the channel number (1..8): "
                 "Enter the new digital output state (0: off = a-c, 1: on = b-c): "
                 "{D:Digital output set: Channel 1: on = b-c\n}"
                 "{D:Controlling the digital output:\n}" + kDigitalCap +
                 "Enter the channel number (1..8): "
                 "Enter the new digital output state (0: off = a-c, 1: on = b-c): "
                 "{D:Digital output set: Channel 3: on = b-c\n}"
                 "{D:Controlling the digital output:\n}" + kDigitalCap +
                 "Enter the channel number (1..8): "
                 "Enter the new digital output state (0: off = a-c, 1: on = b-c): "
                 "{D:Digital output set: Channel 2: off = a-c\n}"
                 "{D:Getting the digital outputs:\n}Digital outputs: \n" + kDigitalCap +
                 "\tChannel 1: on  = b-c\n"
                 "\tChannel 2: off = a-c\n"
                 "\tChannel 3: on  = b-c\n"
                 "\tChannel 4: off = a-c\n"
                 "\tChannel 5: off = a-c\n"
                 "\tChannel 6: off = a-c\n"
                 "\tChannel 7: off = a-c\n"
                 "\tChannel 8: off = a-c\n"},
        // On, then letters (off) on the same channel.
        Case{"Analog", kSmall, "S2\n1\nsS1\n1\nS2\nno\ns",
             "{D:Controlling the analog output state:\n}" + kAnalogCap +
                 "Enter the channel number (1..2): Enter the new analog output state (0: off, 1: on): "
                 "{D:Analog output set: Channel 2: on \n}"
                 "{D:Getting the analog output states:\n}Analog outputs: \n" + kAnalogCap +
                 "\tChannel 1: off\n"
                 "\tChannel 2: on \n"
                 "{D:Controlling the analog output state:\n}" + kAnalogCap +
                 "Enter the channel number (1..2): Enter the new analog output state (0: off, 1: on): "
                 "{D:Analog output set: Channel 1: on \n}"
                 "{D:Controlling the analog output state:\n}" + kAnalogCap +
                 "Enter the channel number (1..2): Enter the new analog output state (0: off, 1: on): "
                 "{D:Analog output set: Channel 2: off\n}"
                 "{D:Getting the analog output states:\n}Analog outputs: \n" + kAnalogCap +
                 "\tChannel 1: on \n"
                 "\tChannel 2: off\n"},
        // 2 and -1 are refused without a line end and nothing is sent.
        Case{"PowerRefused", kSmall, "T1\n2\nT1\n-1\nT2\n1\nt",
             "{D:Controlling the power output state:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output state (0: off, 1: on): "
                 "Wrong value specified!"
                 "{D:Controlling the power output state:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output state (0: off, 1: on): "
                 "Wrong value specified!"
                 "{D:Controlling the power output state:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output state (0: off, 1: on): "
                 "{D:Power output set: Channel 2: on \n}"
                 "{D:Getting the power output state:\n}Power outputs: \n" + kPowerCap +
                 "\tChannel 1: off\n"
                 "\tChannel 2: on \n"},
        // A state beyond 32 bits is refused: it is neither off nor a 1 in
        // disguise, and the output stays on.
        Case{"StateTooLarge", kSmall, "T1\n1\nT1\n4294967297\nt",
             "{D:Controlling the power output state:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output state (0: off, 1: on): "
                 "{D:Power output set: Channel 1: on \n}"
                 "{D:Controlling the power output state:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output state (0: off, 1: on): "
                 "Wrong value specified!"
                 "{D:Getting the power output state:\n}Power outputs: \n" + kPowerCap +
                 "\tChannel 1: on \n"
                 "\tChannel 2: off\n",
             Debug | Normal},
        // Letters at one prompt are dropped with their line: the next
        // command's prompts read fresh entries.
        Case{"LettersDoNotSpoilLaterEntries", kSmall, "T1\nxy 1\nT2\n1\nt",
             "{D:Controlling the power output state:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output state (0: off, 1: on): "
                 "{D:Power output set: Channel 1: off\n}"
                 "{D:Controlling the power output state:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output state (0: off, 1: on): "
                 "{D:Power output set: Channel 2: on \n}"
                 "{D:Getting the power output state:\n}Power outputs: \n" + kPowerCap +
                 "\tChannel 1: off\n"
                 "\tChannel 2: on \n",
             Debug | Normal},
    })),
    ModeCaseName());
// clang-format on

// ------------------------------------------------------------ channel prompts

const std::string kAnalogSet = "Enter the new analog output voltage in V: ";
const std::string kPrompt8 = "Enter the channel number (1..8): ";
const std::string kWrong = "Wrong value specified!\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ChannelPrompts, CommandTranscript,
    testing::ValuesIn(InModes({
        // 1 and the count are the first and last channel.
        Case{"FirstAndLast", "sim:analog=8", "A1\n1\nA8\n-2\na",
             kPrompt8 + kAnalogSet + kPrompt8 + kAnalogSet +
                 "Analog output voltages:\n"
                 "\tChannel 1:   1.00V\n"
                 "\tChannel 2:   0.00V\n"
                 "\tChannel 3:   0.00V\n"
                 "\tChannel 4:   0.00V\n"
                 "\tChannel 5:   0.00V\n"
                 "\tChannel 6:   0.00V\n"
                 "\tChannel 7:   0.00V\n"
                 "\tChannel 8:  -2.00V\n",
             Normal},
        // Out of range: no value prompt, nothing sent (the listing shows it).
        Case{"OutOfRange", "sim:analog=8", "A0\nA9\nA-1\nA4294967297\nA-2147483648\na",
             kPrompt8 + kWrong + kPrompt8 + kWrong + kPrompt8 + kWrong + kPrompt8 + kWrong + kPrompt8 + kWrong +
                 "Analog output voltages:\n"
                 "\tChannel 1:   0.00V\n"
                 "\tChannel 2:   0.00V\n"
                 "\tChannel 3:   0.00V\n"
                 "\tChannel 4:   0.00V\n"
                 "\tChannel 5:   0.00V\n"
                 "\tChannel 6:   0.00V\n"
                 "\tChannel 7:   0.00V\n"
                 "\tChannel 8:   0.00V\n",
             Normal},
        Case{"OutOfRangeDebug", kSmall, "E3\n",
             "{D:Setting the power output voltage:\n}" + kPowerCap + "Enter the channel number (1..2): " + kWrong,
             Debug},
        // Letters count as 0 and are refused.
        Case{"Letters", kSmall, "Rx\n",
             "Enter the channel number (1..3): " + kWrong, Normal},
        // The driver limits a reported 9 to 8; a reported 0 refuses every
        // channel and lists nothing.
        Case{"CountNine", "sim:analog=9,digital=9", "A9\nR9\n",
             kPrompt8 + kWrong + kPrompt8 + kWrong, Normal},
        Case{"CountZero", "sim:analog=0,power=0,digital=0", "A1\nA0\nT1\nR1\nasr",
             "Enter the channel number (1..0): " + kWrong + "Enter the channel number (1..0): " + kWrong +
                 "Enter the channel number (1..0): " + kWrong + "Enter the channel number (1..0): " + kWrong +
                 "Analog output voltages:\nAnalog outputs: \nDigital outputs: \n",
             Normal},
        // The end of the input ends the dialogue without sending anything.
        Case{"InputEndsAtPrompt", kSmall, "A", "Enter the channel number (1..2): ", Normal},
        Case{"InputEndsAtValue", kSmall, "A1\n", "Enter the channel number (1..2): " + kAnalogSet, Normal},
    })),
    ModeCaseName());
// clang-format on

// ------------------------------------------------------------ failing calls
// One error line per failed call, named after the driver function, then the
// flush; the command ends (a value listing goes on with the next channel).

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    OutputFailures, CommandTranscript,
    testing::ValuesIn(InModes({
        Case{"SetAnalogVolt", kSmall + ",fail=cmd:0x09", "A1\n1\n",
             "{D:Setting the analog output voltage:\n}" + kAnalogCap +
                 "Enter the channel number (1..2): " + kAnalogSet +
                 NoAcknowledge("TAVLO_SetAnalogVolt", "Send", "09") + "{F}"},
        Case{"SetMinAnalogVolt", kSmall + ",fail=cmd:0x12", "B2\n1\n",
             "Enter the channel number (1..2): Enter the new minimum analog output voltage in V: " +
                 NoAcknowledge("TAVLO_SetMinAnalogVolt", "Send", "12") + "{F}", Normal},
        Case{"SetMaxAnalogVolt", kSmall + ",fail=cmd:0x19", "C1\n1\n",
             "Enter the channel number (1..2): Enter the new maximum analog output voltage in V: " +
                 NoAcknowledge("TAVLO_SetMaxAnalogVolt", "Send", "19") + "{F}", Normal},
        Case{"SetAnalogState", kSmall + ",fail=cmd:0x21", "S1\n1\n",
             "Enter the channel number (1..2): Enter the new analog output state (0: off, 1: on): " +
                 NoAcknowledge("TAVLO_SetAnalogState", "Send", "21") + "{F}", Normal},
        Case{"SetPowerVolt", kSmall + ",fail=cmd:0x22", "E1\n1\n",
             "Enter the channel number (1..2): Enter the new power output voltage in V: " +
                 NoAcknowledge("TAVLO_SetPowerVolt", "Send", "22") + "{F}", Normal},
        Case{"SetPowerCurr", kSmall + ",fail=cmd:0x2F", "F2\n1\n",
             "{D:Setting the power output current:\n}" + kPowerCap +
                 "Enter the channel number (1..2): Enter the new power output current in mA: " +
                 NoAcknowledge("TAVLO_SetPowerCurr", "Send", "2F") + "{F}"},
        Case{"SetMinPowerVolt", kSmall + ",fail=cmd:0x26", "G1\n1\n",
             "Enter the channel number (1..2): Enter the new minimum power output voltage in V: " +
                 NoAcknowledge("TAVLO_SetMinPowerVolt", "Send", "26") + "{F}", Normal},
        Case{"SetMaxPowerVolt", kSmall + ",fail=cmd:0x2A", "H1\n1\n",
             "Enter the channel number (1..2): Enter the new maximum power voltage in V: " +
                 NoAcknowledge("TAVLO_SetMaxPowerVolt", "Send", "2A") + "{F}", Normal},
        Case{"SetMaxPowerCurr", kSmall + ",fail=cmd:0x32", "I1\n1\n",
             "Enter the channel number (1..2): Enter the new maximum power current in mA: " +
                 NoAcknowledge("TAVLO_SetMaxPowerCurr", "Send", "32") + "{F}", Normal},
        Case{"SetPowerState", kSmall + ",fail=cmd:0x36", "T1\n1\n",
             "Enter the channel number (1..2): Enter the new power output state (0: off, 1: on): " +
                 NoAcknowledge("TAVLO_SetPowerState", "Send", "36") + "{F}", Normal},
        Case{"SetDigitalState", kSmall + ",fail=cmd:0x37", "R1\n1\n",
             "Enter the channel number (1..3): Enter the new digital output state (0: off = a-c, 1: on = b-c): " +
                 NoAcknowledge("TAVLO_SetDigitalState", "Send", "37") + "{F}", Normal},
        // A listing whose every call fails: the heading, then one report and
        // one flush per channel.
        Case{"GetAnalogVoltEveryChannel", kSmall + ",fail=cmd:0x09,fail=cmd:0x0A", "a",
             "{D:Getting the analog output voltage:\n}Analog output voltages:\n" + kAnalogCap +
                 NoAcknowledge("TAVLO_GetAnalogVolt", "Receive", "09") + "{F}" +
                 NoAcknowledge("TAVLO_GetAnalogVolt", "Receive", "0A") + "{F}"},
        // One failing channel: the others are still listed.
        Case{"GetMinAnalogVolt", kSmall + ",fail=cmd:0x11", "b",
             "Minimum analog output voltages:\n" + NoAcknowledge("TAVLO_GetMinAnalogVolt", "Receive", "11") + "{F}" +
                 "\tChannel 2: -10.00V\n", Normal},
        Case{"GetMaxAnalogVolt", kSmall + ",fail=cmd:0x1A", "c",
             "Maximum analog output voltages:\n\tChannel 1:  10.00V\n" +
                 NoAcknowledge("TAVLO_GetMaxAnalogVolt", "Receive", "1A") + "{F}", Normal},
        Case{"GetPowerVolt", kSmall + ",fail=cmd:0x22", "e",
             "Power output voltages:\n" + NoAcknowledge("TAVLO_GetPowerVolt", "Receive", "22") + "{F}" +
                 "\tChannel 2:   0.00V\n", Normal},
        Case{"GetPowerCurr", kSmall + ",fail=cmd:0x2E", "f",
             "Power output currents:\n" + NoAcknowledge("TAVLO_GetPowerCurr", "Receive", "2E") + "{F}" +
                 "\tChannel 2:     0mA\n", Normal},
        Case{"GetMinPowerVolt", kSmall + ",fail=cmd:0x27", "g",
             "Minimum power output voltages:\n\tChannel 1:   0.00V\n" +
                 NoAcknowledge("TAVLO_GetMinPowerVolt", "Receive", "27") + "{F}", Normal},
        Case{"GetMaxPowerVolt", kSmall + ",fail=cmd:0x2A", "h",
             "Maximum power output voltages:\n" + NoAcknowledge("TAVLO_GetMaxPowerVolt", "Receive", "2A") + "{F}" +
                 "\tChannel 2:  30.00V\n", Normal},
        Case{"GetMaxPowerCurr", kSmall + ",fail=cmd:0x33", "i",
             "Maximum power output currents:\n\tChannel 1:  3000mA\n" +
                 NoAcknowledge("TAVLO_GetMaxPowerCurr", "Receive", "33") + "{F}", Normal},
        // A failing state getter: no heading at all.
        Case{"GetDigitalState", kSmall + ",fail=cmd:0x37", "r",
             "{D:Getting the digital outputs:\n}" + NoAcknowledge("TAVLO_GetDigitalState", "Receive", "37") + "{F}"},
        Case{"GetAnalogState", kSmall + ",fail=cmd:0x21", "s",
             NoAcknowledge("TAVLO_GetAnalogState", "Receive", "21") + "{F}", Normal},
        Case{"GetPowerState", kSmall + ",fail=cmd:0x36", "t",
             NoAcknowledge("TAVLO_GetPowerState", "Receive", "36") + "{F}", Normal},
        // A failing capability query: setters show no prompt; listings keep
        // their heading (state listings after their state getter).
        Case{"AnalogCapabilityAtPrompt", kSmall + ",fail=cmd:0x38", "A",
             "{D:Setting the analog output voltage:\n}" + kAnalogCap +
                 NoAcknowledge("TAVLO_GetAnalogCapability", "Receive", "38") + "{F}"},
        Case{"PowerCapabilityAtPrompt", kSmall + ",fail=cmd:0x39", "T",
             NoAcknowledge("TAVLO_GetPowerCapability", "Receive", "39") + "{F}", Normal},
        Case{"DigitalCapabilityAtPrompt", kSmall + ",fail=cmd:0x3A", "R",
             NoAcknowledge("TAVLO_GetDigitalCapability", "Receive", "3A") + "{F}", Normal},
        Case{"CapabilityInListings", kSmall + ",fail=cmd:0x38,fail=cmd:0x39,fail=cmd:0x3A", "ftr",
             "{D:Getting the power output current:\n}Power output currents:\n" + kPowerCap +
                 NoAcknowledge("TAVLO_GetPowerCapability", "Receive", "39") + "{F}" +
                 "{D:Getting the power output state:\n}Power outputs: \n" + kPowerCap +
                 NoAcknowledge("TAVLO_GetPowerCapability", "Receive", "39") + "{F}" +
                 "{D:Getting the digital outputs:\n}Digital outputs: \n" + kDigitalCap +
                 NoAcknowledge("TAVLO_GetDigitalCapability", "Receive", "3A") + "{F}"},
    })),
    ModeCaseName());
// clang-format on

// ------------------------------------------------------------ device information

const std::string kHardware =
    "{D:Getting the hardware properties of the analog channels:\n}"
    "Hardware properties of the analog channels:\n"
    "\tNumber of channels: 8\n"
    "\tMinimum output voltage: -10.00V\n"
    "\tMaximum output voltage:  10.00V\n"
    "{D:Getting the hardware properties of the power channels:\n}"
    "Hardware properties of the power channels:\n"
    "\tNumber of channels: 4\n"
    "\tMinimum output voltage:   0.00V\n"
    "\tMaximum output voltage:  30.00V\n"
    "\tMaximum output current:  3000mA\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Information, CommandTranscript,
    testing::ValuesIn(InModes({
        Case{"Identity", "", "dvpnDVPN",
             "{D:Getting firmware date:\n}Firmware date: 2026-11-20\n"
             "{D:Getting firmware version:\n}Firmware version: 1-05\n"
             "{D:Getting product identification:\n}"
             "Product identification: TAVLO laboratory output board, 8 analog, 4 power, 8 digital outputs\n"
             "{D:Getting product number:\n}Product number: 4711001\n"
             "{D:Getting firmware date:\n}Firmware date: 2026-11-20\n"
             "{D:Getting firmware version:\n}Firmware version: 1-05\n"
             "{D:Getting product identification:\n}"
             "Product identification: TAVLO laboratory output board, 8 analog, 4 power, 8 digital outputs\n"
             "{D:Getting product number:\n}Product number: 4711001\n"},
        Case{"Housekeeping", "", "kK",
             "{D:Getting housekeeping data:\n}5V: +5.012V,\t3V: +3.301V,\tTemperature: +25.00\xC2\xB0""C\n"
             "{D:Getting housekeeping data:\n}5V: +5.012V,\t3V: +3.301V,\tTemperature: +25.00\xC2\xB0""C\n"},
        Case{"Hardware", "", "z",
             kHardware +
                 "{D:Getting the hardware properties of the digital channels:\n}"
                 "Hardware properties of the digital channels:\n"
                 "\tNumber of channels: 8\n"},
        // Counts as the driver delivers them: 9 limited to 8, 5 power to 4.
        Case{"HardwareCounts", "sim:analog=9,power=5,digital=0", "Z",
             "Hardware properties of the analog channels:\n"
             "\tNumber of channels: 8\n"
             "\tMinimum output voltage: -10.00V\n"
             "\tMaximum output voltage:  10.00V\n"
             "Hardware properties of the power channels:\n"
             "\tNumber of channels: 4\n"
             "\tMinimum output voltage:   0.00V\n"
             "\tMaximum output voltage:  30.00V\n"
             "\tMaximum output current:  3000mA\n"
             "Hardware properties of the digital channels:\n"
             "\tNumber of channels: 0\n",
             Normal},
        Case{"NotAvailable5V", "sim:na=5v", "k",
             "5V: n/a,\t3V: +3.301V,\tTemperature: +25.00\xC2\xB0""C\n", Normal},
        Case{"NotAvailable3VAndTemp", "sim:na=3v,na=temp", "k",
             "{D:Getting housekeeping data:\n}5V: +5.012V,\t3V: n/a,\tTemperature: n/a\n"},
        Case{"VersionTwoDigitMinor", "sim:fwver=0x0A00", "v", "Firmware version: 10-00\n", Normal},
        Case{"LargestProductNumber", "sim:prodno=4294967295", "n", "Product number: 4294967295\n", Normal},
        // Escape sequences, other control characters, invalid UTF-8 and the
        // C1 control CSI from the device become '?'; valid UTF-8 stays.
        Case{"HostileIdentification", "sim:id=A%1B[2J%1B]0;x%07B%C3%A9C%FFD%C2%9B31mE%7FF%0DG", "p",
             "{D:Getting product identification:\n}Product identification: A?[2J?]0;x?B\xC3\xA9""C?D??31mE?F?G\n"},
        Case{"HostileDate", "sim:date=%1B[31m2026%E2%82", "d", "Firmware date: ?[31m2026??\n", Normal},
    })),
    ModeCaseName());
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    InformationFailures, CommandTranscript,
    testing::ValuesIn(InModes({
        Case{"FirmwareDate", "sim:fail=cmd:0x04", "d",
             "{D:Getting firmware date:\n}" + NoAcknowledge("TAVLO_FW_Date", "ReceiveString", "04") + "{F}"},
        Case{"FirmwareVersion", "sim:fail=cmd:0x03", "v",
             NoAcknowledge("TAVLO_FW_Ver", "Receive", "03") + "{F}", Normal},
        Case{"ProductId", "sim:fail=cmd:0x01", "p",
             NoAcknowledge("TAVLO_prod_ID", "ReceiveString", "01") + "{F}", Normal},
        Case{"ProductNumber", "sim:fail=cmd:0x02", "n",
             NoAcknowledge("TAVLO_prod_No", "Receive", "02") + "{F}", Normal},
        // Any failing reading suppresses the whole line.
        Case{"Housekeeping5V", "sim:fail=cmd:0x06", "k",
             NoAcknowledge("TAVLO_Get5V", "Receive", "06") + "{F}", Normal},
        Case{"Housekeeping3V", "sim:fail=cmd:0x07", "k",
             "{D:Getting housekeeping data:\n}" + NoAcknowledge("TAVLO_Get3V", "Receive", "07") + "{F}"},
        Case{"HousekeepingTemp", "sim:fail=cmd:0x08", "k",
             NoAcknowledge("TAVLO_GetTemp", "Receive", "08") + "{F}", Normal},
        // A failing group ends the command; groups before it stay printed.
        Case{"HardwareAnalog", "sim:fail=cmd:0x38", "z",
             NoAcknowledge("TAVLO_GetAnalogCapability", "Receive", "38") + "{F}", Normal},
        Case{"HardwarePower", "sim:fail=cmd:0x39", "z",
             kHardware.substr(0, kHardware.find("Hardware properties of the power")) +
                 NoAcknowledge("TAVLO_GetPowerCapability", "Receive", "39") + "{F}"},
        Case{"HardwareDigital", "sim:fail=cmd:0x3A", "z",
             kHardware + "{D:Getting the hardware properties of the digital channels:\n}" +
                 NoAcknowledge("TAVLO_GetDigitalCapability", "Receive", "3A") + "{F}"},
    })),
    ModeCaseName());
// clang-format on

// ------------------------------------------------------------ uptime
// A frozen card clock makes the uptime fixed. Without a terminal the monitor
// writes each drawing on a line of its own, the values at their columns.

const std::string kLabels = "Device uptime:                Diff. to PC/s:                Queries/s: ";

// One drawing of the uptime and the drift: a fresh line, the uptime from
// column 16, the drift from column 46.
std::string Drawn(const std::string &uptime) {
    std::string line(15, ' ');
    line += uptime;
    line.resize(45, ' ');
    return "\n" + line + "~0.00s";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Uptime, CommandTranscript,
    testing::ValuesIn(InModes({
        Case{"Single", "sim:freeze,uptime=90061.5", "uU\x1bu",
             "{D:Getting uptime:\n}Uptime: 25:01:01.50\n"
             "{D:Getting uptime:\n}{Q:Press 'Esc' to quit\n}" + kLabels + Drawn("25:01:01.50") +
                 "\n{D:Getting uptime:\n}Uptime: 25:01:01.50\n",
             AllModes, true},
        Case{"SingleSeconds", "sim:freeze,uptime=16.5", "u", "Uptime: 16.50s\n", Normal},
        Case{"SingleMinutes", "sim:freeze,uptime=754.25", "u", "Uptime: 12:34.25\n", Normal},
        Case{"SingleFails", "sim:fail=cmd:0x05", "u",
             "{D:Getting uptime:\n}" + NoAcknowledge("TAVLO_GetUptime", "Receive", "05") + "{F}"},
        // Other keys are swallowed (the 'v' would print the version); Esc
        // ends the run with one line end.
        Case{"MonitorSwallowsKeys", "sim:freeze,uptime=61", "Uvxz?\x1b",
             kLabels + Drawn("1:01.00") + "\n", Quiet, true},
        // A second run with the uptime unchanged since it was last drawn
        // leaves the fields blank.
        Case{"MonitorTwice", "sim:freeze,uptime=5", "U\x1bU\x1b",
             kLabels + Drawn("5.00s") + "\n" + kLabels + "\n", Quiet, true},
        // A card at uptime 0 has nothing to draw yet.
        Case{"MonitorAtZero", "sim:freeze", "U\x1b", kLabels + "\n", Quiet, true},
        // A failing query is reported where the cursor stands; the run still
        // looks for Esc.
        Case{"MonitorFails", "sim:fail=cmd:0x05", "U\x1b",
             "{D:Getting uptime:\n}{Q:Press 'Esc' to quit\n}" + kLabels +
                 NoAcknowledge("TAVLO_GetUptime", "Receive", "05") + "{F}\n"},
        // The end of the input ends the run like Esc.
        Case{"MonitorInputEnds", "sim:freeze,uptime=1", "U",
             kLabels + Drawn("1.00s") + "\n", Quiet, true},
    })),
    ModeCaseName());
// clang-format on

}  // namespace
