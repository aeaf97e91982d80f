// Drawing cost of one native city-view picture: the busy fixture scene (ground at zoom 1, 256
// buildings over about half the picture twice over, all 128 sprites with 16 affine ones, every
// priority, the see-through pass, the status layer on a third of the strips, a darken fade) at
// 1920 x 1080 and at 480 x 270, as one band on the calling thread and as four bands on four
// threads (kept threads at a barrier, the compositor's band pool, threads made per picture),
// and each of the four bands alone; one band also in the four-lane form where the eight-lane
// (AVX2) form runs. The 1920 x 1080 picture is checked against its pinned SHA-1 first; the
// four bands' first rows are printed. The jobs keep no depth buffer, as the compositor's do,
// but for one run of one band that keeps it.
// `cmake --build build/release --target bench_scene`.

#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "gba/digest.h"
#include "scene/city/band_pool.h"
#include "scene/scene_band.h"
#include "scene/scene_spans.h"
#include "scene_builder.h"

namespace {

constexpr const char* kBusy1080Sha1 = "6a4b3c90b6c6c240c61906f1ce522655957808fd";

// Three workers and the calling thread meet at a barrier before and after every picture, so
// the threads are made once, as the renderer's band pool does.
class FourBands {
public:
    explicit FourBands(const qelscene::BandJob* job) : job_(job), sync_(4) {
        for (int i = 0; i < 3; ++i) {
            workers_.emplace_back([this, i] {
                for (;;) {
                    sync_.arrive_and_wait();
                    if (stop_) return;
                    timed_band(i);
                    sync_.arrive_and_wait();
                }
            });
        }
    }
    ~FourBands() {
        stop_ = true;
        sync_.arrive_and_wait();
        for (std::thread& t : workers_) t.join();
    }
    void draw() {
        sync_.arrive_and_wait();
        timed_band(3);
        sync_.arrive_and_wait();
    }

    // Drawing time of the slowest band, summed over the pictures drawn: against the wall
    // time it tells time spent drawing from time spent waiting for a core.
    double slowest_band_ns() const { return static_cast<double>(slowest_total_ns_); }
    void end_picture() {
        slowest_total_ns_ += slowest_ns_.exchange(0);
    }

private:
    void timed_band(int band) {
        const auto start = std::chrono::steady_clock::now();
        qelscene::draw_band(*job_, band);
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        long long seen = slowest_ns_.load();
        while (ns > seen && !slowest_ns_.compare_exchange_weak(seen, ns)) {
        }
    }

    std::atomic<long long> slowest_ns_{0};
    long long slowest_total_ns_ = 0;
    const qelscene::BandJob* job_;
    std::barrier<> sync_;
    std::vector<std::thread> workers_;
    bool stop_ = false;
};

scenetest::SceneConsole& busy() {
    static scenetest::SceneConsole* console = [] {
        auto* c = new scenetest::SceneConsole;
        scenetest::build_busy(*c);
        return c;
    }();
    return *console;
}

// The job as the compositor posts it: no depth buffer kept for the caller (each band keeps
// the depth rows it is drawing); with `kept_depth`, the whole picture's depth rows kept too.
scenetest::SceneJob busy_job(s32 width, s32 height, int bands, scenetest::Picture* picture, bool kept_depth = false) {
    scenetest::SceneJob scene = scenetest::make_job(busy(), width, height, bands, picture);
    if (!kept_depth) scene.job.depth = nullptr;
    return scene;
}

void draw_busy(benchmark::State& state, s32 width, s32 height, int bands, bool kept_depth = false) {
    scenetest::Picture picture;
    scenetest::SceneJob scene = busy_job(width, height, bands, &picture, kept_depth);
    if (bands == 1) {
        for (auto _ : state) {
            qelscene::draw_band(scene.job, 0);
            benchmark::DoNotOptimize(picture.frame.data());
        }
    } else {
        FourBands pool(&scene.job);
        for (auto _ : state) {
            pool.draw();
            pool.end_picture();
            benchmark::DoNotOptimize(picture.frame.data());
        }
        state.counters["slowest_band_ms"] =
            benchmark::Counter(pool.slowest_band_ns() / 1e6 / static_cast<double>(state.iterations()));
    }
}

void BM_Busy1920x1080_OneBand(benchmark::State& state) { draw_busy(state, 1920, 1080, 1); }
// The same with the picture's depth rows kept in a caller's buffer.
void BM_Busy1920x1080_OneBandKeptDepth(benchmark::State& state) { draw_busy(state, 1920, 1080, 1, true); }
// The same with the four-lane loops only, as on a processor without AVX2.
void BM_Busy1920x1080_OneBandFourLanes(benchmark::State& state) {
    qelscene::detail::allow_wide_lanes(false);
    draw_busy(state, 1920, 1080, 1);
    qelscene::detail::allow_wide_lanes(true);
}

// Each of the four bands alone on the calling thread: how evenly the picture splits.
void BM_Busy1920x1080_BandOfFour(benchmark::State& state) {
    scenetest::Picture picture;
    scenetest::SceneJob scene = busy_job(1920, 1080, 4, &picture);
    const int band = static_cast<int>(state.range(0));
    for (auto _ : state) {
        qelscene::draw_band(scene.job, band);
        benchmark::DoNotOptimize(picture.frame.data());
    }
}
void BM_Busy1920x1080_FourBands(benchmark::State& state) { draw_busy(state, 1920, 1080, 4); }
// Four bands on four threads made for every picture, for comparison with the kept threads.
void BM_Busy1920x1080_FourNewThreads(benchmark::State& state) {
    scenetest::Picture picture;
    scenetest::SceneJob scene = busy_job(1920, 1080, 4, &picture);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int b = 0; b < 3; ++b) threads.emplace_back([&scene, b] { qelscene::draw_band(scene.job, b); });
        qelscene::draw_band(scene.job, 3);
        for (std::thread& t : threads) t.join();
        benchmark::DoNotOptimize(picture.frame.data());
    }
}
// Four bands on the compositor's band pool: three workers and the calling thread.
void BM_Busy1920x1080_FourBandsOnBandPool(benchmark::State& state) {
    scenetest::Picture picture;
    scenetest::SceneJob scene = busy_job(1920, 1080, 4, &picture);
    qelscene::BandPool pool(3);
    const auto run_band = [](const void* job, int band) {
        qelscene::draw_band(*static_cast<const qelscene::BandJob*>(job), band);
    };
    for (auto _ : state) {
        pool.run(run_band, &scene.job);
        benchmark::DoNotOptimize(picture.frame.data());
    }
}
void BM_Busy480x270_OneBand(benchmark::State& state) { draw_busy(state, 480, 270, 1); }
void BM_Busy480x270_FourBands(benchmark::State& state) { draw_busy(state, 480, 270, 4); }

BENCHMARK(BM_Busy1920x1080_OneBand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Busy1920x1080_OneBandKeptDepth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Busy1920x1080_OneBandFourLanes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Busy1920x1080_FourBands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Busy1920x1080_FourBandsOnBandPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Busy1920x1080_FourNewThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Busy1920x1080_BandOfFour)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Busy480x270_OneBand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Busy480x270_FourBands)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    scenetest::Picture picture;
    const scenetest::SceneJob scene = scenetest::make_job(busy(), 1920, 1080, 1, &picture);
    qelscene::draw_band(scene.job, 0);
    scenetest::Picture own_depth;
    qelscene::draw_band(busy_job(1920, 1080, 1, &own_depth).job, 0);
    for (const scenetest::Picture* drawn : {&picture, &own_depth}) {
        const std::string sha1 = gba::sha1(drawn->frame.data(), drawn->frame.size() * sizeof(u32)).hex();
        if (sha1 != kBusy1080Sha1 && std::getenv("SCENE_BENCH_ANY_PICTURE") == nullptr) {
            std::fprintf(stderr, "scene_bench: busy 1920x1080 picture is %s, pinned %s\n", sha1.c_str(), kBusy1080Sha1);
            return 1;
        }
    }
    std::size_t covered = 0;
    for (float d : picture.depth) covered += d != 0.0f;
    std::printf("busy scene: %d buildings cover %.0f %% of the 1920 x 1080 picture\n", scene.job.instance_count,
                100.0 * static_cast<double>(covered) / static_cast<double>(picture.depth.size()));
    scenetest::Picture four_picture;
    const scenetest::SceneJob four = scenetest::make_job(busy(), 1920, 1080, 4, &four_picture);
    std::printf("busy scene: four bands start at rows");
    for (int b = 0; b < 4; ++b) std::printf(" %d", qelscene::band_rows(four.job, b).begin);
    std::printf(" of 1080\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
