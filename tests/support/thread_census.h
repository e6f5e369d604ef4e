// Test support: the threads of this process, for cases that check that a
// failed creation left none of its threads behind. C and C++.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <stdbool.h>

#define HVN_THREAD_CENSUS_MAX 512

struct hvn_thread_census
{
	int count; // -1 when no snapshot could be taken
	DWORD ids[HVN_THREAD_CENSUS_MAX];
};

static inline void
hvn_thread_census_take(struct hvn_thread_census *c)
{
	c->count = -1;
	HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
	if (snap == INVALID_HANDLE_VALUE) {
		return;
	}
	const DWORD pid = GetCurrentProcessId();
	THREADENTRY32 te;
	te.dwSize = sizeof(te);
	c->count = 0;
	for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
		if (te.th32OwnerProcessID == pid && c->count < HVN_THREAD_CENSUS_MAX) {
			c->ids[c->count++] = te.th32ThreadID;
		}
	}
	CloseHandle(snap);
}

static inline bool
hvn_thread_census_has(const struct hvn_thread_census *c, DWORD id)
{
	for (int i = 0; i < c->count; i++) {
		if (c->ids[i] == id) {
			return true;
		}
	}
	return false;
}

// Takes *after until it has no more threads than before, at most settle_ms
// (threads told to end may take a moment to be gone); whether it got there.
static inline bool
hvn_thread_census_settle(const struct hvn_thread_census *before, struct hvn_thread_census *after, DWORD settle_ms)
{
	const ULONGLONG until = GetTickCount64() + settle_ms;
	for (;;) {
		hvn_thread_census_take(after);
		if (after->count >= 0 && after->count <= before->count) {
			return true;
		}
		if (GetTickCount64() >= until) {
			return false;
		}
		Sleep(50);
	}
}
