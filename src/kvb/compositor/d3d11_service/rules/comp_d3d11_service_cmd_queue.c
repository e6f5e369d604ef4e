// The workspace command queue (comp_d3d11_service_cmd_queue.h).
#include "comp_d3d11_service_cmd_queue.h"

#include "util/u_logging.h"

#include <stdlib.h>
#include <string.h>

int
service_ws_cmd_queue_init(struct service_ws_cmd_queue *q)
{
	memset(q->ring, 0, sizeof(q->ring));
	q->head = 0;
	q->count = 0;
	return os_mutex_init(&q->mutex);
}

void
service_ws_cmd_queue_fini(struct service_ws_cmd_queue *q)
{
	os_mutex_destroy(&q->mutex);
}

bool
service_ws_cmd_queue_enabled_for(const char *env_value)
{
	return env_value == NULL || env_value[0] != '0';
}

bool
service_ws_cmd_queue_enabled(void)
{
	// Read once: a benign race between first callers reads the same value.
	static int cached = -1;
	if (cached < 0) {
		cached = service_ws_cmd_queue_enabled_for(getenv("HVN_CMD_QUEUE")) ? 1 : 0;
	}
	return cached == 1;
}

static bool
is_pose(int32_t type)
{
	return type == SERVICE_WS_CMD_POSE_FOR_COMPOSITOR || type == SERVICE_WS_CMD_POSE_FOR_SLOT;
}

static struct service_ws_cmd *
at(struct service_ws_cmd_queue *q, uint32_t i)
{
	return &q->ring[(uint8_t)(q->head + i)];
}

// Removes the oldest pose command; false when none is queued.
static bool
drop_oldest_pose(struct service_ws_cmd_queue *q)
{
	for (uint32_t i = 0; i < q->count; i++) {
		if (!is_pose(at(q, i)->type)) {
			continue;
		}
		// The older commands move one place towards the tail.
		for (uint32_t j = i; j > 0; j--) {
			*at(q, j) = *at(q, j - 1);
		}
		q->head = (uint8_t)(q->head + 1);
		q->count--;
		return true;
	}
	return false;
}

static bool
same_transition(const struct service_ws_cmd *a, const struct service_ws_cmd *b)
{
	return a->content_mode == b->content_mode && a->hardware_3d == b->hardware_3d && a->skip_dp == b->skip_dp;
}

bool
service_ws_cmd_push(struct service_ws_cmd_queue *q, const struct service_ws_cmd *cmd)
{
	os_mutex_lock(&q->mutex);
	if (q->count >= SERVICE_WS_CMD_QUEUE_SIZE) {
		if (!drop_oldest_pose(q)) {
			os_mutex_unlock(&q->mutex);
			U_LOG_W("WS cmd queue: full of discrete commands — applying inline");
			return false;
		}
		U_LOG_W("WS cmd queue: full — dropped oldest pose command");
	}
	if (cmd->type == SERVICE_WS_CMD_MODE_TRANSITION) {
		// Only the newest queued transition decides what the display ends
		// in: an equal one further back may be followed by a different one.
		for (uint32_t i = q->count; i > 0; i--) {
			const struct service_ws_cmd *queued = at(q, i - 1);
			if (queued->type != SERVICE_WS_CMD_MODE_TRANSITION) {
				continue;
			}
			if (same_transition(queued, cmd)) {
				os_mutex_unlock(&q->mutex);
				return true;
			}
			break;
		}
	}
	*at(q, q->count) = *cmd;
	q->count++;
	os_mutex_unlock(&q->mutex);
	return true;
}

uint32_t
service_ws_cmd_queue_take(struct service_ws_cmd_queue *q, struct service_ws_cmd out[SERVICE_WS_CMD_QUEUE_SIZE])
{
	os_mutex_lock(&q->mutex);
	const uint32_t n = q->count;
	for (uint32_t i = 0; i < n; i++) {
		out[i] = *at(q, i);
	}
	q->head = 0;
	q->count = 0;
	os_mutex_unlock(&q->mutex);
	return n;
}

static int32_t
slot_of_compositor(const struct service_ws_cmd *cmd, const struct service_ws_slot_ref slots[SERVICE_WS_CMD_SLOTS])
{
	for (int32_t i = 0; i < SERVICE_WS_CMD_SLOTS; i++) {
		if (slots[i].occupied && slots[i].compositor == cmd->compositor) {
			return slots[i].compositor_serial == cmd->compositor_serial ? i : -1;
		}
	}
	return -1;
}

static int32_t
slot_if_occupied(int32_t slot, const struct service_ws_slot_ref slots[SERVICE_WS_CMD_SLOTS])
{
	return slot >= 0 && slot < SERVICE_WS_CMD_SLOTS && slots[slot].occupied ? slot : -1;
}

int32_t
service_ws_cmd_target_slot(const struct service_ws_cmd *cmd, const struct service_ws_slot_ref slots[SERVICE_WS_CMD_SLOTS])
{
	switch (cmd->type) {
	case SERVICE_WS_CMD_POSE_FOR_COMPOSITOR:
	case SERVICE_WS_CMD_VISIBILITY_FOR_COMPOSITOR:
	case SERVICE_WS_CMD_FRAME_RATE_CAP: return cmd->compositor != NULL ? slot_of_compositor(cmd, slots) : -1;
	case SERVICE_WS_CMD_POSE_FOR_SLOT:
	case SERVICE_WS_CMD_VISIBILITY_FOR_SLOT:
	case SERVICE_WS_CMD_FOCUS:
		return slot_if_occupied(cmd->slot, slots);
	case SERVICE_WS_CMD_REQUEST_EXIT:
		// An application's exit names its compositor: the slot may have
		// another occupant by the time the command is applied. A captured
		// window's names its slot.
		return cmd->compositor != NULL ? slot_of_compositor(cmd, slots) : slot_if_occupied(cmd->slot, slots);
	default: return -1;
	}
}

uint64_t
service_ws_next_compositor_serial(void)
{
	static uint64_t last = 0;
	return __atomic_add_fetch(&last, 1, __ATOMIC_RELAXED);
}
