// VK_LAYER_HVN_queue_lock: gives every VkQueue its own lock and holds it
// around each queue-level call, so the runtime's repaint thread and the
// application may submit to one queue from two threads.
//
// All state is static, guarded by one SRW lock; nothing is logged. The tables
// grow when an instance or device is created and when a device's queue slots
// run out at a queue's first use, never on an ordinary queue call. Device
// records and queue-slot chunks are never freed or moved (a destroyed device's
// record is reused), because a queue's lock is used after the global lock is
// released.

#include "vk_queue_lock.h"

#include <stdlib.h>
#include <string.h>

#define QL_SLOTS_PER_CHUNK 16

struct ql_instance
{
	void *key; // the loader's dispatch pointer; NULL = free
	bool reserved;
	VkInstance handle;
	PFN_vkGetInstanceProcAddr next_gipa;
	PFN_vkDestroyInstance next_destroy;
};

struct ql_queue_slot
{
	VkQueue queue; // NULL = free
	SRWLOCK lock;
};

struct ql_queue_chunk
{
	struct ql_queue_slot slots[QL_SLOTS_PER_CHUNK];
	struct ql_queue_chunk *next;
};

// The next layer's device-level entry points, in one place so that the
// intercepted names and their wrappers come from one list.
struct ql_device_next
{
	PFN_vkDestroyDevice DestroyDevice;
	PFN_vkGetDeviceQueue GetDeviceQueue;
	PFN_vkGetDeviceQueue2 GetDeviceQueue2;
	PFN_vkQueueSubmit QueueSubmit;
	PFN_vkQueueSubmit2 QueueSubmit2;
	PFN_vkQueueSubmit2KHR QueueSubmit2KHR;
	PFN_vkQueuePresentKHR QueuePresentKHR;
	PFN_vkQueueWaitIdle QueueWaitIdle;
	PFN_vkQueueBindSparse QueueBindSparse;
	PFN_vkQueueBeginDebugUtilsLabelEXT QueueBeginDebugUtilsLabelEXT;
	PFN_vkQueueEndDebugUtilsLabelEXT QueueEndDebugUtilsLabelEXT;
	PFN_vkQueueInsertDebugUtilsLabelEXT QueueInsertDebugUtilsLabelEXT;
};

struct ql_device
{
	void *key; // NULL = free
	bool reserved;
	VkDevice handle;
	PFN_vkGetDeviceProcAddr next_gdpa;
	struct ql_device_next next;
	struct ql_queue_chunk first; // further chunks hang off first.next
};

static SRWLOCK g_lock = SRWLOCK_INIT;
static struct ql_instance *g_instances;
static size_t g_instance_cap;
static struct ql_device **g_devices;
static size_t g_device_cap;

static inline void *
ql_key(const void *dispatchable)
{
	return dispatchable == NULL ? NULL : *(void *const *)dispatchable;
}

/*
 * Tables (all under g_lock)
 */

// Reserves a free instance entry, growing the table when it is full.
static struct ql_instance *
ql_instance_reserve_locked(size_t *index)
{
	for (size_t i = 0; i < g_instance_cap; i++) {
		if (g_instances[i].key == NULL && !g_instances[i].reserved) {
			g_instances[i].reserved = true;
			*index = i;
			return &g_instances[i];
		}
	}
	size_t cap = g_instance_cap == 0 ? 8 : g_instance_cap * 2;
	struct ql_instance *grown = (struct ql_instance *)realloc(g_instances, cap * sizeof(*grown));
	if (grown == NULL) {
		return NULL;
	}
	memset(grown + g_instance_cap, 0, (cap - g_instance_cap) * sizeof(*grown));
	*index = g_instance_cap;
	g_instances = grown;
	g_instance_cap = cap;
	g_instances[*index].reserved = true;
	return &g_instances[*index];
}

static struct ql_instance *
ql_instance_find_locked(void *key)
{
	if (key == NULL) {
		return NULL;
	}
	for (size_t i = 0; i < g_instance_cap; i++) {
		if (g_instances[i].key == key) {
			return &g_instances[i];
		}
	}
	return NULL;
}

static struct ql_device *
ql_device_reserve_locked(void)
{
	for (size_t i = 0; i < g_device_cap; i++) {
		if (g_devices[i] != NULL && g_devices[i]->key == NULL && !g_devices[i]->reserved) {
			g_devices[i]->reserved = true;
			return g_devices[i];
		}
	}
	size_t slot = g_device_cap;
	for (size_t i = 0; i < g_device_cap; i++) {
		if (g_devices[i] == NULL) {
			slot = i;
			break;
		}
	}
	if (slot == g_device_cap) {
		size_t cap = g_device_cap == 0 ? 8 : g_device_cap * 2;
		struct ql_device **grown = (struct ql_device **)realloc(g_devices, cap * sizeof(*grown));
		if (grown == NULL) {
			return NULL;
		}
		memset(grown + g_device_cap, 0, (cap - g_device_cap) * sizeof(*grown));
		g_devices = grown;
		g_device_cap = cap;
	}
	struct ql_device *d = (struct ql_device *)calloc(1, sizeof(*d));
	if (d == NULL) {
		return NULL;
	}
	d->reserved = true;
	g_devices[slot] = d;
	return d;
}

static struct ql_device *
ql_device_find_locked(void *key)
{
	if (key == NULL) {
		return NULL;
	}
	for (size_t i = 0; i < g_device_cap; i++) {
		if (g_devices[i] != NULL && g_devices[i]->key == key) {
			return g_devices[i];
		}
	}
	return NULL;
}

// Empties a device record for reuse; its extra queue chunks stay allocated
// and are emptied too.
static void
ql_device_clear_locked(struct ql_device *d)
{
	struct ql_queue_chunk *extra = d->first.next;
	memset(d, 0, sizeof(*d));
	d->first.next = extra;
	for (struct ql_queue_chunk *c = extra; c != NULL; c = c->next) {
		struct ql_queue_chunk *keep = c->next;
		memset(c->slots, 0, sizeof(c->slots));
		c->next = keep;
	}
}

// The lock of a queue: its slot, or the first free one, which a new chunk
// provides when the device's slots are all taken. NULL only when memory runs
// out; the call then goes down unlocked, as without the layer.
static SRWLOCK *
ql_queue_lock_locked(struct ql_device *d, VkQueue queue)
{
	struct ql_queue_slot *free_slot = NULL;
	struct ql_queue_chunk *last = &d->first;
	for (struct ql_queue_chunk *c = &d->first; c != NULL; c = c->next) {
		for (int i = 0; i < QL_SLOTS_PER_CHUNK; i++) {
			if (c->slots[i].queue == queue) {
				return &c->slots[i].lock;
			}
			if (free_slot == NULL && c->slots[i].queue == NULL) {
				free_slot = &c->slots[i];
			}
		}
		last = c;
	}
	if (free_slot == NULL) {
		struct ql_queue_chunk *c = (struct ql_queue_chunk *)calloc(1, sizeof(*c));
		if (c == NULL) {
			return NULL;
		}
		last->next = c;
		free_slot = &c->slots[0];
	}
	free_slot->queue = queue;
	InitializeSRWLock(&free_slot->lock);
	return &free_slot->lock;
}

// The device entry of a queue and the queue's lock, both found under the
// global lock; false when the queue's device is not known to the layer.
static bool
ql_queue_enter(VkQueue queue, struct ql_device_next *next, SRWLOCK **lock)
{
	AcquireSRWLockExclusive(&g_lock);
	struct ql_device *d = ql_device_find_locked(ql_key(queue));
	if (d == NULL) {
		ReleaseSRWLockExclusive(&g_lock);
		return false;
	}
	*next = d->next;
	*lock = ql_queue_lock_locked(d, queue);
	ReleaseSRWLockExclusive(&g_lock);
	return true;
}

static inline void
ql_lock(SRWLOCK *lock)
{
	if (lock != NULL) {
		AcquireSRWLockExclusive(lock);
	}
}

static inline void
ql_unlock(SRWLOCK *lock)
{
	if (lock != NULL) {
		ReleaseSRWLockExclusive(lock);
	}
}

/*
 * Queue commands
 */

// One body for every queue command: the device's entry point and the
// queue's lock are looked up under the global lock, then the next layer's
// command runs under the queue's lock alone. A queue of a device the layer
// does not know is lost; a label command the next layer lacks does nothing.
#define QL_QUEUE_RESULT(member, ...)                                                                                   \
	do {                                                                                                           \
		struct ql_device_next next;                                                                            \
		SRWLOCK *lock;                                                                                         \
		if (!ql_queue_enter(queue, &next, &lock) || next.member == NULL) {                                     \
			return VK_ERROR_DEVICE_LOST;                                                                   \
		}                                                                                                      \
		ql_lock(lock);                                                                                         \
		VkResult r = next.member(__VA_ARGS__);                                                                 \
		ql_unlock(lock);                                                                                       \
		return r;                                                                                              \
	} while (0)

#define QL_QUEUE_VOID(member, ...)                                                                                     \
	do {                                                                                                           \
		struct ql_device_next next;                                                                            \
		SRWLOCK *lock;                                                                                         \
		if (!ql_queue_enter(queue, &next, &lock) || next.member == NULL) {                                     \
			return;                                                                                        \
		}                                                                                                      \
		ql_lock(lock);                                                                                         \
		next.member(__VA_ARGS__);                                                                              \
		ql_unlock(lock);                                                                                       \
	} while (0)

static VKAPI_ATTR VkResult VKAPI_CALL
ql_QueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo *submits, VkFence fence)
{
	QL_QUEUE_RESULT(QueueSubmit, queue, count, submits, fence);
}

static VKAPI_ATTR VkResult VKAPI_CALL
ql_QueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2 *submits, VkFence fence)
{
	QL_QUEUE_RESULT(QueueSubmit2, queue, count, submits, fence);
}

static VKAPI_ATTR VkResult VKAPI_CALL
ql_QueueSubmit2KHR(VkQueue queue, uint32_t count, const VkSubmitInfo2 *submits, VkFence fence)
{
	QL_QUEUE_RESULT(QueueSubmit2KHR, queue, count, submits, fence);
}

static VKAPI_ATTR VkResult VKAPI_CALL
ql_QueuePresentKHR(VkQueue queue, const VkPresentInfoKHR *info)
{
	QL_QUEUE_RESULT(QueuePresentKHR, queue, info);
}

// Holds the queue's lock for the whole wait: other threads' submissions to
// this queue wait until it is idle.
static VKAPI_ATTR VkResult VKAPI_CALL
ql_QueueWaitIdle(VkQueue queue)
{
	QL_QUEUE_RESULT(QueueWaitIdle, queue);
}

static VKAPI_ATTR VkResult VKAPI_CALL
ql_QueueBindSparse(VkQueue queue, uint32_t count, const VkBindSparseInfo *infos, VkFence fence)
{
	QL_QUEUE_RESULT(QueueBindSparse, queue, count, infos, fence);
}

static VKAPI_ATTR void VKAPI_CALL
ql_QueueBeginDebugUtilsLabelEXT(VkQueue queue, const VkDebugUtilsLabelEXT *label)
{
	QL_QUEUE_VOID(QueueBeginDebugUtilsLabelEXT, queue, label);
}

static VKAPI_ATTR void VKAPI_CALL
ql_QueueEndDebugUtilsLabelEXT(VkQueue queue)
{
	QL_QUEUE_VOID(QueueEndDebugUtilsLabelEXT, queue);
}

static VKAPI_ATTR void VKAPI_CALL
ql_QueueInsertDebugUtilsLabelEXT(VkQueue queue, const VkDebugUtilsLabelEXT *label)
{
	QL_QUEUE_VOID(QueueInsertDebugUtilsLabelEXT, queue, label);
}

/*
 * Queue retrieval
 */

static void
ql_register_queue(VkQueue queue)
{
	if (queue == NULL) {
		return;
	}
	AcquireSRWLockExclusive(&g_lock);
	struct ql_device *d = ql_device_find_locked(ql_key(queue));
	if (d != NULL) {
		(void)ql_queue_lock_locked(d, queue);
	}
	ReleaseSRWLockExclusive(&g_lock);
}

static bool
ql_device_next_of(VkDevice device, struct ql_device_next *next)
{
	AcquireSRWLockExclusive(&g_lock);
	struct ql_device *d = ql_device_find_locked(ql_key(device));
	if (d != NULL) {
		*next = d->next;
	}
	ReleaseSRWLockExclusive(&g_lock);
	return d != NULL;
}

static VKAPI_ATTR void VKAPI_CALL
ql_GetDeviceQueue(VkDevice device, uint32_t family, uint32_t index, VkQueue *queue)
{
	struct ql_device_next next;
	if (!ql_device_next_of(device, &next) || next.GetDeviceQueue == NULL) {
		*queue = VK_NULL_HANDLE;
		return;
	}
	next.GetDeviceQueue(device, family, index, queue);
	ql_register_queue(*queue);
}

static VKAPI_ATTR void VKAPI_CALL
ql_GetDeviceQueue2(VkDevice device, const VkDeviceQueueInfo2 *info, VkQueue *queue)
{
	struct ql_device_next next;
	if (!ql_device_next_of(device, &next) || next.GetDeviceQueue2 == NULL) {
		return;
	}
	next.GetDeviceQueue2(device, info, queue);
	ql_register_queue(*queue);
}

/*
 * Marker
 */

static VKAPI_ATTR uint32_t VKAPI_CALL
ql_GetQueueLockMarkerHVN(void)
{
	return 1;
}

/*
 * Creation and destruction
 */

static const void *
ql_find_link(const void *chain, VkStructureType type)
{
	for (const VkBaseInStructure *s = (const VkBaseInStructure *)chain; s != NULL; s = s->pNext) {
		if (s->sType == type) {
			// Both loader records keep their function right after pNext.
			const VkLayerInstanceCreateInfo *li = (const VkLayerInstanceCreateInfo *)s;
			if (li->function == VK_LAYER_LINK_INFO) {
				return s;
			}
		}
	}
	return NULL;
}

static VKAPI_ATTR VkResult VKAPI_CALL
ql_CreateInstance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *alloc, VkInstance *instance)
{
	VkLayerInstanceCreateInfo *link =
	    (VkLayerInstanceCreateInfo *)ql_find_link(info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
	if (link == NULL || link->u.pLayerInfo == NULL) {
		return VK_ERROR_INITIALIZATION_FAILED;
	}
	PFN_vkGetInstanceProcAddr next_gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
	PFN_vkCreateInstance next_create =
	    next_gipa == NULL ? NULL : (PFN_vkCreateInstance)next_gipa(VK_NULL_HANDLE, "vkCreateInstance");
	if (next_create == NULL) {
		return VK_ERROR_INITIALIZATION_FAILED;
	}

	// Room first, so that an instance the next layer created is always
	// recorded.
	size_t index = 0;
	AcquireSRWLockExclusive(&g_lock);
	bool room = ql_instance_reserve_locked(&index) != NULL;
	ReleaseSRWLockExclusive(&g_lock);
	if (!room) {
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}

	VkLayerInstanceLink *mine = link->u.pLayerInfo;
	link->u.pLayerInfo = mine->pNext;
	VkResult r = next_create(info, alloc, instance);
	link->u.pLayerInfo = mine;

	AcquireSRWLockExclusive(&g_lock);
	struct ql_instance *e = &g_instances[index];
	e->reserved = false;
	if (r == VK_SUCCESS) {
		e->key = ql_key(*instance);
		e->handle = *instance;
		e->next_gipa = next_gipa;
		e->next_destroy = (PFN_vkDestroyInstance)next_gipa(*instance, "vkDestroyInstance");
	}
	ReleaseSRWLockExclusive(&g_lock);
	return r;
}

static VKAPI_ATTR void VKAPI_CALL
ql_DestroyInstance(VkInstance instance, const VkAllocationCallbacks *alloc)
{
	PFN_vkDestroyInstance destroy = NULL;
	AcquireSRWLockExclusive(&g_lock);
	struct ql_instance *e = ql_instance_find_locked(ql_key(instance));
	if (e != NULL) {
		destroy = e->next_destroy;
		memset(e, 0, sizeof(*e));
	}
	ReleaseSRWLockExclusive(&g_lock);
	if (destroy != NULL) {
		destroy(instance, alloc);
	}
}

static void
ql_resolve_device_next(struct ql_device *d)
{
	PFN_vkGetDeviceProcAddr gdpa = d->next_gdpa;
	VkDevice dev = d->handle;
	struct ql_device_next *n = &d->next;
	n->DestroyDevice = (PFN_vkDestroyDevice)gdpa(dev, "vkDestroyDevice");
	n->GetDeviceQueue = (PFN_vkGetDeviceQueue)gdpa(dev, "vkGetDeviceQueue");
	n->GetDeviceQueue2 = (PFN_vkGetDeviceQueue2)gdpa(dev, "vkGetDeviceQueue2");
	n->QueueSubmit = (PFN_vkQueueSubmit)gdpa(dev, "vkQueueSubmit");
	n->QueueSubmit2 = (PFN_vkQueueSubmit2)gdpa(dev, "vkQueueSubmit2");
	n->QueueSubmit2KHR = (PFN_vkQueueSubmit2KHR)gdpa(dev, "vkQueueSubmit2KHR");
	n->QueuePresentKHR = (PFN_vkQueuePresentKHR)gdpa(dev, "vkQueuePresentKHR");
	n->QueueWaitIdle = (PFN_vkQueueWaitIdle)gdpa(dev, "vkQueueWaitIdle");
	n->QueueBindSparse = (PFN_vkQueueBindSparse)gdpa(dev, "vkQueueBindSparse");
	n->QueueBeginDebugUtilsLabelEXT =
	    (PFN_vkQueueBeginDebugUtilsLabelEXT)gdpa(dev, "vkQueueBeginDebugUtilsLabelEXT");
	n->QueueEndDebugUtilsLabelEXT = (PFN_vkQueueEndDebugUtilsLabelEXT)gdpa(dev, "vkQueueEndDebugUtilsLabelEXT");
	n->QueueInsertDebugUtilsLabelEXT =
	    (PFN_vkQueueInsertDebugUtilsLabelEXT)gdpa(dev, "vkQueueInsertDebugUtilsLabelEXT");
}

static VKAPI_ATTR VkResult VKAPI_CALL
ql_CreateDevice(VkPhysicalDevice physical,
                const VkDeviceCreateInfo *info,
                const VkAllocationCallbacks *alloc,
                VkDevice *device)
{
	VkLayerDeviceCreateInfo *link =
	    (VkLayerDeviceCreateInfo *)ql_find_link(info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
	if (link == NULL || link->u.pLayerInfo == NULL) {
		return VK_ERROR_INITIALIZATION_FAILED;
	}
	PFN_vkGetInstanceProcAddr next_gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
	PFN_vkGetDeviceProcAddr next_gdpa = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
	if (next_gipa == NULL || next_gdpa == NULL) {
		return VK_ERROR_INITIALIZATION_FAILED;
	}

	AcquireSRWLockExclusive(&g_lock);
	struct ql_instance *owner = ql_instance_find_locked(ql_key(physical));
	VkInstance instance = owner != NULL ? owner->handle : VK_NULL_HANDLE;
	ReleaseSRWLockExclusive(&g_lock);
	PFN_vkCreateDevice next_create = (PFN_vkCreateDevice)next_gipa(instance, "vkCreateDevice");
	if (next_create == NULL) {
		return VK_ERROR_INITIALIZATION_FAILED;
	}

	AcquireSRWLockExclusive(&g_lock);
	struct ql_device *d = ql_device_reserve_locked();
	ReleaseSRWLockExclusive(&g_lock);
	if (d == NULL) {
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}

	VkLayerDeviceLink *mine = link->u.pLayerInfo;
	link->u.pLayerInfo = mine->pNext;
	VkResult r = next_create(physical, info, alloc, device);
	link->u.pLayerInfo = mine;

	AcquireSRWLockExclusive(&g_lock);
	ql_device_clear_locked(d);
	if (r == VK_SUCCESS) {
		d->key = ql_key(*device);
		d->handle = *device;
		d->next_gdpa = next_gdpa;
		ql_resolve_device_next(d);
	}
	ReleaseSRWLockExclusive(&g_lock);
	return r;
}

static VKAPI_ATTR void VKAPI_CALL
ql_DestroyDevice(VkDevice device, const VkAllocationCallbacks *alloc)
{
	PFN_vkDestroyDevice destroy = NULL;
	AcquireSRWLockExclusive(&g_lock);
	struct ql_device *d = ql_device_find_locked(ql_key(device));
	if (d != NULL) {
		destroy = d->next.DestroyDevice;
		ql_device_clear_locked(d);
	}
	ReleaseSRWLockExclusive(&g_lock);
	if (destroy != NULL) {
		destroy(device, alloc);
	}
}

/*
 * Dispatch
 */

// The device-level commands this layer wraps. `offset` locates the next
// layer's entry point in ql_device_next; -1 marks a command served whether or
// not the next layer has it.
struct ql_device_command
{
	const char *name;
	PFN_vkVoidFunction fn;
	ptrdiff_t offset;
};

#define QL_NEXT(member) ((ptrdiff_t)offsetof(struct ql_device_next, member))

static const struct ql_device_command ql_device_commands[] = {
    {"vkGetDeviceProcAddr", (PFN_vkVoidFunction)vkGetDeviceProcAddr, -1},
    {"vkDestroyDevice", (PFN_vkVoidFunction)ql_DestroyDevice, -1},
    {"vkGetDeviceQueue", (PFN_vkVoidFunction)ql_GetDeviceQueue, -1},
    {"vkGetDeviceQueue2", (PFN_vkVoidFunction)ql_GetDeviceQueue2, QL_NEXT(GetDeviceQueue2)},
    {"vkQueueSubmit", (PFN_vkVoidFunction)ql_QueueSubmit, -1},
    {"vkQueueSubmit2", (PFN_vkVoidFunction)ql_QueueSubmit2, QL_NEXT(QueueSubmit2)},
    {"vkQueueSubmit2KHR", (PFN_vkVoidFunction)ql_QueueSubmit2KHR, QL_NEXT(QueueSubmit2KHR)},
    {"vkQueuePresentKHR", (PFN_vkVoidFunction)ql_QueuePresentKHR, QL_NEXT(QueuePresentKHR)},
    {"vkQueueWaitIdle", (PFN_vkVoidFunction)ql_QueueWaitIdle, -1},
    {"vkQueueBindSparse", (PFN_vkVoidFunction)ql_QueueBindSparse, QL_NEXT(QueueBindSparse)},
    {"vkQueueBeginDebugUtilsLabelEXT", (PFN_vkVoidFunction)ql_QueueBeginDebugUtilsLabelEXT,
     QL_NEXT(QueueBeginDebugUtilsLabelEXT)},
    {"vkQueueEndDebugUtilsLabelEXT", (PFN_vkVoidFunction)ql_QueueEndDebugUtilsLabelEXT,
     QL_NEXT(QueueEndDebugUtilsLabelEXT)},
    {"vkQueueInsertDebugUtilsLabelEXT", (PFN_vkVoidFunction)ql_QueueInsertDebugUtilsLabelEXT,
     QL_NEXT(QueueInsertDebugUtilsLabelEXT)},
    {"vkGetQueueLockMarkerHVN", (PFN_vkVoidFunction)ql_GetQueueLockMarkerHVN, -1},
};

// The layer's function for a device-level name; `next` is the device's
// recorded entry points, or NULL when no device is known (then every wrapped
// name is served).
static PFN_vkVoidFunction
ql_device_command(const char *name, const struct ql_device_next *next)
{
	for (size_t i = 0; i < sizeof(ql_device_commands) / sizeof(ql_device_commands[0]); i++) {
		const struct ql_device_command *c = &ql_device_commands[i];
		if (strcmp(name, c->name) != 0) {
			continue;
		}
		if (next != NULL && c->offset >= 0) {
			PFN_vkVoidFunction have;
			memcpy(&have, (const char *)next + c->offset, sizeof(have));
			if (have == NULL) {
				return NULL;
			}
		}
		return c->fn;
	}
	return NULL;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
vkGetDeviceProcAddr(VkDevice device, const char *name)
{
	if (name == NULL) {
		return NULL;
	}
	struct ql_device_next next;
	PFN_vkGetDeviceProcAddr next_gdpa = NULL;
	bool known = false;
	AcquireSRWLockExclusive(&g_lock);
	struct ql_device *d = ql_device_find_locked(ql_key(device));
	if (d != NULL) {
		known = true;
		next = d->next;
		next_gdpa = d->next_gdpa;
	}
	ReleaseSRWLockExclusive(&g_lock);

	bool wrapped = false;
	for (size_t i = 0; i < sizeof(ql_device_commands) / sizeof(ql_device_commands[0]); i++) {
		if (strcmp(name, ql_device_commands[i].name) == 0) {
			wrapped = true;
			break;
		}
	}
	if (wrapped) {
		// A wrapped name the known device's next layer lacks stays NULL: the
		// caller must not see a command the driver does not have.
		return ql_device_command(name, known ? &next : NULL);
	}
	return next_gdpa != NULL ? next_gdpa(device, name) : NULL;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
vkGetInstanceProcAddr(VkInstance instance, const char *name)
{
	if (name == NULL) {
		return NULL;
	}
	static const struct
	{
		const char *name;
		PFN_vkVoidFunction fn;
	} instance_commands[] = {
	    {"vkGetInstanceProcAddr", (PFN_vkVoidFunction)vkGetInstanceProcAddr},
	    {"vkCreateInstance", (PFN_vkVoidFunction)ql_CreateInstance},
	    {"vkDestroyInstance", (PFN_vkVoidFunction)ql_DestroyInstance},
	    {"vkCreateDevice", (PFN_vkVoidFunction)ql_CreateDevice},
	};
	for (size_t i = 0; i < sizeof(instance_commands) / sizeof(instance_commands[0]); i++) {
		if (strcmp(name, instance_commands[i].name) == 0) {
			return instance_commands[i].fn;
		}
	}
	PFN_vkVoidFunction own = ql_device_command(name, NULL);
	if (own != NULL || instance == VK_NULL_HANDLE) {
		return own;
	}
	PFN_vkGetInstanceProcAddr next_gipa = NULL;
	AcquireSRWLockExclusive(&g_lock);
	struct ql_instance *e = ql_instance_find_locked(ql_key(instance));
	if (e != NULL) {
		next_gipa = e->next_gipa;
	}
	ReleaseSRWLockExclusive(&g_lock);
	return next_gipa != NULL ? next_gipa(instance, name) : NULL;
}

VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface *record)
{
	if (record == NULL || record->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT || record->loaderLayerInterfaceVersion < 2) {
		return VK_ERROR_INITIALIZATION_FAILED;
	}
	record->loaderLayerInterfaceVersion = 2;
	record->pfnGetInstanceProcAddr = vkGetInstanceProcAddr;
	record->pfnGetDeviceProcAddr = vkGetDeviceProcAddr;
	record->pfnGetPhysicalDeviceProcAddr = NULL;
	return VK_SUCCESS;
}
