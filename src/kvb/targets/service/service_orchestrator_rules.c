/*
 * Restart delays and the hotkey choice as pure functions. The caller supplies lifetimes, modifier
 * keys and machine states, and keeps the backoff counter between one exit and the next.
 */
#include "service_orchestrator_rules.h"

#include <windows.h>

const struct service_backoff_policy service_backoff_default_policy = {
    .base_ms = 1000,
    .max_ms = 60000,
    .long_life_ms = 10000,
    .give_up_after = 5,
};

int64_t
service_backoff_after_exit(struct service_backoff *b, const struct service_backoff_policy *policy, int64_t life_ms)
{
	if (life_ms >= policy->long_life_ms) {
		b->short_lives = 0;
		return 0;
	}
	b->short_lives++;
	if (b->short_lives >= policy->give_up_after) {
		return SERVICE_BACKOFF_GIVE_UP;
	}
	int64_t delay = policy->base_ms;
	// Doubling starts at the second short life in a row. With the default policy the 1st, 2nd, 3rd
	// and 4th short lives wait 1000, 2000, 4000 and 8000 ms, and the 5th gives up.
	for (uint32_t i = 1; i < b->short_lives && delay < policy->max_ms; i++) {
		delay *= 2;
	}
	return delay < policy->max_ms ? delay : policy->max_ms;
}

bool
service_hotkey_is_candidate(const struct service_hotkey_input *in)
{
	return in->key_down && in->vk == VK_SPACE && in->ctrl && !in->shift && !in->alt && !in->lwin && !in->rwin;
}

enum service_hotkey_decision
service_hotkey_decide(const struct service_hotkey_input *in)
{
	// Ctrl+Space also toggles input methods: with an IME in front the key is
	// theirs.
	if (!service_hotkey_is_candidate(in) || in->controller_running || in->shell_mutex_exists || in->ime_active) {
		return SERVICE_HOTKEY_PASS;
	}
	return SERVICE_HOTKEY_SWALLOW_AND_POST;
}
