// Graphics-buffer handle references: duplicates that outlive the original,
// refusals, and unref of empty holders.
#include "u_handles.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

bool
handle_open(HANDLE h)
{
	DWORD flags = 0;
	return GetHandleInformation(h, &flags) != 0;
}

TEST(GraphicsBuffer, RefDuplicatesWithTheSameAccessAndNotInheritable)
{
	// A named-less file mapping stands in for a shared texture's NT handle.
	HANDLE orig = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
	ASSERT_NE(orig, nullptr);
	SetHandleInformation(orig, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

	kvb_graphics_buffer_handle dup = u_graphics_buffer_ref(orig);
	ASSERT_NE(dup, nullptr);
	EXPECT_NE(dup, orig);

	DWORD flags = 0;
	ASSERT_TRUE(GetHandleInformation(dup, &flags));
	EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

	// Same object: data written through one view shows in the other.
	auto *a = static_cast<volatile char *>(MapViewOfFile(orig, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
	ASSERT_NE(a, nullptr);
	a[10] = 'Q';
	CloseHandle(orig);
	auto *b = static_cast<volatile char *>(MapViewOfFile(dup, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
	ASSERT_NE(b, nullptr) << "duplicate lost write access or died with the original";
	EXPECT_EQ(b[10], 'Q');
	UnmapViewOfFile(const_cast<char *>(a));
	UnmapViewOfFile(const_cast<char *>(b));

	u_graphics_buffer_unref(&dup);
	EXPECT_EQ(dup, nullptr);
}

TEST(GraphicsBuffer, RefRefusesNullAndInvalidHandles)
{
	EXPECT_EQ(u_graphics_buffer_ref(nullptr), nullptr);

	// A handle value that was closed.
	HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	ASSERT_NE(ev, nullptr);
	CloseHandle(ev);
	EXPECT_EQ(u_graphics_buffer_ref(ev), nullptr);
}

TEST(GraphicsBuffer, UnrefClosesAndClearsOnlySetHandles)
{
	u_graphics_buffer_unref(nullptr);

	kvb_graphics_buffer_handle empty = nullptr;
	u_graphics_buffer_unref(&empty);
	EXPECT_EQ(empty, nullptr);

	HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	ASSERT_NE(ev, nullptr);
	kvb_graphics_buffer_handle held = ev;
	u_graphics_buffer_unref(&held);
	EXPECT_EQ(held, nullptr);
	EXPECT_FALSE(handle_open(ev)) << "unref did not close the handle";
}

} // namespace
