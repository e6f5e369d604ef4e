// What the SDK model's Microsoft-library types need at run time: storage the
// SDK's allocator took goes back to the Microsoft C runtime's heap, and a
// shared pointer is released through its control block.
#include "pq_sdk.h"
#include "pq_sdk_guard.h"

#include <windows.h>

typedef void (*runtime_free_fn)(void *memory);

// The SDK is built against the Microsoft C runtime (ucrtbase), whose heap
// its std::allocator uses.
static runtime_free_fn
runtime_free(void)
{
	static runtime_free_fn fn;
	static LONG resolved;
	if (InterlockedCompareExchange(&resolved, 0, 0) == 0) {
		HMODULE ucrt = LoadLibraryW(L"ucrtbase.dll");
		fn = ucrt != NULL ? (runtime_free_fn)(void *)GetProcAddress(ucrt, "free") : NULL;
		InterlockedExchange(&resolved, 1);
	}
	return fn;
}

// The block the allocator took for storage at `first` of `capacity` bytes,
// or null when the big-block bookkeeping before `first` is not sane (what
// the allocator's own deallocation checks before it frees).
static void *
allocated_block(void *first, uintptr_t capacity)
{
	if (capacity < PQ_SDK_BIG_ALLOCATION) {
		return first;
	}
	const uintptr_t user = (uintptr_t)first;
	if (user % PQ_SDK_BIG_ALIGNMENT != 0) {
		return NULL;
	}
	const uintptr_t block = ((const uintptr_t *)first)[-1];
	// The block's slack in front of `first`: room for the address itself,
	// at most that plus the alignment.
	const uintptr_t back_shift = user - block;
	if (block >= user || back_shift < sizeof(void *) || back_shift > sizeof(void *) + PQ_SDK_BIG_ALIGNMENT - 1) {
		return NULL;
	}
	return (void *)block;
}

bool
pq_sdk_vector_free(pq_sdk_vector *v)
{
	runtime_free_fn f = runtime_free();
	bool freed = true;
	if (v->first != NULL && f != NULL) {
		void *block = allocated_block(v->first, (uintptr_t)v->end - (uintptr_t)v->first);
		if (block != NULL) {
			f(block);
		} else {
			freed = false;
		}
	}
	v->first = v->last = v->end = NULL;
	return freed;
}

static void
destroy_object(void *rep)
{
	((pq_sdk_ref_count *)rep)->vtbl->destroy((pq_sdk_ref_count *)rep);
}

static void
delete_block(void *rep)
{
	((pq_sdk_ref_count *)rep)->vtbl->delete_this((pq_sdk_ref_count *)rep);
}

void
pq_sdk_shared_ptr_release(pq_sdk_shared_ptr *p)
{
	pq_sdk_ref_count *rep = p->rep;
	p->ptr = NULL;
	p->rep = NULL;
	if (rep == NULL || __atomic_sub_fetch(&rep->uses, 1, __ATOMIC_SEQ_CST) != 0) {
		return;
	}
	pq_sdk_call(destroy_object, rep, NULL);
	if (__atomic_sub_fetch(&rep->weaks, 1, __ATOMIC_SEQ_CST) == 0) {
		pq_sdk_call(delete_block, rep, NULL);
	}
}
