// The boundary guard's test point (u_guard.h).
#include "u_guard.h"

#include "u_test_switches.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// The function the switch names; empty when it names none.
struct injected_target
{
	char name[128] = {};

	injected_target()
	{
		const char *text = u_test_switch_text(U_TEST_SWITCH_THROW_AT_ENTRY, name, sizeof(name));
		if (text == nullptr) {
			name[0] = '\0';
		} else if (text != name) {
			snprintf(name, sizeof(name), "%s", text);
		}
	}
};

} // namespace

void
u_guard_test_point(const char *what)
{
	static const injected_target target;
	if (target.name[0] == '\0' || what == nullptr) {
		return;
	}
	if (strcmp(target.name, "*") == 0 || strcmp(target.name, what) == 0) {
		throw std::runtime_error("injected exception");
	}
}
