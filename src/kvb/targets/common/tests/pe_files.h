// Test support: small x64 image files written from a description, for the
// import walker and the unwind check. Not loadable, only readable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pe_spec
{
	std::vector<std::string> imports;
	std::vector<std::string> delay_imports;
	// First byte of the unwind information of each exception-table entry.
	std::vector<uint8_t> unwind_heads;
	uint16_t machine = 0x8664;
};

// Writes the image to path (UTF-8); false when it cannot be written.
bool
write_pe_file(const std::string &path, const pe_spec &spec);
