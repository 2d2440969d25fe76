// The /metrics exposition for a known board state, compared with the exact text.
#include "metrics.h"

#include <gtest/gtest.h>

using tavlo::common::ChannelReading;
using tavlo::common::Kind;

namespace {

// Builds a state in which every gauge has a value except the 3 V supply, so the expected text
// shows both present and missing readings.
tavlo::web::BoardState answering_board() {
    tavlo::web::BoardState s;
    s.up = true;
    // The product id holds a quote and a backslash so that the expected label shows each escaped
    // with a backslash: Board "A\1" becomes Board \"A\\1\".
    s.identity = tavlo::common::Identity{"Board \"A\\1\"", 4711001, 0x0105, "2026-11-20"};
    tavlo::web::Sample sample;
    // t does not appear anywhere in the expected exposition.
    sample.t = 1.8e9;
    sample.uptime_s = 63.5;
    // Exported as a ratio, not in ppm: 12.5 / 1e6 gives the expected 1.25e-05.
    sample.drift_ppm = 12.5;
    sample.housekeeping.supply_5v = 5.012;
    sample.housekeeping.temperature_c = -3.25;  // the 3 V reading is missing: no sample for it
    s.sample = sample;
    // Traced through the expected text: analog {1.5, -10, 10, 1} gives setpoint 1.5, min -10, max
    // 10, on 1; power {12, 0.25, 0, 30, 3, 0} gives volt 12, current 0.25, min 0, max 30, current
    // max 3, on 0; digital {1} gives only on 1. Only power channels get current lines.
    s.channels = {ChannelReading{Kind::Analog, 1, {1.5, -10, 10, 1}},
                  ChannelReading{Kind::Power, 2, {12, 0.25, 0, 30, 3, 0}}, ChannelReading{Kind::Digital, 3, {1}}};
    return s;
}

}  // namespace

// The counters come from real exchanges on the board: two reads of read_channels and one write of
// apply_settings that throws, which the metrics list by function name in alphabetical order.
TEST(Metrics, AnsweringBoard) {
    tavlo::server::BoardAccess board(5);
    board.read("read_channels", [] { return 0; });
    board.read("read_channels", [] { return 0; });
    EXPECT_THROW(board.write("apply_settings", []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    // The last argument's three numbers show up as viewers 2, dropped 1 and refused 0.
    std::string text = tavlo::web::metrics_text(5, answering_board(), board, nullptr, {2, 1, 0});
    // Compared byte for byte, so any change to a HELP text, family order or number format must be
    // mirrored here. Whole numbers print without a decimal point (12, -10), and a failure count of
    // 0 is still listed.
    EXPECT_EQ(text,
              "# HELP tavlo_board_up 1 while the board answers, 0 when its last read failed.\n"
              "# TYPE tavlo_board_up gauge\n"
              "tavlo_board_up 1\n"
              "# HELP tavlo_board_slot SLX slot of the board this server reads.\n"
              "# TYPE tavlo_board_slot gauge\n"
              "tavlo_board_slot 5\n"
              "# HELP tavlo_board_info Identity of the board in the labels; the value is always 1.\n"
              "# TYPE tavlo_board_info gauge\n"
              "tavlo_board_info{product_id=\"Board \\\"A\\\\1\\\"\",product_number=\"4711001\","
              "firmware_version=\"1.05\",firmware_date=\"2026-11-20\"} 1\n"
              "# HELP tavlo_board_uptime_seconds Time since the board started, as the board counts it.\n"
              "# TYPE tavlo_board_uptime_seconds gauge\n"
              "tavlo_board_uptime_seconds 63.5\n"
              "# HELP tavlo_board_clock_drift_ratio Drift of the board's clock against this computer's since the "
              "server began to watch it (positive: the board runs fast); times 1e6 gives ppm.\n"
              "# TYPE tavlo_board_clock_drift_ratio gauge\n"
              "tavlo_board_clock_drift_ratio 1.25e-05\n"
              "# HELP tavlo_board_temperature_celsius Temperature of the board.\n"
              "# TYPE tavlo_board_temperature_celsius gauge\n"
              "tavlo_board_temperature_celsius -3.25\n"
              "# HELP tavlo_board_supply_volts Supply voltages measured on the board.\n"
              "# TYPE tavlo_board_supply_volts gauge\n"
              "tavlo_board_supply_volts{supply=\"5v\"} 5.012\n"
              "# HELP tavlo_output_voltage_setpoint_volts Voltage setpoint of an analog or power output, as read "
              "back.\n"
              "# TYPE tavlo_output_voltage_setpoint_volts gauge\n"
              "tavlo_output_voltage_setpoint_volts{kind=\"analog\",channel=\"1\"} 1.5\n"
              "tavlo_output_voltage_setpoint_volts{kind=\"power\",channel=\"2\"} 12\n"
              "# HELP tavlo_output_voltage_min_volts Lowest voltage setpoint the output's own limit allows.\n"
              "# TYPE tavlo_output_voltage_min_volts gauge\n"
              "tavlo_output_voltage_min_volts{kind=\"analog\",channel=\"1\"} -10\n"
              "tavlo_output_voltage_min_volts{kind=\"power\",channel=\"2\"} 0\n"
              "# HELP tavlo_output_voltage_max_volts Highest voltage setpoint the output's own limit allows.\n"
              "# TYPE tavlo_output_voltage_max_volts gauge\n"
              "tavlo_output_voltage_max_volts{kind=\"analog\",channel=\"1\"} 10\n"
              "tavlo_output_voltage_max_volts{kind=\"power\",channel=\"2\"} 30\n"
              "# HELP tavlo_output_current_setpoint_amperes Current setpoint of a power output, as read back.\n"
              "# TYPE tavlo_output_current_setpoint_amperes gauge\n"
              "tavlo_output_current_setpoint_amperes{kind=\"power\",channel=\"2\"} 0.25\n"
              "# HELP tavlo_output_current_max_amperes Highest current setpoint the power output's own limit "
              "allows.\n"
              "# TYPE tavlo_output_current_max_amperes gauge\n"
              "tavlo_output_current_max_amperes{kind=\"power\",channel=\"2\"} 3\n"
              "# HELP tavlo_output_on 1 while the output is on (digital outputs: contact b-c closed), 0 while off.\n"
              "# TYPE tavlo_output_on gauge\n"
              "tavlo_output_on{kind=\"analog\",channel=\"1\"} 1\n"
              "tavlo_output_on{kind=\"power\",channel=\"2\"} 0\n"
              "tavlo_output_on{kind=\"digital\",channel=\"3\"} 1\n"
              "# HELP tavlo_board_exchanges_total Board operations of this server (SCPI clients, web page, "
              "metrics), by function.\n"
              "# TYPE tavlo_board_exchanges_total counter\n"
              "tavlo_board_exchanges_total{function=\"apply_settings\"} 1\n"
              "tavlo_board_exchanges_total{function=\"read_channels\"} 2\n"
              "# HELP tavlo_board_exchange_failures_total Board operations that failed, by function.\n"
              "# TYPE tavlo_board_exchange_failures_total counter\n"
              "tavlo_board_exchange_failures_total{function=\"apply_settings\"} 1\n"
              "tavlo_board_exchange_failures_total{function=\"read_channels\"} 0\n"
              "# HELP tavlo_http_viewers Web page viewers connected now.\n"
              "# TYPE tavlo_http_viewers gauge\n"
              "tavlo_http_viewers 2\n"
              "# HELP tavlo_http_viewers_dropped_total Viewers dropped because they stopped reading.\n"
              "# TYPE tavlo_http_viewers_dropped_total counter\n"
              "tavlo_http_viewers_dropped_total 1\n"
              "# HELP tavlo_http_viewers_refused_total Viewers refused because too many were connected.\n"
              "# TYPE tavlo_http_viewers_refused_total counter\n"
              "tavlo_http_viewers_refused_total 0\n");
}

// A board that stopped answering shows as down with none of its stale values, so alerts fire on up, not on
// numbers that froze.
TEST(Metrics, BoardDownShowsNoStaleValues) {
    // The board object has no exchanges, so the counter families have no per-function samples
    // here.
    tavlo::server::BoardAccess board(9);
    tavlo::web::BoardState s = answering_board();
    s.up = false;
    // Empty viewer counts, since this test looks only at which families survive.
    std::string text = tavlo::web::metrics_text(9, s, board, nullptr, {});
    // The search text includes both newlines so that only a whole line matches, not a longer value
    // such as slot 90 or a longer metric name.
    EXPECT_NE(text.find("\ntavlo_board_up 0\n"), std::string::npos);
    EXPECT_NE(text.find("\ntavlo_board_slot 9\n"), std::string::npos);
    // Each family is checked on its own, and the streamed name says which one leaked into the text
    // of a board that is down.
    for (const char *gone : {"tavlo_board_info", "tavlo_board_temperature_celsius", "tavlo_output_on",
                             "tavlo_board_uptime_seconds", "tavlo_board_clock_drift_ratio"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}
