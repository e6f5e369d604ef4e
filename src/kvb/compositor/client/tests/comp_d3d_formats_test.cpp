// The Direct3D clients' format tables, both directions, and the list a
// client builds from the service's Vulkan formats.
#include "comp_d3d_formats.h"
#include "d3d_dxgi_typeless.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct pair_row
{
	uint32_t dxgi;
	uint32_t vk;
};

// Every pair the clients know; DXGI 13 converts one way only.
const pair_row kPairs[] = {{10, 97},  {11, 91},  {20, 130}, {28, 37}, {29, 43},  {40, 126},
                           {41, 100}, {45, 129}, {55, 124}, {87, 44}, {91, 50}};

TEST(D3DFormats, BothDirections)
{
	for (const pair_row &p : kPairs) {
		EXPECT_EQ(d3d_dxgi_format_to_vk(p.dxgi), p.vk) << "DXGI " << p.dxgi;
		EXPECT_EQ(d3d_vk_format_to_dxgi(p.vk), p.dxgi) << "Vk " << p.vk;
	}
}

TEST(D3DFormats, AcceptedButNeverListed)
{
	// R16G16B16A16_SNORM goes to the service as Vulkan 92...
	EXPECT_EQ(d3d_dxgi_format_to_vk(13), 92u);
	// ...but Vulkan 92 in the service's list gives the client nothing.
	EXPECT_EQ(d3d_vk_format_to_dxgi(92), 0u);
}

TEST(D3DFormats, UnknownFormats)
{
	for (uint32_t dxgi : {0u, 2u, 24u, 27u, 90u, 9u, 1000u}) {
		EXPECT_EQ(d3d_dxgi_format_to_vk(dxgi), 0u) << dxgi;
	}
	for (int64_t vk : {0LL, 64LL, 125LL, -1LL, 1LL << 40}) {
		EXPECT_EQ(d3d_vk_format_to_dxgi(vk), 0u) << vk;
	}
}

// The images of a swapchain of each accepted format (depth included) have
// the typeless member of its family; the typeless members and formats
// outside the families stay as they are.
TEST(D3DFormats, TypelessFamilies)
{
	const struct
	{
		uint32_t format, typeless;
	} rows[] = {{10, 9},  {11, 9},  {13, 9},  {20, 19}, {24, 23}, {28, 27}, {29, 27}, {40, 39},
	            {41, 39}, {45, 44}, {55, 53}, {87, 90}, {91, 90}, {9, 9},   {19, 19}, {23, 23},
	            {27, 27}, {39, 39}, {44, 44}, {53, 53}, {90, 90}, {2, 2},   {0, 0},   {12, 12}};
	for (const auto &r : rows) {
		EXPECT_EQ(d3d_dxgi_typeless(r.format), r.typeless) << r.format;
	}
}

struct skip_log
{
	std::vector<uint32_t> indices;
	std::vector<d3d_format_skip> why;
	static void
	note(void *u, uint32_t index, int64_t, uint32_t, d3d_format_skip why)
	{
		static_cast<skip_log *>(u)->indices.push_back(index);
		static_cast<skip_log *>(u)->why.push_back(why);
	}
};

struct list_case
{
	const char *name;
	std::vector<int64_t> vk;
	std::vector<int64_t> dxgi;
	std::vector<uint32_t> skipped;
};

const list_case kLists[] = {
    {"in the service's order", {43, 37, 50, 44, 126}, {29, 28, 91, 87, 40}, {}},
    {"formats without DXGI are left out", {43, 64, 125, 37}, {29, 28}, {1, 2}},
    {"nothing usable gives an empty list", {64, 125}, {}, {0, 1}},
    {"depth and R32 without the typeless test", {130, 129, 124, 100}, {20, 45, 55, 41}, {}},
    {"an empty list stays empty", {}, {}, {}},
};

class D3DFormatList : public ::testing::TestWithParam<list_case>
{};

TEST_P(D3DFormatList, FromTheServicesVulkanFormats)
{
	const list_case &c = GetParam();
	std::vector<int64_t> out(c.vk.size() + 1, -1);
	skip_log log;
	const uint32_t n =
	    d3d_format_list_from_vk(c.vk.data(), (uint32_t)c.vk.size(), out.data(), skip_log::note, &log);
	out.resize(n);
	EXPECT_EQ(out, c.dxgi);
	EXPECT_EQ(log.indices, c.skipped);
	for (d3d_format_skip w : log.why) {
		EXPECT_EQ(w, D3D_FORMAT_NO_DXGI);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, D3DFormatList, ::testing::ValuesIn(kLists),
                         [](const ::testing::TestParamInfo<list_case> &i) { return "case" + std::to_string(i.index); });

} // namespace
