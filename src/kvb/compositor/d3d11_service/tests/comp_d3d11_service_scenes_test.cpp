// Layer and blit shaders drawn on Wine's device and read back: quad, flip-Y,
// cylinder height, the equirect band's discard, alpha blending (environment
// blend mode 3), a 1:1 blit, the blit variants' shader pairs, and a compiler
// refusing an optional shader.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_shaders.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kSize = 64;
constexpr uint32_t kBlue = 0xFFFF0000u; // RGBA8 little-endian: A B G R
constexpr uint32_t kRed = 0xFF0000FFu;
constexpr uint32_t kGreen = 0xFF00FF00u;

struct scene
{
	kvb_system_compositor *xsysc = nullptr;
	d3d11_service_system *sys = nullptr;
	com_ref<ID3D11Texture2D> target;
	com_ref<ID3D11RenderTargetView> rtv;

	scene()
	{
		EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS);
		if (xsysc == nullptr) {
			return;
		}
		sys = svc_system(xsysc);
		target = texture(kSize, kSize, nullptr, D3D11_BIND_RENDER_TARGET);
		sys->device->CreateRenderTargetView(target.get(), nullptr, rtv.put());
		clear(kBlue);
	}
	~scene() { kvb_syscomp_destroy(&xsysc); }

	com_ref<ID3D11Texture2D>
	texture(uint32_t w, uint32_t h, const uint32_t *pixels, UINT bind = D3D11_BIND_SHADER_RESOURCE)
	{
		D3D11_TEXTURE2D_DESC d = {};
		d.Width = w;
		d.Height = h;
		d.MipLevels = 1;
		d.ArraySize = 1;
		d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		d.SampleDesc.Count = 1;
		d.BindFlags = bind;
		D3D11_SUBRESOURCE_DATA data = {pixels, w * 4, 0};
		com_ref<ID3D11Texture2D> t;
		sys->device->CreateTexture2D(&d, pixels != nullptr ? &data : nullptr, t.put());
		return t;
	}
	com_ref<ID3D11ShaderResourceView>
	source(uint32_t w, uint32_t h, const std::vector<uint32_t> &pixels)
	{
		com_ref<ID3D11Texture2D> t = texture(w, h, pixels.data());
		com_ref<ID3D11ShaderResourceView> v;
		sys->device->CreateShaderResourceView(t.get(), nullptr, v.put());
		return v;
	}
	void
	clear(uint32_t rgba)
	{
		const float c[4] = {(rgba & 0xFF) / 255.0f, ((rgba >> 8) & 0xFF) / 255.0f, ((rgba >> 16) & 0xFF) / 255.0f,
		                    ((rgba >> 24) & 0xFF) / 255.0f};
		sys->context->ClearRenderTargetView(rtv.get(), c);
	}
	std::vector<uint32_t>
	pixels()
	{
		D3D11_TEXTURE2D_DESC d;
		target->GetDesc(&d);
		d.Usage = D3D11_USAGE_STAGING;
		d.BindFlags = 0;
		d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		com_ref<ID3D11Texture2D> staging;
		std::vector<uint32_t> out;
		if (FAILED(sys->device->CreateTexture2D(&d, nullptr, staging.put()))) {
			return out;
		}
		sys->context->CopyResource(staging.get(), target.get());
		D3D11_MAPPED_SUBRESOURCE map;
		if (FAILED(sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map))) {
			return out;
		}
		for (uint32_t y = 0; y < kSize; y++) {
			const auto *row = reinterpret_cast<const uint32_t *>(static_cast<const uint8_t *>(map.pData) + y * map.RowPitch);
			out.insert(out.end(), row, row + kSize);
		}
		sys->context->Unmap(staging.get(), 0);
		return out;
	}
	uint32_t
	at(const std::vector<uint32_t> &px, uint32_t x, uint32_t y)
	{
		return px.empty() ? 0 : px[y * kSize + x];
	}
};

svc_layer_cb
base_cb()
{
	svc_layer_cb cb = {};
	for (int i = 0; i < 4; i++) {
		cb.matrix[i * 5] = 1.0f; // identity
		cb.color_scale[i] = 1.0f;
	}
	cb.post_transform[2] = 1.0f;
	cb.post_transform[3] = 1.0f;
	return cb;
}

// The cases draw on one system compositor: each new device compiles its
// shaders again inside Wine and Mesa at the first draw of each state (a
// second or more a scene), and no case needs a device of its own but the
// one whose compiler refuses a shader at the start. Each case starts on the
// target cleared to blue, as on a new scene.
class ServiceScenes : public ::testing::Test
{
protected:
	static void
	SetUpTestSuite()
	{
		shared_ = new scene();
	}
	static void
	TearDownTestSuite()
	{
		delete shared_;
		shared_ = nullptr;
	}
	static scene &
	shared()
	{
		if (shared_->sys != nullptr) {
			shared_->clear(kBlue);
		}
		return *shared_;
	}

private:
	static scene *shared_;
};

scene *ServiceScenes::shared_ = nullptr;

// Shaders taken out of a pipeline while alive, put back when it goes.
struct shaders_taken_out
{
	std::vector<std::pair<com_ref<ID3D11PixelShader> *, com_ref<ID3D11PixelShader>>> kept;
	void
	take(com_ref<ID3D11PixelShader> &slot)
	{
		kept.emplace_back(&slot, std::move(slot));
	}
	~shaders_taken_out()
	{
		for (auto &[slot, shader] : kept) {
			*slot = std::move(shader);
		}
	}
};

// A blit of a 1 x 1 source stretched over the whole target.
svc_blit_cb
one_texel_over_the_target()
{
	svc_blit_cb cb = {};
	cb.src_rect[2] = cb.src_rect[3] = 1.0f;
	cb.src_size[0] = cb.src_size[1] = 1.0f;
	cb.dst_size[0] = cb.dst_size[1] = kSize;
	cb.dst_rect_wh[0] = cb.dst_rect_wh[1] = kSize;
	return cb;
}

// Near each channel within 3 of 255.
bool
close_to(uint32_t got, uint32_t want)
{
	for (int s = 0; s < 32; s += 8) {
		const int d = static_cast<int>((got >> s) & 0xFF) - static_cast<int>((want >> s) & 0xFF);
		if (d > 3 || d < -3) {
			return false;
		}
	}
	return true;
}

TEST_F(ServiceScenes, PipelineBuiltWithinWinesCompiler)
{
	scene &s = shared();
	ASSERT_NE(s.sys, nullptr);
	ASSERT_NE(s.sys->pipeline, nullptr);
	EXPECT_TRUE(s.sys->pipeline->resources_ok);
	EXPECT_TRUE(s.sys->pipeline->shaders_ok);
	for (int k = 0; k < 4; k++) {
		EXPECT_TRUE(s.sys->pipeline->layer_vs[k]) << "kind " << k;
		EXPECT_TRUE(s.sys->pipeline->layer_ps[k]) << "kind " << k;
	}
	EXPECT_TRUE(s.sys->pipeline->blit_layered_ps);
	EXPECT_TRUE(s.sys->pipeline->blit_compose_ps);
	EXPECT_TRUE(s.sys->pipeline->blit_blur_ps);
}

TEST_F(ServiceScenes, QuadAndFlipY)
{
	scene &s = shared();
	ASSERT_NE(s.sys, nullptr);
	// Top two rows red, bottom two green.
	const std::vector<uint32_t> src = {kRed,   kRed,   kRed,   kRed,   kRed,   kRed,   kRed,   kRed,
	                                   kGreen, kGreen, kGreen, kGreen, kGreen, kGreen, kGreen, kGreen};
	com_ref<ID3D11ShaderResourceView> srv = s.source(4, 4, src);
	struct
	{
		const char *label;
		bool flip;
		uint32_t top;
		uint32_t bottom;
	} cases[] = {{"upright", false, kRed, kGreen}, {"flip-Y through the post transform", true, kGreen, kRed}};
	for (const auto &c : cases) {
		s.clear(kBlue);
		svc_layer_cb cb = base_cb();
		if (c.flip) {
			cb.post_transform[1] = 1.0f;
			cb.post_transform[3] = -1.0f;
		}
		ASSERT_TRUE(svc_draw_layer(s.sys->context.get(), s.sys->pipeline, SVC_LAYER_QUAD, false, s.rtv.get(), kSize,
		                           kSize, srv.get(), cb, SVC_BLEND_OPAQUE))
		    << c.label;
		const std::vector<uint32_t> px = s.pixels();
		// The quad spans -0.5..0.5 in clip space: the middle half of the target.
		EXPECT_EQ(s.at(px, 32, 18), c.top) << c.label;
		EXPECT_EQ(s.at(px, 32, 45), c.bottom) << c.label;
		EXPECT_EQ(s.at(px, 8, 8), kBlue) << c.label << ": outside the quad";
		EXPECT_EQ(s.at(px, 32, 60), kBlue) << c.label;
	}
}

TEST_F(ServiceScenes, CylinderHeight)
{
	scene &s = shared();
	ASSERT_NE(s.sys, nullptr);
	com_ref<ID3D11ShaderResourceView> srv = s.source(1, 1, {kRed});
	struct
	{
		const char *label;
		float aspect;
		uint32_t inside_y;
		uint32_t outside_y; // kBlue there, or UINT32_MAX for none
	} cases[] = {
	    {"angle 1, radius 2, aspect 2: 1.0 high", 2.0f, 18, 12},
	    {"aspect 4: 0.5 high", 4.0f, 26, 20},
	};
	for (const auto &c : cases) {
		s.clear(kBlue);
		svc_layer_cb cb = base_cb();
		// Orthographic: x halved, y as is, depth flattened.
		cb.matrix[0] = 0.5f;
		cb.matrix[10] = 0.0f;
		cb.extra[0] = 2.0f;     // radius
		cb.extra[1] = 1.0f;     // central angle
		cb.extra[2] = c.aspect; // aspect ratio
		ASSERT_TRUE(svc_draw_layer(s.sys->context.get(), s.sys->pipeline, SVC_LAYER_CYLINDER, false, s.rtv.get(),
		                           kSize, kSize, srv.get(), cb, SVC_BLEND_OPAQUE))
		    << c.label;
		const std::vector<uint32_t> px = s.pixels();
		EXPECT_EQ(s.at(px, 32, c.inside_y), kRed) << c.label;
		EXPECT_EQ(s.at(px, 32, kSize - 1 - c.inside_y), kRed) << c.label;
		EXPECT_EQ(s.at(px, 32, c.outside_y), kBlue) << c.label;
		EXPECT_EQ(s.at(px, 32, kSize - 1 - c.outside_y), kBlue) << c.label;
	}
}

TEST_F(ServiceScenes, EquirectBandDiscardsOutside)
{
	scene &s = shared();
	ASSERT_NE(s.sys, nullptr);
	com_ref<ID3D11ShaderResourceView> srv = s.source(1, 1, {kRed});
	svc_layer_cb cb = base_cb();
	// A 90 degree view straight ahead; the band covers the middle 45 degrees.
	cb.extra[0] = -1.0f; // to_tangent: offset -1, -1, extent 2, 2
	cb.extra[1] = -1.0f;
	cb.extra[2] = 2.0f;
	cb.extra[3] = 2.0f;
	cb.extra[4] = 0.0f;                    // radius 0: infinitely far
	cb.extra[5] = 3.14159265f / 4.0f;      // central horizontal angle
	cb.extra[6] = 3.14159265f / 2.0f;      // upper vertical angle
	cb.extra[7] = -3.14159265f / 2.0f;     // lower vertical angle
	ASSERT_TRUE(svc_draw_layer(s.sys->context.get(), s.sys->pipeline, SVC_LAYER_EQUIRECT2, false, s.rtv.get(), kSize,
	                           kSize, srv.get(), cb, SVC_BLEND_OPAQUE));
	const std::vector<uint32_t> px = s.pixels();
	EXPECT_EQ(s.at(px, 32, 32), kRed) << "inside the band";
	EXPECT_EQ(s.at(px, 2, 32), kBlue) << "outside: discarded, what lay beneath stays";
	EXPECT_EQ(s.at(px, 61, 32), kBlue);
	// tan(22.5 degrees) = 0.414 of the half width: columns 19..44 are inside.
	EXPECT_EQ(s.at(px, 22, 32), kRed);
	EXPECT_EQ(s.at(px, 16, 32), kBlue);
}

TEST_F(ServiceScenes, AlphaBlendOverWhatIsBeneath)
{
	scene &s = shared();
	ASSERT_NE(s.sys, nullptr);
	com_ref<ID3D11ShaderResourceView> srv = s.source(1, 1, {0x800000FFu}); // red, alpha 0.5
	struct
	{
		const char *label;
		svc_blend blend;
		uint32_t expected;
	} cases[] = {
	    {"blend mode 3 (alpha)", SVC_BLEND_ALPHA, 0xFF800080u},
	    {"opaque", SVC_BLEND_OPAQUE, 0x800000FFu},
	    {"premultiplied", SVC_BLEND_PREMULTIPLIED, 0xFF8000FFu},
	};
	for (const auto &c : cases) {
		s.clear(kBlue);
		ASSERT_TRUE(svc_draw_layer(s.sys->context.get(), s.sys->pipeline, SVC_LAYER_QUAD, false, s.rtv.get(), kSize,
		                           kSize, srv.get(), base_cb(), c.blend))
		    << c.label;
		const uint32_t got = s.at(s.pixels(), 32, 32);
		EXPECT_TRUE(close_to(got, c.expected)) << c.label << ": got 0x" << std::hex << got;
	}
}

TEST_F(ServiceScenes, BlitOneToOneAtTheOffset)
{
	scene &s = shared();
	ASSERT_NE(s.sys, nullptr);
	com_ref<ID3D11ShaderResourceView> srv =
	    s.source(4, 2, {kRed, kRed, kGreen, kGreen, kRed, kRed, kGreen, kGreen});
	svc_blit_cb cb = {};
	cb.src_rect[2] = 4.0f;
	cb.src_rect[3] = 2.0f;
	cb.src_size[0] = 4.0f;
	cb.src_size[1] = 2.0f;
	cb.dst_offset[0] = 10.0f;
	cb.dst_offset[1] = 20.0f;
	cb.dst_size[0] = kSize;
	cb.dst_size[1] = kSize;
	ASSERT_TRUE(svc_draw_blit(s.sys->context.get(), s.sys->pipeline, s.rtv.get(), kSize, kSize, srv.get(), cb, false,
	                          SVC_BLEND_OPAQUE));
	const std::vector<uint32_t> px = s.pixels();
	EXPECT_EQ(s.at(px, 10, 20), kRed) << "extent 0: the source's own size";
	EXPECT_EQ(s.at(px, 11, 21), kRed);
	EXPECT_EQ(s.at(px, 12, 20), kGreen);
	EXPECT_EQ(s.at(px, 13, 21), kGreen);
	EXPECT_EQ(s.at(px, 14, 20), kBlue) << "ends after 4 columns";
	EXPECT_EQ(s.at(px, 10, 22), kBlue) << "ends after 2 rows";
	EXPECT_EQ(s.at(px, 9, 20), kBlue);

	// Solid colour mode (selector 2) fills the destination rectangle.
	cb.convert_srgb = 2.0f;
	cb.src_rect[0] = 0.0f; // the colour: rgb of src_rect
	cb.src_rect[1] = 1.0f;
	cb.src_rect[2] = 0.0f;
	cb.dst_rect_wh[0] = 8.0f;
	cb.dst_rect_wh[1] = 8.0f;
	cb.dst_offset[0] = 40.0f;
	ASSERT_TRUE(svc_draw_blit(s.sys->context.get(), s.sys->pipeline, s.rtv.get(), kSize, kSize, srv.get(), cb, false,
	                          SVC_BLEND_OPAQUE));
	const std::vector<uint32_t> solid = s.pixels();
	EXPECT_EQ(s.at(solid, 44, 24), kGreen);
	EXPECT_EQ(s.at(solid, 48, 24), kBlue);
}

// Each blit variant draws with its own pair: the compose variant never falls
// back to the plain shaders (they would encode a second time through the
// compose target's _SRGB view), but its array shader falls back to its own
// plain one.
TEST_F(ServiceScenes, BlitVariantDrawsOnlyWithItsOwnShaders)
{
	struct row
	{
		const char *label;
		svc_blit_variant variant;
		bool layered;
		bool drop_compose;         // the pipeline lacks the compose shader
		bool drop_layered_compose; // ... or only its array one
		bool drawn;
	} const rows[] = {
	    {"plain", SVC_BLIT_PLAIN, false, false, false, true},
	    {"compose", SVC_BLIT_COMPOSE, false, false, false, true},
	    {"compose without its array shader", SVC_BLIT_COMPOSE, true, false, true, true},
	    {"compose without its shaders", SVC_BLIT_COMPOSE, false, true, true, false},
	    {"plain while compose is missing", SVC_BLIT_PLAIN, false, true, true, true},
	};
	for (const row &r : rows) {
		scene &s = shared();
		ASSERT_NE(s.sys, nullptr) << r.label;
		svc_layer_pipeline *p = s.sys->pipeline;
		ASSERT_TRUE(p->blit_compose_ps && p->blit_layered_compose_ps) << r.label;
		shaders_taken_out out; // the pipeline whole again for the next row
		if (r.drop_compose) {
			out.take(p->blit_compose_ps);
		}
		if (r.drop_layered_compose) {
			out.take(p->blit_layered_compose_ps);
		}
		com_ref<ID3D11ShaderResourceView> srv = s.source(1, 1, {kRed});
		const svc_blit_cb cb = one_texel_over_the_target();
		// The layered row's source is flat: it is drawn right only through the
		// flat compose shader it falls back to.
		EXPECT_EQ(svc_draw_blit(s.sys->context.get(), p, s.rtv.get(), kSize, kSize, srv.get(), cb, r.layered,
		                        SVC_BLEND_OPAQUE, r.variant),
		          r.drawn)
		    << r.label;
		EXPECT_EQ(s.at(s.pixels(), 32, 32), r.drawn ? kRed : kBlue) << r.label;
	}
}

TEST_F(ServiceScenes, RefusedOptionalShaderStillStarts)
{
	log_capture logs;
	svc_shaders_override_layered_blit_source("this is not HLSL");
	scene s;
	svc_shaders_override_layered_blit_source(nullptr);
	ASSERT_NE(s.sys, nullptr);
	EXPECT_TRUE(s.sys->pipeline->shaders_ok);
	EXPECT_FALSE(s.sys->pipeline->blit_layered_ps);
	EXPECT_TRUE(s.sys->pipeline->blit_ps);
	EXPECT_EQ(logs.count("Failed to compile layered blit pixel shader (layered clients degrade)"), 1u);
	EXPECT_EQ(logs.count_containing("Failed to create layer shaders"), 0u);
	// A layered request falls back to the plain blit.
	com_ref<ID3D11ShaderResourceView> srv = s.source(1, 1, {kRed});
	const svc_blit_cb cb = one_texel_over_the_target();
	ASSERT_TRUE(svc_draw_blit(s.sys->context.get(), s.sys->pipeline, s.rtv.get(), kSize, kSize, srv.get(), cb, true,
	                          SVC_BLEND_OPAQUE));
	EXPECT_EQ(s.at(s.pixels(), 32, 32), kRed);
}

} // namespace
