// Reading and writing the sequence file.
#include "tavlo_common/sequence_file.h"

#include "tavlo_common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace tavlo::common {
namespace {

// Only spaces and tabs go at the front, while the back also drops '\r', so CRLF lines read the
// same as LF lines.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Splits on every comma, with no quoting; "a,,b" gives three cells with an empty middle one, and
// an empty line gives one empty cell.
std::vector<std::string_view> cells(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t comma = line.find(',');
        out.push_back(trim(line.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        line.remove_prefix(comma + 1);
    }
}

double parse_seconds(std::string_view text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a finite number that is not negative: "0.5" passes, while "0.5s",
    // "-1" and "inf" are refused.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0)
        throw Error(Fault::Syntax, "bad dwell \"" + std::string(text) + "\": expected seconds, e.g. 0.5");
    return v;
}

// "# count=5", "# end=restore" into the sequence; other comments are the file's own.
void directive(std::string_view line, Sequence &seq) {
    // A comment without '=' is ignored, and so is any name other than count and end.
    std::string_view body = trim(line.substr(1));
    size_t eq = body.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view name = trim(body.substr(0, eq)), value = trim(body.substr(eq + 1));
    if (name == "count") {
        // "inf" in any case clears the count, which means repeat until aborted; a later count line
        // overrides an earlier one.
        if (equals_nocase(value, "inf")) {
            seq.count.reset();
            return;
        }
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // 0 and partly numeric text such as "5x" are refused.
        if (ec != std::errc() || end != value.data() + value.size() || n == 0)
            throw Error(Fault::Syntax, "bad count \"" + std::string(value) + "\": expected a number from 1, or inf");
        seq.count = n;
    } else if (name == "end") {
        if (value == "last")
            seq.end = SequenceEnd::Last;
        else if (value == "restore")
            seq.end = SequenceEnd::Restore;
        else
            throw Error(Fault::Syntax, "bad end \"" + std::string(value) + "\": expected last or restore");
    }
}

std::string value_text(const Setting &s) {
    // A state value is written as 1 or 0; any other value is rounded to its unit's step and
    // formatted by number.
    if (s.quantity->unit == Unit::State) return s.value != 0 ? "1" : "0";
    return number(round_to_step(s.value, s.quantity->unit));
}

}  // namespace

Sequence parse_sequence_file(std::string_view text) {
    Sequence seq;
    std::vector<SettingName> columns;
    bool header = false;
    size_t number_of_line = 0;
    // Lines end at each '\n', and the last line need not have one.
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view line = trim(text.substr(0, lf));
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        ++number_of_line;
        try {
            // Blank lines are skipped anywhere but still count toward the line numbers in errors.
            if (line.empty()) continue;
            if (line.front() == '#') {
                // Once the header is read, a '#' line is an error instead of a plain comment.
                if (header) throw Error(Fault::Syntax, "\"# count=\" and \"# end=\" lines go before the header");
                directive(line, seq);
                continue;
            }
            std::vector<std::string_view> row = cells(line);
            if (!header) {
                // The first line that is not blank and not a comment is the header; a channel
                // setting named twice in it is refused.
                if (row[0] != "dwell_s") throw Error(Fault::Syntax, "the header's first column must be dwell_s");
                for (size_t i = 1; i < row.size(); ++i) {
                    SettingName name = parse_setting_name(row[i]);
                    for (const SettingName &c : columns)
                        if (c.kind == name.kind && c.channel == name.channel && c.quantity == name.quantity)
                            throw Error(Fault::Syntax, "column " + std::string(row[i]) + " is given twice");
                    columns.push_back(name);
                }
                header = true;
                continue;
            }
            // Empty cells still count, so "0.5,," fits a header with two setting columns.
            if (row.size() != columns.size() + 1)
                throw Error(Fault::Syntax, std::to_string(row.size()) + " cells where the header has " +
                                               std::to_string(columns.size() + 1));
            SequenceStep step;
            step.dwell_s = parse_seconds(row[0]);
            for (size_t i = 0; i < columns.size(); ++i) {
                std::string_view cell = row[i + 1];
                if (cell.empty()) continue;  // left as it is
                const Quantity &q = *columns[i].quantity;
                // A state cell goes through parse_state and is stored as 1 or 0; any other cell is
                // parsed in its column's unit.
                double v = q.unit == Unit::State ? (parse_state(cell) ? 1.0 : 0.0) : parse_value(cell, q.unit);
                step.settings.push_back({columns[i].kind, columns[i].channel, {&q, v}});
            }
            seq.steps.push_back(std::move(step));
        } catch (const Error &e) {
            // Every error from a line, including those from parse_setting_name, becomes a Syntax
            // error that starts with the line number.
            throw Error(Fault::Syntax, "line " + std::to_string(number_of_line) + ": " + e.what());
        }
    }
    // A file with only comments and blank lines fails here; a header with no rows after it fails
    // on the next check.
    if (!header) throw Error(Fault::Syntax, "no header row (dwell_s,<kind><channel>.<setting>,...)");
    if (seq.steps.empty()) throw Error(Fault::Syntax, "no steps after the header");
    return seq;
}

std::string sequence_file_text(const Sequence &seq) {
    // Directives come first because the parser refuses them after the header; no count is written
    // as "inf", which reads back as repeat until aborted.
    std::string out = "# count=" + (seq.count ? std::to_string(*seq.count) : std::string("inf")) + "\n";
    out += std::string("# end=") + (seq.end == SequenceEnd::Last ? "last" : "restore") + "\n";
    struct Column {
        Kind kind;
        unsigned channel;
        const Quantity *quantity;
    };
    std::vector<Column> columns;
    // The columns are every distinct channel setting that any step uses, in first-use order.
    for (const SequenceStep &step : seq.steps)
        for (const StepSetting &s : step.settings)
            if (std::none_of(columns.begin(), columns.end(), [&](const Column &c) {
                    return c.kind == s.kind && c.channel == s.channel && c.quantity == s.setting.quantity;
                }))
                columns.push_back({s.kind, s.channel, s.setting.quantity});
    out += "dwell_s";
    for (const Column &c : columns) out += "," + setting_name(c.kind, c.channel, *c.quantity);
    out += "\n";
    for (const SequenceStep &step : seq.steps) {
        out += number(step.dwell_s);
        for (const Column &c : columns) {
            out += ",";
            // A step without this setting leaves its cell empty, which the parser reads back as
            // left as it is.
            for (const StepSetting &s : step.settings)
                if (s.kind == c.kind && s.channel == c.channel && s.setting.quantity == c.quantity)
                    out += value_text(s.setting);
        }
        out += "\n";
    }
    return out;
}

}  // namespace tavlo::common
