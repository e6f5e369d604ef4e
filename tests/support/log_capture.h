// Captures the log lines of a test through the process-wide log sink: every
// message while the capture is alive, with its level and function, still
// written to the log file.
#pragma once

#include "u_logging.h"

#include <string>
#include <vector>

struct log_line
{
	enum u_logging_level level;
	std::string func;
	std::string text; // the whole message, however long
	int line = 0;     // the source line that logged it
};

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

	// Every message so far with its level and function.
	std::vector<log_line>
	all() const;

	// How many messages equal text exactly.
	size_t
	count(const std::string &text) const;

	// How many messages have exactly this level, function and text.
	size_t
	count(enum u_logging_level level, const std::string &func, const std::string &text) const;

	// How many messages contain text.
	size_t
	count_containing(const std::string &text) const;

	// Forgets the messages so far.
	void
	clear();
};
