// Durations as typed, and the record's columns and rows that `tavlo log` and the server's history write.
#include "tavlo_common/duration.h"
#include "tavlo_common/error.h"
#include "tavlo_common/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tc = tavlo::common;
using namespace std::chrono;

namespace {

// A number without a unit means seconds. Each duration_text must read back as the same duration.
TEST(Duration, ReadsEachUnit) {
    const struct {
        const char *text;
        microseconds want;
    } cases[] = {
        {"100ms", milliseconds(100)}, {"2h", hours(2)},  {"1.5s", milliseconds(1500)}, {"5", seconds(5)},
        {"10min", minutes(10)},       {"1d", hours(24)}, {"250us", microseconds(250)}, {"0.5ms", microseconds(500)},
        {"366d", hours(24 * 366)},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tc::parse_duration(c.text, "--interval"), c.want);
        EXPECT_EQ(tc::parse_duration(tc::duration_text(c.want), "--interval"), c.want);  // its text reads back
    }
    EXPECT_EQ(tc::duration_text(milliseconds(100)), "100ms");
    EXPECT_EQ(tc::duration_text(hours(2)), "2h");
    // 1500 ms is written in milliseconds rather than as 1.5s, while 1000001 µs, not a whole number
    // of milliseconds, is written in seconds with six decimals.
    EXPECT_EQ(tc::duration_text(milliseconds(1500)), "1500ms");
    EXPECT_EQ(tc::duration_text(microseconds(1000001)), "1.000001s");
}

// Only the start of each message is compared, so a message may go on beyond the listed text.
TEST(Duration, RefusesWithTheReason) {
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"",
         "bad --duration \"\": expected a number with a unit us, ms, s, min, h or d (none: seconds), such as "
         "100ms or 2h"},
        {"fast", "bad --duration \"fast\": expected a number with a unit"},
        {"10m", "bad --duration \"10m\": \"m\" could be minutes or milliseconds: write min or ms"},
        {"0s", "bad --duration \"0s\": must be more than zero"},
        {"-1s", "bad --duration \"-1s\": expected a number"},
        {"0.1us", "bad --duration \"0.1us\": finer than a microsecond"},
        {"1.0000005s", "bad --duration \"1.0000005s\": finer than a microsecond"},
        {"367d", "bad --duration \"367d\": longer than 366 days"},
        {"1e400", "bad --duration \"1e400\": expected a number"},
        {"nan", "bad --duration \"nan\": expected a number"},
        {"1..2s", "bad --duration \"1..2s\": expected a number"},
        {"5 s", "bad --duration \"5 s\": expected a number"},
        {"1s\x1b", "bad --duration \"1s\\x1B\": expected a number"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        try {
            tc::parse_duration(c.text, "--duration");
            ADD_FAILURE() << "taken";
        } catch (const tc::Error &e) {
            EXPECT_EQ(e.fault(), tc::Fault::Syntax);
            // Comparing the prefix lets the first case state the full help text while the others
            // give only the reason.
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message);
        }
    }
}

// A board with only the channel counts set, as the column functions use them.
tc::Capabilities caps(unsigned analog, unsigned power, unsigned digital) {
    tc::Capabilities c;
    c.analog.count = analog;
    c.power.count = power;
    c.digital.count = digital;
    return c;
}

// Joins each column as name[unit], comma-separated, so one string shows a whole column list.
std::string names(const std::vector<tc::RecordColumn> &columns) {
    std::string out;
    for (const auto &c : columns) out += (out.empty() ? "" : ",") + c.name + "[" + c.unit + "]";
    return out;
}

// Columns come in a fixed order: time, then analog, power, digital and board, whatever the order
// typed. Each analog channel has 4 columns, each power channel 6, each digital channel 1, and the
// board 4.
TEST(Record, ColumnsAreTheSettingWordsOfEachChannel) {
    auto all = tc::parse_record_parts("board,digital,power,analog");  // in the columns' order whatever the order typed
    EXPECT_EQ(names(tc::record_columns(all, caps(1, 1, 2))),
              "time_utc[UTC],t_s[s],analog1.volt[V],analog1.min[V],analog1.max[V],analog1.on[0/1],"
              "power1.volt[V],power1.curr[A],power1.min[V],power1.max[V],power1.currmax[A],power1.on[0/1],"
              "digital1.on[0/1],digital2.on[0/1],board.5v[V],board.3v[V],board.temp[degC],board.uptime[s]");
    // Two digital channels from the board's count of 2 give two columns.
    EXPECT_EQ(names(tc::record_columns(tc::parse_record_parts("digital"), caps(8, 4, 2))),
              "time_utc[UTC],t_s[s],digital1.on[0/1],digital2.on[0/1]");
}

// A trailing comma gives an empty part, which is refused like an unknown one. Giving a part twice
// is refused too.
TEST(Record, PartsRefusedByName) {
    for (auto [text, message] : {std::pair{"analog,heater",
                                           "bad --what \"analog,heater\": \"heater\" is none of analog, "
                                           "power, digital, board"},
                                 std::pair{"", "bad --what \"\": \"\" is none of analog, power, digital, board"},
                                 std::pair{"power,power", "bad --what \"power,power\": power given twice"},
                                 std::pair{"analog,", "bad --what \"analog,\": \"\" is none of"}}) {
        SCOPED_TRACE(text);
        try {
            tc::parse_record_parts(text);
            ADD_FAILURE() << "taken";
        } catch (const tc::Error &e) {
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(message).size()), message);
        }
    }
}

// With counts 2, 0 and 1, the row has time, t_s, eight analog cells, one digital cell and four
// board cells. Analog 2 was not read, so its four cells are empty, and so is board.3v. t_s has
// three decimals, settings have two, "on" is 0 or 1, and uptime is kept in full.
TEST(Record, RowsInTheBoardsStepsWithEmptyCellsForWhatLacks) {
    auto parts = tc::parse_record_parts("analog,digital,board");
    tc::Capabilities c = caps(2, 0, 1);
    auto columns = tc::record_columns(parts, c);
    tc::RecordReading r;
    r.channels = {{tc::Kind::Analog, 1, {2.5, -10, 10, 1}}, {tc::Kind::Digital, 1, {0}}};  // analog 2 not read
    r.housekeeping = tc::Housekeeping{5.02, std::nullopt, 31.25};
    r.uptime_s = 63.7109375;
    auto values = tc::record_values(parts, c, r);
    system_clock::time_point t{milliseconds(1765616523125)};
    EXPECT_EQ(tc::csv_row(t, 0.1, values, columns),
              "2025-12-13T09:02:03.125Z,0.100,2.50,-10.00,10.00,1,,,,,0,5.02,,31.25,63.7109375\n");
    EXPECT_EQ(tc::csv_header(columns).substr(0, 35), "time_utc,t_s,analog1.volt,analog1.m");
    EXPECT_EQ(tc::csv_units(columns).substr(0, 24), "# units: UTC,s,V,V,V,0/1");
    // JSON writes "on" as a boolean and a missing value as null.
    auto j = tc::json_row(t, 0.1, values, columns);
    EXPECT_EQ(j["analog1.on"], true);
    EXPECT_EQ(j["digital1.on"], false);
    EXPECT_TRUE(j["analog2.volt"].is_null());
    EXPECT_TRUE(j["board.3v"].is_null());
    EXPECT_EQ(j["board.5v"], 5.02);
    EXPECT_EQ(j["time_utc"], "2025-12-13T09:02:03.125Z");
}

// The header order is the title, board identity, port, slot, facts, then each setting with its
// channel name quoted. Firmware 0x0105 is written as "1.05".
TEST(Record, HeaderNamesTheBoardAndTheSettingsAtTheStart) {
    tc::RecordHeader h;
    h.title = "tavlo log";
    h.slot = 5;
    h.identity = tc::Identity{"TAVLO", 4711, 0x0105, "2024-01-01"};
    h.port = "shared simulated bus \"default\"";
    h.facts = {{"interval", "100ms"}};
    h.settings = {{tc::Kind::Analog, 3, {1.2, -10, 10, 1}}};
    // Names are keyed by kind and channel, matching the setting for analog 3.
    h.names[{tc::Kind::Analog, 3}] = "heater bias";
    EXPECT_EQ(tc::header_lines(h),
              "# tavlo log\n"
              "# board: TAVLO, product number 4711, firmware 1.05 of 2024-01-01\n"
              "# port: shared simulated bus \"default\"\n"
              "# slot: 5\n"
              "# interval: 100ms\n"
              "# analog3 \"heater bias\": volt=1.20 min=-10.00 max=10.00 on=on\n");
}

}  // namespace
