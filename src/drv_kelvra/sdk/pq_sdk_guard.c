// Built with clang for x86_64-pc-windows-msvc (structured exception
// handling, which mingw's compilers lack) and linked into mingw modules: it
// declares the few system types it reads and includes no headers.

#include "pq_sdk_guard.h"

typedef struct exception_record
{
	uint32_t code;
	uint32_t flags;
	struct exception_record *next;
	void *address;
	uint32_t parameter_count;
	uintptr_t information[15];
} exception_record;

typedef struct exception_pointers
{
	exception_record *record;
	void *context;
} exception_pointers;

void *
_exception_info(void);

// The thrown object's description, as the Microsoft C++ runtime lays it out
// (offsets relative to the image base in information[3]).
typedef struct throw_info
{
	uint32_t attributes;
	int32_t unwind;
	int32_t forward_compat;
	int32_t catchable_types;
} throw_info;

typedef struct catchable_type
{
	uint32_t properties;
	int32_t type;
	int32_t member_displacement;
	int32_t vbtable_displacement;
	int32_t vbtable_index;
	int32_t size;
	int32_t copy;
} catchable_type;

typedef struct type_descriptor
{
	const void *vtbl;
	void *spare;
	char name[1];
} type_descriptor;

typedef struct std_exception
{
	const struct std_exception_vtbl *vtbl;
} std_exception;

struct std_exception_vtbl
{
	void *(*destructor)(std_exception *self, unsigned flags);
	const char *(*what)(const std_exception *self);
};

static void
copy_text(char *out, unsigned size, const char *text)
{
	unsigned i = 0;
	for (; text != 0 && text[i] != '\0' && i + 1 < size; i++) {
		out[i] = text[i];
	}
	out[i] = '\0';
}

static int
same(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

static void
describe(const exception_record *record, pq_sdk_fault *fault)
{
	fault->code = record->code;
	fault->std_exception = false;
	fault->what[0] = '\0';
	fault->type[0] = '\0';
	if (record->code != PQ_SDK_CXX_EXCEPTION || record->parameter_count < 4 || record->information[2] == 0) {
		return;
	}
	const char *base = (const char *)record->information[3];
	const throw_info *info = (const throw_info *)record->information[2];
	const int32_t *types = (const int32_t *)(base + info->catchable_types);
	char *object = (char *)record->information[1];
	for (int32_t i = 0; i < types[0]; i++) {
		const catchable_type *type = (const catchable_type *)(base + types[1 + i]);
		const type_descriptor *descriptor = (const type_descriptor *)(base + type->type);
		if (i == 0) {
			copy_text(fault->what, sizeof(fault->what), descriptor->name);
			copy_text(fault->type, sizeof(fault->type), descriptor->name);
		}
		if (same(descriptor->name, ".?AVexception@std@@") && object != 0 && type->vbtable_displacement < 0) {
			const std_exception *e = (const std_exception *)(object + type->member_displacement);
			fault->std_exception = true;
			copy_text(fault->what, sizeof(fault->what), e->vtbl->what(e));
			return;
		}
	}
}

// The thrown object lives in the thrower's frame until the unwinding that
// follows the filter, and only a catcher destroys it (through the
// destructor its description names): stopping it here, the guard is that
// catcher. A std::runtime_error owns a heap copy of its message.
static void
destroy_thrown(const exception_record *record)
{
	if (record->parameter_count < 4 || record->information[1] == 0 || record->information[2] == 0) {
		return;
	}
	const char *base = (const char *)record->information[3];
	const throw_info *info = (const throw_info *)record->information[2];
	if (info->unwind != 0) {
		void (*destructor)(void *self) = (void (*)(void *))(base + info->unwind);
		destructor((void *)record->information[1]);
	}
}

static int
filter(const exception_pointers *pointers, pq_sdk_fault *fault)
{
	if (pointers->record->code != PQ_SDK_CXX_EXCEPTION) {
		return 0; // EXCEPTION_CONTINUE_SEARCH
	}
	if (fault != 0) {
		describe(pointers->record, fault);
	}
	destroy_thrown(pointers->record);
	return 1; // EXCEPTION_EXECUTE_HANDLER
}

bool
pq_sdk_call(void (*fn)(void *arg), void *arg, pq_sdk_fault *fault)
{
	if (fault != 0) {
		fault->code = 0;
		fault->std_exception = false;
		fault->what[0] = '\0';
		fault->type[0] = '\0';
	}
	__try {
		fn(arg);
	} __except (filter((const exception_pointers *)_exception_info(), fault)) {
		return false;
	}
	return true;
}
