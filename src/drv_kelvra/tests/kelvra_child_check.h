// A check inside a child scenario of the plug-in's tests: prints what failed
// (the parent shows the child's output) and counts it; the scenario returns
// the count as its exit code.
#pragma once

#include <cstdio>

inline int g_failures;

#define CHILD_CHECK(cond, ...)                                                                                         \
	do {                                                                                                           \
		if (!(cond)) {                                                                                         \
			g_failures++;                                                                                  \
			printf("CHECK FAILED line %d: %s: ", __LINE__, #cond);                                        \
			printf(__VA_ARGS__);                                                                           \
			printf("\n");                                                                                  \
		}                                                                                                      \
	} while (0)
