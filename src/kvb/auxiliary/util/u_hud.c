// The HUD.
#include "u_hud.h"

#include "u_not_built.h"

#include <stddef.h>

static int32_t g_visible;

bool
u_hud_create(struct u_hud **out_hud, uint32_t window_width)
{
	(void)window_width;
	*out_hud = NULL;
	u_not_built(__func__);
	return false;
}

void
u_hud_destroy(struct u_hud **hud_ptr)
{
	if (hud_ptr != NULL) {
		*hud_ptr = NULL;
	}
}

uint32_t
u_hud_get_width(const struct u_hud *hud)
{
	(void)hud;
	return 0;
}

uint32_t
u_hud_get_height(const struct u_hud *hud)
{
	(void)hud;
	return 0;
}

const uint8_t *
u_hud_get_pixels(const struct u_hud *hud)
{
	(void)hud;
	return NULL;
}

bool
u_hud_is_visible(void)
{
	return __atomic_load_n(&g_visible, __ATOMIC_RELAXED) != 0;
}

void
u_hud_toggle_visible(void)
{
	__atomic_xor_fetch(&g_visible, 1, __ATOMIC_RELAXED);
}

bool
u_hud_update(struct u_hud *hud, const struct u_hud_data *data)
{
	(void)hud;
	(void)data;
	return false;
}

void
u_hud_set_clock(int64_t (*now_ns)(void))
{
	(void)now_ns;
}
