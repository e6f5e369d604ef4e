// The pacing and metrics functions that plug-ins and tools resolve by name
// from HalvornClient.dll.

#include <gtest/gtest.h>
#include <windows.h>

namespace {

TEST(HalvornClientExports, PacingAndMetrics)
{
	HMODULE dll = LoadLibraryA("HalvornClient.dll");
	ASSERT_NE(dll, nullptr) << "error " << GetLastError();

	const char *names[] = {
	    "u_pa_factory_create",
	    "u_metrics_init",
	    "u_metrics_close",
	    "u_metrics_is_active",
	    "u_metrics_write_session_frame",
	    "u_metrics_write_used",
	    "u_metrics_write_system_frame",
	    "u_metrics_write_system_gpu_info",
	    "u_metrics_write_system_present_info",
	};
	for (const char *name : names) {
		EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
	}

	// The factory works through the export as it does inside the library.
	typedef int32_t (*create_func)(void **);
	create_func create = (create_func)(void (*)(void))GetProcAddress(dll, "u_pa_factory_create");
	ASSERT_NE(create, nullptr);
	void *factory = nullptr;
	EXPECT_EQ(create(&factory), 0);
	ASSERT_NE(factory, nullptr);
	// The factory's second operation is destroy.
	struct ops
	{
		void *create;
		void (*destroy)(void *);
	};
	static_cast<ops *>(factory)->destroy(factory);

	typedef bool (*is_active_func)(void);
	is_active_func is_active = (is_active_func)(void (*)(void))GetProcAddress(dll, "u_metrics_is_active");
	ASSERT_NE(is_active, nullptr);
	EXPECT_FALSE(is_active()) << "nothing opened the metrics file in this process";

	FreeLibrary(dll);
}

} // namespace
