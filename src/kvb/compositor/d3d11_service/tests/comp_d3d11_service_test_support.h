// What the service compositor's tests share: a session event sink that
// records every event, and the count of a text in a log.
#pragma once

#include "kvb_session.h"

#include <string>
#include <vector>

namespace hvn_test {

struct recording_sink
{
	kvb_session_event_sink base;
	std::vector<kvb_session_event> events;
	recording_sink()
	{
		base.push_event = [](kvb_session_event_sink *s, const kvb_session_event *e) -> kvb_result {
			reinterpret_cast<recording_sink *>(s)->events.push_back(*e);
			return KVB_SUCCESS;
		};
	}
};

// How often needle stands in text.
inline size_t
count_of(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
		n++;
	}
	return n;
}

} // namespace hvn_test
