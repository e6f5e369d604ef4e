// Captures the log lines of a test through the process-wide log sink.
#pragma once

#include <string>
#include <vector>

class log_capture
{
public:
	log_capture();
	~log_capture();

	log_capture(const log_capture &) = delete;
	log_capture &
	operator=(const log_capture &) = delete;

	// Every message so far, formatted.
	std::vector<std::string>
	lines() const;

	// How many messages equal text exactly.
	size_t
	count(const std::string &text) const;

	// How many messages contain text.
	size_t
	count_containing(const std::string &text) const;
};
