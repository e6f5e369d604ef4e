// The orchestrator's decisions without a process, a clock or a keyboard:
// when a controller that exited is started again, and whether a key event
// is the workspace hotkey. Times and states come from the caller.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// How a controller that keeps exiting is restarted: a life of at least
// long_life_ms restarts it at once; a shorter one waits base_ms, doubling
// with every short life in a row up to max_ms; after give_up_after short
// lives in a row it is not restarted.
struct service_backoff_policy
{
	int64_t base_ms;
	int64_t max_ms;
	int64_t long_life_ms;
	uint32_t give_up_after;
};

extern const struct service_backoff_policy service_backoff_default_policy;

struct service_backoff
{
	uint32_t short_lives;
};

#define SERVICE_BACKOFF_GIVE_UP (-1)

// After a life of life_ms: the delay before the next start in ms (0: at
// once), or SERVICE_BACKOFF_GIVE_UP.
int64_t
service_backoff_after_exit(struct service_backoff *b, const struct service_backoff_policy *policy, int64_t life_ms);

// What the keyboard hook sees of one event and of the machine.
struct service_hotkey_input
{
	uint32_t vk;
	bool key_down; // a key-down or system-key-down event
	bool ctrl, shift, alt, lwin, rwin;
	bool controller_running;   // a controller the service started runs
	bool shell_mutex_exists;   // a controller running on its own holds it
	bool ime_active;           // the foreground thread's layout is an IME, or its IME is open
};

enum service_hotkey_decision
{
	SERVICE_HOTKEY_PASS = 0,
	SERVICE_HOTKEY_SWALLOW_AND_POST = 1,
};

// Whether the event is Ctrl+Space with no other modifier, worth asking the
// machine about (the mutex and the IME) at all.
bool
service_hotkey_is_candidate(const struct service_hotkey_input *in);

enum service_hotkey_decision
service_hotkey_decide(const struct service_hotkey_input *in);

KVB_EXTERN_C_END
