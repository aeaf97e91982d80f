// The band pool: worker counts for the machine, band counts for the picture height, pictures
// drawn on the pool equal to one band on one thread, and a long run of jobs with every worker
// (the ThreadSanitizer run of scripts/test.sh).

#include <gtest/gtest.h>

#include <atomic>

#include "scene/city/band_pool.h"
#include "scene_builder.h"

namespace {

using qelscene::BandPool;
using namespace scenetest;

TEST(scene_bandpool, workers_and_bands) {
    const struct {
        unsigned threads;
        int workers;
    } machines[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {6, 4}, {17, 15}, {20, 15}};
    for (const auto& m : machines) EXPECT_EQ(BandPool::workers_for(m.threads), m.workers) << m.threads;

    const int workers = BandPool::workers_for(6);
    EXPECT_EQ(BandPool::bands_for(95, workers), 1);
    EXPECT_EQ(BandPool::bands_for(96, workers), 2);
    EXPECT_EQ(BandPool::bands_for(1080, workers), 5);
    EXPECT_EQ(BandPool::bands_for(96, 0), 1);
    EXPECT_EQ(BandPool::bands_for(0, 4), 1);
}

void run_band(const void* context, int band) { qelscene::draw_band(*static_cast<const qelscene::BandJob*>(context), band); }

TEST(scene_bandpool, pool_pictures_equal_one_band) {
    SceneConsole console;
    build_street(console);
    BandPool pool(BandPool::workers_for(6));
    for (const int height : {95, 96, 1080}) {
        const int width = height * 16 / 9;
        const Picture single = draw_picture(console, width, height, 1, false);
        Picture pooled;
        SceneJob job = make_job(console, width, height, BandPool::bands_for(height, pool.workers()), &pooled);
        pool.run(run_band, &job.job);
        EXPECT_TRUE(single.frame == pooled.frame) << height;
    }
}

struct Counting {
    std::atomic<int>* calls;
    int* rows;  // each index writes only its own entry
};

void count_band(const void* context, int band) {
    const auto* c = static_cast<const Counting*>(context);
    c->rows[band] += 1;
    c->calls->fetch_add(1, std::memory_order_relaxed);
}

TEST(scene_bandpool, thousand_jobs_on_fifteen_workers) {
    std::atomic<int> calls{0};
    int rows[16] = {};
    {
        BandPool pool(15);
        ASSERT_EQ(pool.workers(), 15);
        const Counting context{&calls, rows};
        for (int i = 0; i < 1000; ++i) pool.run(count_band, &context);
    }  // joined here
    EXPECT_EQ(calls.load(), 16 * 1000);
    for (const int r : rows) EXPECT_EQ(r, 1000);
}

TEST(scene_bandpool, no_workers_runs_on_the_caller) {
    std::atomic<int> calls{0};
    int rows[1] = {};
    BandPool pool(0);
    const Counting context{&calls, rows};
    pool.run(count_band, &context);
    EXPECT_EQ(rows[0], 1);
}

}  // namespace
