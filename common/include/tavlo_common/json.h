// JSON documents of the board's state, shared by the command-line tool's
// --json output and the web page's API. Numbers in SI units, null for a
// reading the board lacks.
#pragma once

#include "tavlo_common/board.h"
#include "tavlo_common/names.h"
#include "tavlo_common/port.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace tavlo::common {

// {"channel":1,"volt":0.0,"min":-10.0,"max":10.0,"on":false}; with "name":"heater bias" after the channel
// when names gives the channel one.
nlohmann::ordered_json channel_json(const ChannelReading &reading, const ChannelNames *names = nullptr);

// {"slot":5,"analog":[...],"power":[...],"digital":[...]}: a key for every
// kind that has readings in the list (in the order analog, power,
// digital), even when its list is empty; kinds lists the kinds asked for.
nlohmann::ordered_json get_document(uint8_t slot, const std::vector<Kind> &kinds,
                                    const std::vector<ChannelReading> &readings, const ChannelNames *names = nullptr);

nlohmann::ordered_json identity_json(const Identity &id);
nlohmann::ordered_json capabilities_json(const Capabilities &caps);
nlohmann::ordered_json housekeeping_json(const Housekeeping &hk);

// {"kind":"simulated-shared","name":"default","created":"2026-12-12T20:16:05Z"}: name null for a private bus,
// created null but for a shared bus.
nlohmann::ordered_json port_json(const PortInfo &port);

// {"slot":5,"identity":{...},"capabilities":{...},"housekeeping":{...},"uptime_s":63.71,"port":{...}}, the port
// the adapter has open
nlohmann::ordered_json info_document(uint8_t slot, const Identity &id, const Capabilities &caps, const Housekeeping &hk,
                                     double uptime_s);

// {"error":{"function":"...","status":3,"message":"...","io_message":"..."}}
// for a failed call, {"error":{"message":"..."}} for any other error. When several calls failed (turning every
// output off tries them all), "calls" lists every one, the first as well.
nlohmann::ordered_json error_document(const Error &error);

// The document as compact JSON text. Texts that are not UTF-8 (a board's identity, a client's bytes echoed
// in a message) have each bad byte replaced by U+FFFD rather than failing the whole answer.
std::string json_text(const nlohmann::ordered_json &doc);

}  // namespace tavlo::common
