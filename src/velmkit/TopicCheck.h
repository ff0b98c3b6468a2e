// Checks of the topics the transport sends to the broker, and their
// printable form for log lines. A broker closes the connection of a client
// that sends a topic breaking the MQTT rules (not UTF-8, a NUL, a wildcard
// in a PUBLISH, longer than 65,535 bytes), and most also refuse control
// characters and Unicode non-characters, which the protocol lets them do;
// the transport therefore sends none of them.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/Status.h"

namespace waryfox::velmkit {

// Longest topic an MQTT packet can carry, in bytes.
inline constexpr size_t kMaxTopicBytes = 65535;

// OK when a PUBLISH may carry `topic`: not empty, no "+" or "#", and the
// text rules below. The error says what is wrong, without the topic.
util::Status CheckPublishTopic(std::string_view topic);

// OK when a SUBSCRIBE or UNSUBSCRIBE may carry `filter`: not empty, "+"
// only as a whole level, "#" only as the whole last level, and the text
// rules: valid UTF-8, no control character (U+0000-U+001F, U+007F-U+009F),
// no Unicode non-character, at most kMaxTopicBytes.
util::Status CheckTopicFilter(std::string_view filter);

// `topic` for a log line, in double quotes: '"' and '\' escaped, control
// characters and non-characters as \u escapes, bytes that are not UTF-8 as
// \x escapes; past 200 bytes cut, with the full length said.
std::string PrintableTopic(std::string_view topic);

}  // namespace waryfox::velmkit
