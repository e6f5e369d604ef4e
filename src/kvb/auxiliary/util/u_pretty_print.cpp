// Result names, input names and the pretty-printing kit.

#include "u_pretty_print.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Turns result codes and input names into text and provides the text sink that the pacers print
// through. Tables built from the X-macro lists map values to names; lookups by value scan them in
// order, while text lookups binary-search an array of the known input names, sorted on first use.
// u_pretty_print_format measures its text first, then formats it in a stack or heap buffer before
// handing the bytes to the delegate; the fixed sink appends into a bounded buffer and keeps it
// zero-terminated.
struct name_entry
{
	int32_t value;
	std::string_view name;
	bool printed;
};

// Values named for code only (last field 0) print by number.
constexpr name_entry result_names[] = {
#define KVB_RESULT_ENTRY(suffix, value, printed) {(value), "KVB_" #suffix, (printed) != 0},
#include "kvb_result_list.h"
#undef KVB_RESULT_ENTRY
};

struct input_entry
{
	uint32_t value;
	std::string_view name;
	bool known; // to kvb_input_name_string / kvb_input_name_from_string
};

constexpr input_entry input_names[] = {
#define KVB_INPUT_NAME_ENTRY(suffix, id, type, known_) {KVB_INPUT_NAME(id, type), "KVB_INPUT_" #suffix, (known_) != 0},
#include "kvb_input_name_list.h"
#undef KVB_INPUT_NAME_ENTRY
};

// Indexed by the low byte of an input name.
constexpr std::string_view input_type_names[] = {
    "VEC1_ZERO_TO_ONE", "VEC1_MINUS_ONE_TO_ONE", "VEC2_MINUS_ONE_TO_ONE",
    "VEC3_MINUS_ONE_TO_ONE", "BOOLEAN", "POSE",
    "HAND_TRACKING", "FACE_TRACKING", "BODY_TRACKING",
};

// The names the text conversions know, in ascending byte order, built once.
struct sorted_known_names
{
	// Sized for every entry, but only the first count entries are filled.
	const input_entry *entries[std::size(input_names)];
	size_t count = 0;

	sorted_known_names()
	{
		for (const input_entry &e : input_names) {
			if (e.known) {
				entries[count++] = &e;
			}
		}
		std::sort(entries, entries + count,
		          [](const input_entry *a, const input_entry *b) { return a->name < b->name; });
	}
};

const sorted_known_names &
known_names()
{
	// A function-local static, so the sort runs once, on first use, with the initialization the
	// language makes thread-safe.
	static const sorted_known_names sorted;
	return sorted;
}

const input_entry *
find_input(uint32_t value)
{
	// When two entries share a value, the first one wins.
	for (const input_entry &e : input_names) {
		if (e.value == value) {
			return &e;
		}
	}
	return nullptr;
}

void
append(u_pretty_print_delegate dg, std::string_view text)
{
	dg.func(dg.ptr, text.data(), text.size());
}

void
sink_fixed_append(void *ptr, const char *str, size_t length)
{
	auto *sink = static_cast<u_pretty_print_sink_fixed *>(ptr);
	const uint64_t size = U_PRETTY_PRINT_SINK_FIXED_SIZE;

	// Once the buffer is full, further text is dropped.
	if (sink->used >= size) {
		return;
	}
	const uint64_t left = size - sink->used;
	// With 3 bytes left, a 5-byte text copies 2 bytes and the terminator takes the last byte.
	if (length >= left) {
		length = (size_t)(left - 1);
	}
	memcpy(sink->buffer + sink->used, str, length);
	sink->used += length;
	sink->buffer[sink->used] = '\0';
}

} // namespace

extern "C" void
u_pretty_print_format(u_pretty_print_delegate dg, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	va_list measure;
	va_copy(measure, args);
	// Measures with a copy, because vsnprintf consumes the va_list it is given and args is still
	// needed to format the text.
	int length = vsnprintf(nullptr, 0, format, measure);
	va_end(measure);

	if (length <= 0) {
		va_end(args);
		return;
	}

	char stack_buffer[1024];
	// Text shorter than 1024 bytes fits in the stack buffer together with its terminator.
	if (length < (int)sizeof(stack_buffer)) {
		int written = vsnprintf(stack_buffer, sizeof(stack_buffer), format, args);
		va_end(args);
		if (written > 0) {
			dg.func(dg.ptr, stack_buffer, (size_t)written);
		}
		return;
	}

	char *heap = static_cast<char *>(calloc((size_t)length + 1, 1));
	if (heap == nullptr) {
		// Without memory for the text there is nothing to hand on.
		va_end(args);
		return;
	}
	int written = vsnprintf(heap, (size_t)length + 1, format, args);
	va_end(args);
	if (written > 0) {
		dg.func(dg.ptr, heap, (size_t)written);
	}
	free(heap);
}

extern "C" u_pretty_print_delegate
u_pretty_print_sink_fixed_init(struct u_pretty_print_sink_fixed *sink)
{
	sink->used = 0;
	sink->buffer[0] = '\0';
	return u_pretty_print_delegate{sink, sink_fixed_append};
}

extern "C" void
u_pretty_print_kvb_result(u_pretty_print_delegate dg, kvb_result ret)
{
	for (const name_entry &e : result_names) {
		// Entries marked not printed fall through to the numeric form.
		if (e.value == ret && e.printed) {
			append(dg, e.name);
			return;
		}
	}
	if (ret < 0) {
		// Negative results print in the error form, the others in the success form, both as 8 hex
		// digits.
		u_pretty_print_format(dg, "KVB_ERROR_0x%08x", (unsigned int)ret);
	} else {
		u_pretty_print_format(dg, "KVB_SUCCESS_0x%08x", (unsigned int)ret);
	}
}

extern "C" void
u_pretty_print_kvb_input_name(u_pretty_print_delegate dg, enum kvb_input_name name)
{
	const input_entry *e = find_input((uint32_t)name);
	if (e != nullptr) {
		append(dg, e->name);
		return;
	}

	// The low byte is the type and the rest is the id, so a name of 0x123405 with no entry prints
	// as KVB_INPUT_0x1234_POSE.
	const uint32_t type = (uint32_t)name & 0xffu;
	const char *type_name = "<UNKNOWN>";
	if (type < std::size(input_type_names)) {
		type_name = input_type_names[type].data();
	}
	u_pretty_print_format(dg, "KVB_INPUT_0x%04x_%s", (unsigned int)((int32_t)name >> 8), type_name);
}

extern "C" void
u_pretty_print_padded_ms(u_pretty_print_delegate dg, uint64_t value_ns)
{
	// 1,234,567,890 ns prints as three spaces, then "  1'", "234" and ".567ms"; below one second
	// the seconds column is four spaces.
	const uint64_t k = value_ns / 1000000000000ull;
	const uint64_t s = value_ns / 1000000000ull;
	const uint64_t m = value_ns / 1000000ull;
	const uint64_t u = value_ns / 1000ull;

	if (k >= 1) {
		u_pretty_print_format(dg, " %llu'", (unsigned long long)k);
	} else {
		append(dg, "   ");
	}

	if (s >= 1000) {
		u_pretty_print_format(dg, "%03llu'", (unsigned long long)(s % 1000));
	} else if (s >= 1) {
		u_pretty_print_format(dg, "%3llu'", (unsigned long long)s);
	} else {
		append(dg, "    ");
	}

	if (m >= 1000) {
		u_pretty_print_format(dg, "%03llu", (unsigned long long)(m % 1000));
	} else {
		u_pretty_print_format(dg, "%3llu", (unsigned long long)m);
	}

	u_pretty_print_format(dg, ".%03llums", (unsigned long long)(u % 1000));
}

extern "C" const char *
kvb_input_name_string(enum kvb_input_name name)
{
	const input_entry *e = find_input((uint32_t)name);
	// Names that are in the table but not marked known also give "UNKNOWN".
	if (e == nullptr || !e->known) {
		return "UNKNOWN";
	}
	// The names are literals, so they end with a zero.
	return e->name.data();
}

extern "C" enum kvb_input_name
kvb_input_name_from_string(const char *str)
{
	const sorted_known_names &sorted = known_names();
	const std::string_view wanted(str);
	const input_entry *const *begin = sorted.entries;
	const input_entry *const *end = sorted.entries + sorted.count;
	// lower_bound relies on the entries being sorted with the same name comparison as the
	// constructor.
	const input_entry *const *it =
	    std::lower_bound(begin, end, wanted, [](const input_entry *e, std::string_view w) { return e->name < w; });
	if (it != end && (*it)->name == wanted) {
		return (enum kvb_input_name)(*it)->value;
	}
	// A string that matches no known name gives the generic tracker pose.
	return KVB_INPUT_GENERIC_TRACKER_POSE;
}

extern "C" const char *
u_win32_error_string(char *buf, size_t buf_size, uint32_t error_code, bool trim)
{
	// A null or zero-sized buffer is returned as it is, since nothing can be written to it.
	if (buf == nullptr || buf_size == 0) {
		return buf;
	}
	buf[0] = '\0';

	// FormatMessageA takes a DWORD size, so larger buffers are clamped to its maximum.
	DWORD size = buf_size > 0xffffffffu ? 0xffffffffu : (DWORD)buf_size;
	DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error_code,
	                              LANG_SYSTEM_DEFAULT, buf, size, nullptr);
	if (length == 0) {
		buf[0] = '\0';
		return buf;
	}
	// Keeps the terminator inside the buffer if the reported length fills it.
	if (length >= size) {
		length = size - 1;
	}
	buf[length] = '\0';

	if (trim) {
		// Strips trailing CR, LF and periods, so "Access is denied.\r\n" becomes "Access is
		// denied".
		while (length > 0) {
			char c = buf[length - 1];
			if (c != '\r' && c != '\n' && c != '.') {
				break;
			}
			buf[--length] = '\0';
		}
	}
	return buf;
}
