// Stand-in of the maker's face-tracker library ParallumeFaceTrackers.dll,
// for tests only: both predicting trackers answer the eyes a test set (by
// default a viewer 600 mm in front of the panel, eyes 64 mm apart) and
// remember the latency they were asked for.
#define PQ_SDK_BUILDING
#include "pq_sdk_control.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex g_mutex;
double g_left[3] = {-32.0, 0.0, 600.0};
double g_right[3] = {32.0, 0.0, 600.0};
std::atomic<uint64_t> g_eye_latency{0};
std::atomic<uint64_t> g_viewer_latency{0};
std::atomic<int> g_inside{0};
std::atomic<int> g_max_inside{0};

class standin_eye_tracker : public PQ::PredictingEyeTracker
{
public:
	void
	predict(uint64_t latency_us, PQ_eyePair &eyes) override
	{
		// Counts callers inside at once; the short sleep gives a caller
		// that does not serialise its predictions a chance to overlap.
		const int inside = ++g_inside;
		int seen = g_max_inside.load();
		while (inside > seen && !g_max_inside.compare_exchange_weak(seen, inside)) {
		}
		g_eye_latency = latency_us;
		{
			std::lock_guard<std::mutex> lock(g_mutex);
			for (int i = 0; i < 3; i++) {
				eyes.left[i] = g_left[i];
				eyes.right[i] = g_right[i];
			}
		}
		Sleep(1);
		--g_inside;
	}
};

class standin_viewer_tracker : public PQ::PredictingWeaverTracker
{
public:
	void
	predict(uint64_t latency_us, PQ_weaverPosition &position) override
	{
		g_viewer_latency = latency_us;
		std::lock_guard<std::mutex> lock(g_mutex);
		position.x = (g_left[0] + g_right[0]) / 2.0;
		position.y = (g_left[1] + g_right[1]) / 2.0;
		position.z = (g_left[2] + g_right[2]) / 2.0;
	}
};

} // namespace

PQ::PredictingEyeTracker *
PQ::PredictingEyeTracker::create(PQContext &)
{
	return new standin_eye_tracker();
}

PQ::PredictingWeaverTracker *
PQ::PredictingWeaverTracker::create(PQContext &)
{
	return new standin_viewer_tracker();
}

void
pq_sdk_trackers_set_eyes(const double left[3], const double right[3])
{
	std::lock_guard<std::mutex> lock(g_mutex);
	for (int i = 0; i < 3; i++) {
		g_left[i] = left[i];
		g_right[i] = right[i];
	}
}

uint64_t
pq_sdk_trackers_last_eye_latency()
{
	return g_eye_latency;
}

uint64_t
pq_sdk_trackers_last_viewer_latency()
{
	return g_viewer_latency;
}

int
pq_sdk_trackers_max_concurrent_predictions()
{
	return g_max_inside.load();
}
