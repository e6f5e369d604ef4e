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

void
pq_sdk_vector_free(pq_sdk_vector *v)
{
	runtime_free_fn f = runtime_free();
	if (v->first != NULL && f != NULL) {
		f(v->first);
	}
	v->first = v->last = v->end = NULL;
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
