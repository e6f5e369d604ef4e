// The runtime stand-in's journal of the calls this process made, as the
// plug-in's tests read it.
#pragma once

#include "pq_standin_runtime.h"

#include <windows.h>

#include <string>

// The names of the runtime's slots called so far, comma-separated ("" when
// the stand-in is not loaded).
inline std::string
journal()
{
	auto get = reinterpret_cast<PFN_hvn_pq_standin_journal>(
	    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("KelvraPQ_runtime.dll"), "hvn_pq_standin_journal")));
	if (get == nullptr) {
		return "";
	}
	std::string text(8192, '\0');
	text.resize(get(&text[0], (uint32_t)text.size()));
	return text;
}

// How often one slot's name appears in the journal.
inline size_t
journal_count(const std::string &name)
{
	const std::string text = "," + journal() + ",";
	const std::string needle = "," + name + ",";
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
		n++;
	}
	return n;
}
