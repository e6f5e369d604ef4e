// The test side of the journaling handlers: what each handler saw, and the
// script of its answers.
#pragma once

#include "ipc_journal.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

struct journal_entry
{
	uint32_t id = 0;
	std::vector<uint8_t> args; // normalised
	std::vector<uint64_t> handles;
};

struct journal
{
	std::mutex lock;
	std::vector<journal_entry> entries;
	// Fills a reply (result included); by default result 1000 + id and a
	// byte pattern of the id after it.
	std::function<void(uint32_t id, uint8_t *reply, size_t size)> fill_reply;
	// How many events a handler with handle outputs hands out.
	uint32_t handles_to_send = 1;
	// The handles handed out so far (the service keeps its own).
	std::vector<HANDLE> sent;
	// Runs a split command's exchange.
	std::function<kvb_result(struct ipc_client_state *ics, uint32_t id)> split;

	void reset();
	journal_entry last();
};

extern journal g_journal;

// The default reply script.
void
journal_default_reply(uint32_t id, uint8_t *reply, size_t size);
