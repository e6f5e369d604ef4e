// Test support of the system-assembly tests: every log line of the process
// while alive, with its level and function name.
#pragma once

#include "u_logging.h"

#include <string>
#include <vector>

struct log_line
{
	enum u_logging_level level;
	std::string func;
	std::string text;
};

class log_lines
{
public:
	log_lines();
	~log_lines();
	log_lines(const log_lines &) = delete;
	log_lines &operator=(const log_lines &) = delete;

	std::vector<log_line> all() const;
	// How many lines have exactly this level, function and text.
	size_t count(enum u_logging_level level, const std::string &func, const std::string &text) const;
	// How many lines contain text.
	size_t count_containing(const std::string &text) const;
	void clear();
};
