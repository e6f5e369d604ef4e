// The background capture's hand-over: what happens to captured frames on the
// capture's own device, apart from how the capture was set up.
//
// Each poll drains the frame pool (every frame but the newest is closed
// unread), copies the newest into a picture the display processor reads,
// counts it (the count is the fence value its copy signals) and tags the
// picture with that value. A reader that waits on the fence reads picture 0,
// written every time. A reader that cannot wait (alternating) gets the two
// pictures written in turn, so the one it samples is never the one being
// written next, and picks the newest whose value the fence has reached.
//
// The pool is the Windows Runtime frame pool, or a test's fake behind the
// same interface; the fence is reached through two functions so that the
// logic runs where shared fences do not exist. C++ only, render thread only.
#pragma once

#include "kelvra_wgc.h"

#include <atomic>
#include <cstdint>
#include <functional>

struct kelvra_bg_fence_ops
{
	// Has the capture's device signal the value after the copies so far.
	std::function<void(uint64_t value)> signal;
	// The value the fence has reached, read without waiting.
	std::function<uint64_t()> completed;
};

class kelvra_bg_handover
{
public:
	// context: the capture's device's immediate context; picture: a
	// monitor-sized texture on that device (referenced).
	kelvra_bg_handover(ID3D11DeviceContext *context, ID3D11Texture2D *picture, kelvra_bg_fence_ops fence);
	~kelvra_bg_handover();
	kelvra_bg_handover(const kelvra_bg_handover &) = delete;
	kelvra_bg_handover &
	operator=(const kelvra_bg_handover &) = delete;

	// One poll: drains the pool and hands the newest frame over. True when a
	// frame was copied by this call.
	bool
	poll(kelvra_wgc::IDirect3D11CaptureFramePool *pool);

	// Frames copied so far: the fence value of the newest copy.
	uint64_t
	frame_counter() const
	{
		return frame_counter_.load();
	}
	bool
	has_frame() const
	{
		return has_frame_.load();
	}
	// A reader that cannot wait on the fence is present: from now on copies
	// alternate between the first picture and second (same size and format,
	// referenced).
	void
	alternate_with(ID3D11Texture2D *second);
	// The values each picture's newest copy signals (0: never written) and
	// the fence's completed value, read without waiting.
	void
	slots(uint64_t values[2], uint64_t *completed) const;
	// The picture the newest copy went to (null before the first).
	ID3D11Texture2D *
	newest_picture() const;

	// Process-wide, for the diagnostics that are logged once per process.
	static uint32_t
	polls_in_process();

private:
	bool
	copy_frame(kelvra_wgc::IDirect3D11CaptureFrame *frame);
	void
	log_first_frame_centre(ID3D11Texture2D *frame_texture);

	ID3D11DeviceContext *context_ = nullptr;
	ID3D11Texture2D *pictures_[2] = {};
	kelvra_bg_fence_ops fence_;
	bool alternating_ = false;
	uint32_t next_ = 0;
	int32_t newest_ = -1;
	uint64_t values_[2] = {0, 0};
	std::atomic<uint64_t> frame_counter_{0};
	std::atomic<bool> has_frame_{false};
};
