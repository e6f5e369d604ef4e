/*
 * Implements the journal behind the generated handlers, shared through the global g_journal and
 * guarded by its lock. A plain command's handler copies its request, normalises the copy and
 * appends it to entries, together with the values of the handles it received. It then fills the
 * reply through fill_reply, or the default pattern, and may hand out new events that are
 * remembered in sent. A split command's handler journals its request unnormalised and runs the
 * scripted split exchange with the lock released. Tests call reset before a run and read last or
 * entries afterwards.
 */
#include "ipc_journal_fake.h"

#include <cstring>

journal g_journal;

void
journal_default_reply(uint32_t id, uint8_t *reply, size_t size)
{
	// The result sits in the first four bytes and the rest is a pattern of the id; for example, id
	// 3 gives result 1003 and then the bytes 25, 26 and so on (3*7+4 onward), each cut to eight
	// bits.
	const int32_t result = 1000 + (int32_t)id;
	std::memcpy(reply, &result, sizeof(result));
	for (size_t i = sizeof(result); i < size; i++) {
		reply[i] = (uint8_t)(id * 7 + i);
	}
}

void
journal::reset()
{
	// Restores the default script and closes every event handed out, so one test's entries and
	// handles do not reach the next.
	std::lock_guard<std::mutex> g(lock);
	entries.clear();
	fill_reply = journal_default_reply;
	handles_to_send = 1;
	for (HANDLE h : sent) {
		CloseHandle(h);
	}
	sent.clear();
	split = nullptr;
}

journal_entry
journal::last()
{
	std::lock_guard<std::mutex> g(lock);
	// Returns a copy, so the caller can read it after the lock is released; an empty journal gives
	// id 0 and empty vectors.
	return entries.empty() ? journal_entry{} : entries.back();
}

kvb_result
ipc_journal_handle(struct ipc_client_state *ics,
                   const void *args,
                   size_t args_size,
                   const HANDLE *handles,
                   uint32_t handle_count,
                   void *reply,
                   size_t reply_size,
                   HANDLE *out_handles,
                   uint32_t max_handles,
                   uint32_t *out_handle_count)
{
	(void)ics;
	// The whole handler runs under the lock, so journaling, filling the reply and handing out
	// events stay together when several client threads call in.
	std::lock_guard<std::mutex> g(g_journal.lock);
	journal_entry e;
	// The command id is taken from the first four bytes of the request record, so args must hold
	// at least that many bytes.
	std::memcpy(&e.id, args, sizeof(e.id));
	e.args.assign((const uint8_t *)args, (const uint8_t *)args + args_size);
	// Only the journal's copy is normalised; the caller's request is left as the handler saw it.
	ipc_journal_normalise_request(e.args.data());
	for (uint32_t i = 0; i < handle_count; i++) {
		e.handles.push_back((uint64_t)(uintptr_t)handles[i]);
	}
	g_journal.entries.push_back(e);

	// A null fill_reply falls back to the default pattern, so the reply is always written.
	auto fill = g_journal.fill_reply ? g_journal.fill_reply : journal_default_reply;
	fill(e.id, (uint8_t *)reply, reply_size);
	if (out_handles != nullptr) {
		// Hands out the smaller of handles_to_send and max_handles as new manual-reset events; for
		// example, handles_to_send 1 with max_handles 0 gives none. Each one is kept in sent so
		// reset can close it, and the count is written only when out_handles is given.
		uint32_t n = g_journal.handles_to_send < max_handles ? g_journal.handles_to_send : max_handles;
		for (uint32_t i = 0; i < n; i++) {
			out_handles[i] = CreateEventW(NULL, TRUE, FALSE, NULL);
			g_journal.sent.push_back(out_handles[i]);
		}
		*out_handle_count = n;
	}
	// The handler's result is whatever the fill wrote into the reply's first four bytes, so a
	// scripted reply also decides the result.
	int32_t result = 0;
	std::memcpy(&result, reply, sizeof(result));
	return result;
}

kvb_result
ipc_journal_split(struct ipc_client_state *ics, const void *args, size_t args_size)
{
	journal_entry e;
	std::memcpy(&e.id, args, sizeof(e.id));
	e.args.assign((const uint8_t *)args, (const uint8_t *)args + args_size);
	// The split function is copied under the lock and called after the lock is released, so the
	// lock is not held during the message exchange.
	std::function<kvb_result(struct ipc_client_state *, uint32_t)> split;
	{
		std::lock_guard<std::mutex> g(g_journal.lock);
		g_journal.entries.push_back(e);
		split = g_journal.split;
	}
	// The entry is journaled either way; without a scripted split, the handler fails with
	// KVB_ERROR_IPC_FAILURE.
	return split ? split(ics, e.id) : KVB_ERROR_IPC_FAILURE;
}
