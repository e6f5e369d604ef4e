// Smoke tests of the platform that every graphics test stands on: D3D11 with
// a shader compiled at run time, D3D12 with a copy, a Vulkan instance with a
// physical device, and a WGL OpenGL context.
#include <windows.h>
#include <d3d11.h>
#include <d3d12.h>
#include <d3dcompiler.h>
#include <dxgi1_6.h>
#include <vulkan/vulkan.h>
#include <GL/gl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Holds one COM reference in p and calls Release when it goes out of scope, so every ASSERT that
// returns early from a test still frees what it made; put() hands the address of p to a creation
// call, which fills it.
template <typename T> struct com_ptr {
	T *p = nullptr;
	~com_ptr() { if (p) p->Release(); }
	T **put() { return &p; }
	T *operator->() const { return p; }
	explicit operator bool() const { return p != nullptr; }
};

// The vertex shader needs no vertex buffer: ids 0, 1 and 2 give uv (0,0), (2,0) and (0,2), which
// map to clip positions (-1,1), (3,1) and (-1,-3), one triangle covering the whole viewport.
// SV_Position x in the pixel shader is a pixel centre, at least 0.5, so every pixel takes (0.5, 0,
// 1, 1).
const char kShader[] = R"(
struct vs_out { float4 pos : SV_Position; };
vs_out vs_main(uint id : SV_VertexID)
{
	vs_out o;
	float2 uv = float2((id << 1) & 2, id & 2);
	o.pos = float4(uv * float2(2, -2) + float2(-1, 1), 0, 1);
	return o;
}
float4 ps_main(vs_out i) : SV_Target
{
	float v = sqrt(0.25);              // 0.5
	if (i.pos.x >= 0.0)
		return float4(v, 1.0 - v * 2.0, 1.0, 1.0);
	return float4(0, 0, 0, 1);
}
)";

// Compiles one entry point of kShader for the given profile; the length leaves out the terminating
// NUL. On failure it records a non-fatal expectation with the compiler's message and returns an
// empty pointer, which the caller must check.
com_ptr<ID3DBlob> compile(const char *entry, const char *target)
{
	com_ptr<ID3DBlob> code, errors;
	HRESULT hr = D3DCompile(kShader, sizeof(kShader) - 1, "smoke", nullptr, nullptr, entry, target, 0, 0,
	                        code.put(), errors.put());
	EXPECT_TRUE(SUCCEEDED(hr)) << entry << ": "
	                           << (errors ? static_cast<const char *>(errors->GetBufferPointer()) : "no message");
	return code;
}

TEST(PlatformSmoke, D3D11DrawWithRuntimeCompiledShaderReadsBack)
{
	com_ptr<ID3D11Device> dev;
	com_ptr<ID3D11DeviceContext> ctx;
	D3D_FEATURE_LEVEL level{};
	ASSERT_EQ(S_OK, D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
	                                  dev.put(), &level, ctx.put()));
	EXPECT_GE(level, D3D_FEATURE_LEVEL_11_0);

	com_ptr<ID3DBlob> vs_code = compile("vs_main", "vs_5_0");
	com_ptr<ID3DBlob> ps_code = compile("ps_main", "ps_5_0");
	ASSERT_TRUE(vs_code && ps_code);
	com_ptr<ID3D11VertexShader> vs;
	com_ptr<ID3D11PixelShader> ps;
	ASSERT_EQ(S_OK, dev->CreateVertexShader(vs_code->GetBufferPointer(), vs_code->GetBufferSize(), nullptr, vs.put()));
	ASSERT_EQ(S_OK, dev->CreatePixelShader(ps_code->GetBufferPointer(), ps_code->GetBufferSize(), nullptr, ps.put()));

	// A 4x4 RGBA8 render target, then a staging texture with the same size and format, since only
	// a staging texture can be mapped for reading on the CPU.
	D3D11_TEXTURE2D_DESC td{};
	td.Width = td.Height = 4;
	td.MipLevels = td.ArraySize = 1;
	td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	td.SampleDesc.Count = 1;
	td.Usage = D3D11_USAGE_DEFAULT;
	td.BindFlags = D3D11_BIND_RENDER_TARGET;
	com_ptr<ID3D11Texture2D> target, staging;
	ASSERT_EQ(S_OK, dev->CreateTexture2D(&td, nullptr, target.put()));
	td.Usage = D3D11_USAGE_STAGING;
	td.BindFlags = 0;
	td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	ASSERT_EQ(S_OK, dev->CreateTexture2D(&td, nullptr, staging.put()));
	com_ptr<ID3D11RenderTargetView> rtv;
	ASSERT_EQ(S_OK, dev->CreateRenderTargetView(target.p, nullptr, rtv.put()));

	// Cleared to all zeros first, so a pixel the draw missed would read alpha 0 and fail the
	// checks. Draw(3, 0) runs with no input layout because the vertex shader builds its positions
	// from SV_VertexID.
	const float clear[4] = {0, 0, 0, 0};
	ctx->ClearRenderTargetView(rtv.p, clear);
	ctx->OMSetRenderTargets(1, &rtv.p, nullptr);
	D3D11_VIEWPORT vp{0, 0, 4, 4, 0, 1};
	ctx->RSSetViewports(1, &vp);
	ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	ctx->VSSetShader(vs.p, nullptr, 0);
	ctx->PSSetShader(ps.p, nullptr, 0);
	ctx->Draw(3, 0);
	ctx->CopyResource(staging.p, target.p);

	D3D11_MAPPED_SUBRESOURCE map{};
	ASSERT_EQ(S_OK, ctx->Map(staging.p, 0, D3D11_MAP_READ, 0, &map));
	// Reads pixel (2, 2): two rows down by RowPitch, which can be wider than 4 x 4 bytes, then two
	// pixels across at 4 bytes each.
	const uint8_t *px = static_cast<const uint8_t *>(map.pData) + map.RowPitch * 2 + 4 * 2;
	uint8_t r = px[0], g = px[1], b = px[2], a = px[3];
	ctx->Unmap(staging.p, 0);
	// sqrt(0.25) = 0.5 -> 127 or 128; 1 - 2 * 0.5 = 0.
	EXPECT_NEAR(r, 128, 1);
	EXPECT_EQ(g, 0);
	EXPECT_EQ(b, 255);
	EXPECT_EQ(a, 255);
}

// Copies 256 bytes from an upload buffer to a readback buffer on a copy queue, waits on a fence,
// then compares every byte.
TEST(PlatformSmoke, D3D12CopyQueueCopiesABuffer)
{
	com_ptr<ID3D12Device> dev;
	ASSERT_EQ(S_OK, D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(dev.put())));

	D3D12_COMMAND_QUEUE_DESC qd{};
	qd.Type = D3D12_COMMAND_LIST_TYPE_COPY;
	com_ptr<ID3D12CommandQueue> queue;
	ASSERT_EQ(S_OK, dev->CreateCommandQueue(&qd, IID_PPV_ARGS(queue.put())));
	com_ptr<ID3D12CommandAllocator> alloc;
	ASSERT_EQ(S_OK, dev->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COPY, IID_PPV_ARGS(alloc.put())));
	com_ptr<ID3D12GraphicsCommandList> list;
	ASSERT_EQ(S_OK, dev->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, alloc.p, nullptr, IID_PPV_ARGS(list.put())));

	const UINT64 size = 256;
	// Upload-heap buffers must start in GENERIC_READ and readback-heap buffers in COPY_DEST, which
	// is why each call passes its own state.
	auto make_buffer = [&](D3D12_HEAP_TYPE heap, D3D12_RESOURCE_STATES state, ID3D12Resource **out) {
		D3D12_HEAP_PROPERTIES hp{};
		hp.Type = heap;
		D3D12_RESOURCE_DESC rd{};
		rd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
		rd.Width = size;
		rd.Height = rd.DepthOrArraySize = rd.MipLevels = 1;
		rd.SampleDesc.Count = 1;
		rd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
		return dev->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state, nullptr, IID_PPV_ARGS(out));
	};
	com_ptr<ID3D12Resource> upload, readback;
	ASSERT_EQ(S_OK, make_buffer(D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, upload.put()));
	ASSERT_EQ(S_OK, make_buffer(D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, readback.put()));

	void *mapped = nullptr;
	ASSERT_EQ(S_OK, upload->Map(0, nullptr, &mapped));
	// The pattern wraps at a byte: i = 40 gives 283, stored as 27.
	for (UINT64 i = 0; i < size; i++)
		static_cast<uint8_t *>(mapped)[i] = static_cast<uint8_t>(i * 7 + 3);
	upload->Unmap(0, nullptr);

	list->CopyBufferRegion(readback.p, 0, upload.p, 0, size);
	ASSERT_EQ(S_OK, list->Close());
	ID3D12CommandList *lists[] = {list.p};
	queue->ExecuteCommandLists(1, lists);

	com_ptr<ID3D12Fence> fence;
	ASSERT_EQ(S_OK, dev->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.put())));
	// The queue sets the fence to 1 only after the copy, and the event fires when it gets there;
	// the wait is bounded at 10 s so a lost device cannot hang the test.
	ASSERT_EQ(S_OK, queue->Signal(fence.p, 1));
	HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	ASSERT_EQ(S_OK, fence->SetEventOnCompletion(1, ev));
	ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 10000));
	CloseHandle(ev);

	// Maps the whole buffer for reading; the empty range at Unmap says the CPU wrote nothing.
	D3D12_RANGE range{0, static_cast<SIZE_T>(size)};
	ASSERT_EQ(S_OK, readback->Map(0, &range, &mapped));
	int mismatches = 0;
	for (UINT64 i = 0; i < size; i++)
		mismatches += static_cast<uint8_t *>(mapped)[i] != static_cast<uint8_t>(i * 7 + 3);
	D3D12_RANGE none{0, 0};
	readback->Unmap(0, &none);
	EXPECT_EQ(mismatches, 0);
}

TEST(PlatformSmoke, VulkanInstanceFindsAPhysicalDevice)
{
	// The Vulkan loader is loaded at run time; vkCreateInstance is a global command, so it is
	// fetched with a null instance, and the rest through the instance.
	HMODULE lib = LoadLibraryW(L"vulkan-1.dll");
	ASSERT_NE(lib, nullptr) << "vulkan-1.dll not found";
	auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
	    reinterpret_cast<void *>(GetProcAddress(lib, "vkGetInstanceProcAddr")));
	ASSERT_NE(gipa, nullptr);
	auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(nullptr, "vkCreateInstance"));
	ASSERT_NE(create, nullptr);

	VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
	app.pApplicationName = "platform smoke";
	app.apiVersion = VK_API_VERSION_1_3;
	VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
	ci.pApplicationInfo = &app;
	VkInstance inst = VK_NULL_HANDLE;
	ASSERT_EQ(VK_SUCCESS, create(&ci, nullptr, &inst)) << "is DISPLAY set?";

	auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(inst, "vkEnumeratePhysicalDevices"));
	auto props = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(gipa(inst, "vkGetPhysicalDeviceProperties"));
	auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(gipa(inst, "vkDestroyInstance"));
	uint32_t count = 0;
	EXPECT_EQ(VK_SUCCESS, enumerate(inst, &count, nullptr));
	ASSERT_GE(count, 1u);
	VkPhysicalDevice pd = VK_NULL_HANDLE;
	// With count set to 1 the second call fetches only the first device, and only that device's
	// minor API version is checked.
	count = 1;
	enumerate(inst, &count, &pd);
	VkPhysicalDeviceProperties p{};
	props(pd, &p);
	EXPECT_GE(VK_API_VERSION_MINOR(p.apiVersion), 3u) << p.deviceName;
	destroy(inst, nullptr);
	FreeLibrary(lib);
}

// A legacy context has to be current first, because wglGetProcAddress returns
// wglCreateContextAttribsARB only while a context is current. CS_OWNDC keeps one device context
// for the window across GetDC calls.
TEST(PlatformSmoke, WglContextReportsOpenGL45)
{
	HINSTANCE inst = GetModuleHandleW(nullptr);
	WNDCLASSW wc{};
	wc.style = CS_OWNDC;
	wc.lpfnWndProc = DefWindowProcW;
	wc.hInstance = inst;
	wc.lpszClassName = L"HalvornSmokeGL";
	RegisterClassW(&wc);
	HWND wnd = CreateWindowW(wc.lpszClassName, L"smoke", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr, inst,
	                         nullptr);
	ASSERT_NE(wnd, nullptr);
	HDC dc = GetDC(wnd);
	PIXELFORMATDESCRIPTOR pfd{};
	pfd.nSize = sizeof(pfd);
	pfd.nVersion = 1;
	pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
	pfd.iPixelType = PFD_TYPE_RGBA;
	pfd.cColorBits = 32;
	int fmt = ChoosePixelFormat(dc, &pfd);
	ASSERT_NE(fmt, 0);
	ASSERT_TRUE(SetPixelFormat(dc, fmt, &pfd));
	HGLRC rc = wglCreateContext(dc);
	ASSERT_NE(rc, nullptr);
	ASSERT_TRUE(wglMakeCurrent(dc, rc));

	// A 4.5 compatibility context through WGL_ARB_create_context.
	using create_attribs_fn = HGLRC(WINAPI *)(HDC, HGLRC, const int *);
	auto create_attribs = reinterpret_cast<create_attribs_fn>(
	    reinterpret_cast<void *>(wglGetProcAddress("wglCreateContextAttribsARB")));
	ASSERT_NE(create_attribs, nullptr);
	// Pairs of attribute name and value, ended by the zero.
	const int attribs[] = {0x2091 /* MAJOR */, 4, 0x2092 /* MINOR */, 5, 0x9126 /* PROFILE_MASK */,
	                       0x2 /* COMPATIBILITY */, 0};
	HGLRC rc45 = create_attribs(dc, nullptr, attribs);
	ASSERT_NE(rc45, nullptr);
	ASSERT_TRUE(wglMakeCurrent(dc, rc45));
	const char *version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
	ASSERT_NE(version, nullptr);
	// A version string starting "4.6" parses to major 4, minor 6, giving 46, which passes the 45
	// bound.
	int major = 0, minor = 0;
	ASSERT_EQ(2, sscanf(version, "%d.%d", &major, &minor)) << version;
	EXPECT_GE(major * 10 + minor, 45) << version;

	// The context is released from the thread before the two contexts are deleted.
	wglMakeCurrent(nullptr, nullptr);
	wglDeleteContext(rc45);
	wglDeleteContext(rc);
	ReleaseDC(wnd, dc);
	DestroyWindow(wnd);
}

} // namespace

// A program that crashes ends with a failing exit code instead of waiting
// for ever in a crash dialog that nobody under the harness answers. The child is this program
// with a window up, crashing on its main thread outside the test
// framework's handler.
TEST(PlatformSmoke, ACrashingProgramEndsInsteadOfWaitingInADialog)
{
	// Only the child started below has the variable set. The divisor is volatile so the division
	// is done at run time; integer division by zero raises a structured exception, which the
	// child's --gtest_catch_exceptions=0 leaves uncaught. FAIL is reached only if the program
	// survives it.
	if (GetEnvironmentVariableW(L"HVN_SMOKE_CRASH", nullptr, 0) != 0) {
		HWND w = CreateWindowExW(0, L"STATIC", L"crash", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
		                         nullptr, nullptr, nullptr);
		ASSERT_NE(w, nullptr);
		volatile int zero = 0;
		volatile int quotient = 1 / zero;
		(void)quotient;
		FAIL() << "the crash did not end the program";
	}
	wchar_t self[MAX_PATH] = {};
	ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
	// Starts this same program with a filter, so the child runs only this test.
	std::wstring cmd = std::wstring(L"\"") + self +
	                   L"\" --gtest_catch_exceptions=0 "
	                   L"--gtest_filter=PlatformSmoke.ACrashingProgramEndsInsteadOfWaitingInADialog";
	// The variable is set just for CreateProcess, whose null environment makes the child inherit
	// it, and cleared right after so that later tests in this process see the parent branch.
	ASSERT_TRUE(SetEnvironmentVariableW(L"HVN_SMOKE_CRASH", L"1"));
	STARTUPINFOW si = {sizeof(si)};
	PROCESS_INFORMATION pi = {};
	const BOOL made = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
	SetEnvironmentVariableW(L"HVN_SMOKE_CRASH", nullptr);
	ASSERT_TRUE(made) << "error " << GetLastError();
	// The exit code is read before any terminate; if the child still runs after 60 s it is killed
	// so that no process outlives the test.
	const DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
	DWORD code = 0;
	GetExitCodeProcess(pi.hProcess, &code);
	if (waited != WAIT_OBJECT_0) {
		TerminateProcess(pi.hProcess, 1);
	}
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	ASSERT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "the crashed program still runs after 60 s";
	EXPECT_NE(code, 0u) << "a crash ended with success";
}
